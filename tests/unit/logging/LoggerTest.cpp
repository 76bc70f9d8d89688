#include "logging/Logger.h"

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(LoggerFunctionName, ReducesPrettyNames) {
  struct Case { const char* pretty; const char* expected; };
  const Case cases[] = {
      {"void kestrix::Capture::run()", "run"},
      {"kestrix::Capture::run()::<lambda()>", "run"},
      {"int main(int, char**)", "main"},
      {"void kestrix::A::start(const kestrix::CaptureConfig&)", "start"},
      {"std::optional<unsigned int> kestrix::findInputDeviceByUID(const std::string&)", "findInputDeviceByUID"},
      {"void kestrix::f(std::function<void()>)::<lambda(int)>::<lambda()>", "f"},
      {"void kestrix::g<T>(T) [with T = int]", "g"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::functionName(c.pretty), c.expected) << c.pretty;
}

}  // namespace
}  // namespace kestrix
