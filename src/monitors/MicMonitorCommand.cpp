// mic-monitor: answers each request id read from standard input with whether any process is
// using a microphone, one JSON line per accepted request, in order.

#include <unistd.h>

#include "cli/Subcommands.h"
#include "monitors/MicActivityUtils.h"
#include "protocol/Json.h"
#include "runtime/LineWriter.h"
#include "runtime/StdinLineReader.h"

namespace kestrix::cli {

void runMicMonitor() {
  // Lines go to the descriptor whole and at once; there is no buffering to switch.
  LineWriter& out = standardOutput();
  out.writeLine("READY");
  out.flush();

  // One request at a time: the next line is read only after the reply is out. A read error
  // is thrown on and ends the command with status 1.
  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    const auto id = parseMicRequestId(line->text);
    if (!id) continue;

    MicStatusMessage message;
    message.status = "micStatus";
    message.id = *id;
    message.data = MicActivity::currentStatus();
    if (auto json = encodeToJson(message)) {
      out.writeLine(*json);
      out.flush();
    }
  }
}

}  // namespace kestrix::cli
