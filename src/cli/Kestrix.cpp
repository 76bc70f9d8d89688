/*
 * Defines the root command. It builds the command tree and starts crash reporting with tagged
 * events. It also handles the log level and the two test flags, and provides main. main parses the
 * root options, runs validate(), then parses the subcommand part and dispatches on the chosen
 * subcommand's name, mapping exceptions to exit statuses. Because validate() runs between the two
 * parsing stages, crash reporting and the log threshold are in place even when the rest of the
 * line turns out to be help or a usage error.
 */
#include "cli/Kestrix.h"

#include <exception>

#include "cli/Subcommands.h"
#include "logging/Logger.h"
#include "platform/ProcessInfo.h"
#include "runtime/LineWriter.h"

namespace kestrix::cli {

namespace {

constexpr const char* kReleaseName = "Kestrix@0.0.6";
constexpr const char* kCliVersion = "0.0.6";
constexpr const char* kCliType = "audio-capture";
// Upper bound in seconds for every crash::flush call here.
constexpr double kFlushTimeoutSeconds = 2.0;
constexpr const char* kTestErrorDomain = "Kestrix.TestError";
constexpr long long kTestErrorCode = 999;

}  // namespace

// Options with an empty value name are flags; only log-level takes a value. With "capture" as the
// default, a bare "kestrix" starts capture.
CommandDefinition Kestrix::configuration() {
  CommandDefinition root;
  root.name = "kestrix";
  root.abstract =
      "Captures microphone and system audio on macOS 12.3+ and outputs interleaved stereo PCM "
      "audio to stdout.";
  root.options = {
      {"log-level", "log-level",
       "Set the logging level. Example: --log-level debug. Accepts: error, warning, info, debug, "
       "verbose. Default: info."},
      {"test-crash", "", "Trigger a test crash for debugging the crash reporter integration."},
      {"test-error", "", "Trigger a test error for debugging the crash reporter's error capture."},
  };
  // Aggregate fields in order: name, abstract, options, subcommands, default subcommand.
  CommandDefinition getInfo{"get-info", "Get OS version, available capture method, and list audio devices.", {}, {}, {}};
  CommandDefinition checkPermissions{"check-permissions", "Check microphone and screen capture permissions.", {}, {}, {}};
  CommandDefinition capture{
      "capture",
      "Start capturing audio and listen for commands via stdin. With the --force-sck flag, it will "
      "use ScreenCaptureKit for audio capture, even if the newer CoreAudio Tap method is available. "
      "Requires macOS 12.3+.",
      {{"force-sck", "",
        "Force the use of ScreenCaptureKit for audio capture, even if the newer CoreAudio Tap "
        "method is available. Requires macOS 12.3+."}},
      {},
      {}};
  CommandDefinition micMonitor{
      "mic-monitor",
      "Long-lived microphone-usage monitor. Reads a request id per stdin line and replies with the "
      "current mic status as a JSON line on stdout.",
      {}, {}, {}};
  CommandDefinition hotkeyMonitor{
      "hotkey-monitor",
      "Long-lived Command key monitor. Emits a JSON line on stdout when the Cmd key is double-tapped.",
      {}, {}, {}};
  root.subcommands = {getInfo, checkPermissions, capture, micMonitor, hotkeyMonitor};
  root.defaultSubcommand = "capture";
  return root;
}

crash::Event Kestrix::beforeSend(crash::Event event) {
  // Any existing values of these three tags are overwritten.
  if (!event.tags) event.tags = crash::Tags{};
  (*event.tags)["component"] = kFrontEndTag;
  (*event.tags)["platform"] = "macos";
  (*event.tags)["binary"] = "Kestrix";
  return event;
}

void Kestrix::initializeCrashReporting() {
  // beforeSend is registered here, so every event passes through it.
  crash::start([](crash::Options& options) {
    options.endpoint = crash::builtInEndpoint();
    options.attachUncaughtExceptions = true;
    options.sendDefaultPii = true;
    options.debug = false;
    options.tracesSampleRate = 1.0;
    options.releaseName = kReleaseName;
    options.beforeSend = &Kestrix::beforeSend;
  });
  crash::configureScope([](crash::Scope& scope) {
    scope.setContext("cli", {{"version", kCliVersion},
                             {"type", kCliType},
                             {"process_id", platform::processIdentifier()}});
    scope.setTag("source", kFrontEndTag);
  });
  crash::flush(kFlushTimeoutSeconds);
}

// Crash reporting starts before the log level is set, so even the test paths below are reported.
void Kestrix::validate() {
  KESTRIX_LOG_FUNCTION("validate()");
  initializeCrashReporting();
  Logger::setLevel(parseLogLevel(logLevel));

  // This branch returns early, so with both test flags the crash never happens. main then
  // continues and runs the selected subcommand.
  if (testError) {
    LOG_INFO("Test error triggered via --test-error flag");
    const crash::ErrorInfo error{kTestErrorDomain, kTestErrorCode,
                                 "This is a test error for verifying the crash reporter integration."};
    LOG_CAPTURE_EXCEPTION(error);
    LOG_ERROR("Test error captured and sent to the crash reporter: " + error.description);
    // The flush gives the captured error up to two seconds to be sent before work goes on.
    crash::flush(kFlushTimeoutSeconds);
    return;
  }
  if (testCrash) {
    LOG_INFO("Test crash triggered via --test-crash flag");
    crash::captureMessage("Test crash about to be triggered");
    // The message gets up to two seconds to leave the process before the trap ends it abnormally.
    crash::flush(kFlushTimeoutSeconds);
    standardError().writeLine("Fatal error: Test crash triggered for debugging the crash reporter integration");
    __builtin_trap();
  }
}

int Kestrix::main(const std::vector<std::string>& args) {
  const CommandLine commandLine(configuration());
  try {
    RootParse root = commandLine.parseRoot(args);
    Kestrix command;
    command.logLevel = root.options.value("log-level");
    command.testCrash = root.options.flag("test-crash");
    command.testError = root.options.flag("test-error");
    command.validate();

    // Help is answered only after start-up, so help output is also preceded by crash-reporting
    // setup.
    Selection selection = commandLine.parseSubcommand(root);
    if (selection.help) {
      standardOutput().writeLine(selection.helpText);
      return 0;
    }
    // `command` is non-null whenever `help` is false, because each non-help return of
    // parseSubcommand sets it.
    const std::string& name = selection.command->name;
    if (name == "get-info") runGetInfo();
    else if (name == "check-permissions") runCheckPermissions();
    else if (name == "capture") runCapture(selection.options.flag("force-sck"));
    else if (name == "mic-monitor") runMicMonitor();
    else if (name == "hotkey-monitor") runHotkeyMonitor();
    return 0;
  } catch (const UsageError& e) {
    for (const auto& line : e.lines()) standardError().writeLine(line);
    return 64;
  } catch (const ExitCode& e) {
    return e.status;
  } catch (const std::exception& e) {
    standardError().writeLine(e.what());
    return 1;
  } catch (...) {
    standardError().writeLine("Unknown error");
    return 1;
  }
}

}  // namespace kestrix::cli
