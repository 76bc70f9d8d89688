#include "runtime/LineWriter.h"

int main() {
  kestrix::standardOutput().writeLine("kestrix");
  return 0;
}
