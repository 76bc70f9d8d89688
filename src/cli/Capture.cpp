#define KESTRIX_LOG_UNIT "Kestrix"
#include "cli/Capture.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/Subcommands.h"
#include "logging/Logger.h"
#include "platform/crash/CrashReporter.h"
#include "protocol/Json.h"
#include "runtime/LineWriter.h"
#include "runtime/MainExecutor.h"
#include "runtime/Utf8.h"

namespace kestrix::cli {

namespace {

// How long the loop has, once its input is taken away, to leave between two lines.
constexpr std::chrono::milliseconds kLoopLeaveGrace{100};

// Start tasks that may exist at once: one that runs long (a permission wait, say) and one
// that finds capture already starting and returns at once.
constexpr std::size_t kStartWorkers = 2;

// The settings used when "start" carries none.
CaptureConfig defaultCaptureConfig() {
  CaptureConfig config;
  config.sampleRate = 16000;
  config.channels = 2;
  return config;
}

void writeErrorLine(const std::string& text) { writeOutputLine(encodeToJson(ErrorMessage{"error", text})); }

// Waits until one of `fds` is readable or `timeoutMillis` has passed (-1: no limit); returns
// how many are readable (0 at the time-out). Interrupted waits go on.
int waitForAny(std::initializer_list<int> fds, int timeoutMillis) {
  pollfd entries[3] = {};
  nfds_t count = 0;
  for (int fd : fds) entries[count++] = pollfd{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    int timeout = timeoutMillis;
    if (timeoutMillis >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    const int ready = ::poll(entries, count, timeout);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// The kept beginning of a line too long to hold, as text for a reply: a character cut by the
// limit is left out, bytes that are not UTF-8 become U+FFFD, and an ellipsis marks the cut.
std::string showCutLine(std::string_view kept) {
  for (std::size_t back = 1; back <= 3 && back <= kept.size(); ++back) {
    const auto byte = static_cast<unsigned char>(kept[kept.size() - back]);
    if ((byte & 0xC0U) == 0x80U) continue;  // a continuation byte: its lead is further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) kept.remove_suffix(back);
    break;
  }
  return replacingInvalidUtf8(kept) + "\xE2\x80\xA6";  // U+2026
}

}  // namespace

void writeOutputLine(const std::optional<std::string>& line) {
  if (!line) return;  // the encoder has reported its own failure
  standardOutput().writeLine(*line);
  standardOutput().flush();
}

std::shared_ptr<Capture> Capture::make(Options options) {
  return std::make_shared<Capture>(PrivateTag{}, std::move(options));
}

Capture::Capture(PrivateTag, Options options) : forceSck(options.forceSck), options_(std::move(options)) {}

Capture::~Capture() {
  if (!flusherThread.joinable()) return;
  // The flusher thread holds the command while it runs its loop, so when the last reference
  // goes away elsewhere the thread is already past its loop.
  if (flusherThread.get_id() == std::this_thread::get_id()) {
    flusherThread.detach();
  } else {
    flusherThread.join();
  }
}

// ---- run ----

void Capture::run() {
  KESTRIX_LOG_FUNCTION("run()");
  // Standard output and error are written one whole line at a time through their writers,
  // which never buffer part of a line: they are line-buffered already.

  const CaptureEnvironment environment = options_.environment.value_or(CaptureEnvironment::platformDefault());
  std::shared_ptr<AudioCaptureService> service;
  try {
    service = AudioCaptureService::create(weak_from_this(), forceSck, environment);
  } catch (const std::exception& error) {
    const std::string message = std::string("AudioCaptureService initialization failed: ") + error.what();
    std::optional<std::string> line = encodeToJson(ErrorMessage{"error", message});
    if (!line) {
      line = encodeFailureLine("AudioCaptureService initialization failed and failed to encode error JSON: " +
                               message);
    }
    standardError().writeLine(*line);
    LOG_ERROR(message);
    throw ExitCode{1};
  }

  serviceAccessQueue.sync([&] { audioService = service; });

  const std::string osVersion = environment.system.operatingSystemVersionText();
  const std::string backend = backendContextName(*service);
  crash::configureScope([&](crash::Scope& scope) {
    scope.setContext("audio_backend",
                     {{"backend", backend}, {"force_sck_flag", forceSck}, {"macos_version", osVersion}});
  });
  service.reset();

  // A host that closes our standard output is gone: end as at the end of input, so that the
  // teardown still restores the default input, then end with status 0.
  std::function<void()> previousOnClosed = standardOutput().setOnClosed([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->stopRequest_.raise();
  });
  if (options_.handleStopSignals) installStopSignalHandlers(stopRequest_);

  writeOutputLine(encodeToJson(ReadyMessage{"ready", "Kestrix ready to receive commands."}));

  startFlusherThread();
  startWorkers_ = std::make_unique<WorkerThreads>("Kestrix.StartTask", kStartWorkers);

  // Shared with the threads that raise them, which may outlive this call when a command holds
  // the loop.
  auto inputEnded = std::make_shared<StopRequest>();
  auto loopEnded = std::make_shared<StopRequest>();
  auto input = std::make_shared<InputReadAhead>(options_.inputFd, [inputEnded] { inputEnded->raise(); });
  std::weak_ptr<Capture> weakSelf = weak_from_this();
  TaskHandle<void> loop = spawnTask([weakSelf, input, loopEnded] {
    struct RaiseAtEnd {
      StopRequest& request;
      ~RaiseAtEnd() { request.raise(); }
    } raiseAtEnd{*loopEnded};
    commandLoop(weakSelf, *input);
  });

  // The end begins with whichever comes first: the input ends (or fails, or its writer has
  // gone), a stop signal, the host closes our output, or the loop ends by itself.
  waitForAny({stopRequest_.fd(), inputEnded->fd(), loopEnded->fd()}, -1);
  ending_.store(true);
  if (stopRequest_.raised()) input->stop();
  const int status = input->failed() ? 1 : 0;
  // One deadline, counted from here, for everything that waits on standard output, and one
  // budget for the lines read before the end.
  const auto endSeen = std::chrono::steady_clock::now();
  const auto deadline = options_.teardownEndsProcess ? beginProcessTeardown(status)
                                                     : endSeen + options_.teardownOutputBound;

  LOG_DEBUG("The command is ending; the commands read before the end get at most " +
            std::to_string(options_.endBudget.count()) + " ms.");
  const bool ended = waitForLoop(*loopEnded, *input, endSeen + options_.endBudget);
  std::exception_ptr loopError;
  if (ended) {
    try {
      loop.await();
    } catch (...) {
      loopError = std::current_exception();
    }
  } else {
    LOG_WARNING("A command is still running; ending without waiting for it.");
  }

  // A failed read of the input tears down exactly as its end does, then ends the command
  // with the error, so that capture stops, the default input is restored and every queued
  // chunk is written before the process ends with status 1.
  tearDown(deadline, ended);
  if (options_.handleStopSignals) uninstallStopSignalHandlers();
  standardOutput().setOnClosed(std::move(previousOnClosed));
  if (loopError) std::rethrow_exception(loopError);

  LOG_DEBUG("Kestrix run loop finished.");
}

bool Capture::waitForLoop(const StopRequest& loopEnded, InputReadAhead& input,
                          std::chrono::steady_clock::time_point budgetEnd) {
  for (;;) {
    if (loopEnded.raised()) return true;
    if (stopRequest_.raised()) input.stop();  // a stop during the drain: no more lines
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(budgetEnd - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // A raised stop request stays readable: it is no longer waited for.
    waitForAny({loopEnded.fd(), stopRequest_.raised() ? -1 : stopRequest_.fd()}, static_cast<int>(left));
  }
  // The budget is spent: the loop gets no more lines. Between two lines it ends at once; a
  // command that holds it is left to finish beside the teardown.
  input.stop();
  if (waitForAny({loopEnded.fd()}, static_cast<int>(kLoopLeaveGrace.count())) == 0) return false;
  LOG_WARNING("The commands read before the end did not finish within " +
              std::to_string(options_.endBudget.count()) + " ms; the rest were not handled.");
  return true;
}

void Capture::tearDown(std::chrono::steady_clock::time_point deadline, bool loopEnded) {
  KESTRIX_LOG_FUNCTION("run()");
  std::shared_ptr<AudioCaptureService> service;
  serviceAccessQueue.sync([&] { service = std::exchange(audioService, nullptr); });
  // The facade's stop waits for the start tasks in flight, so the workers are free after it.
  if (service) service->stop();
  // A loop still held in a command may yet hand work to the workers: they then stay until the
  // command is gone.
  if (loopEnded) startWorkers_.reset();
  stopFlusherThread();
  // Written means on standard output, not only handed to its queue. A host that closed our
  // output is gone: nothing is missing for it.
  LineWriter& out = standardOutput();
  const bool ended = waitForFlusherThread(deadline);
  const bool written = ended && out.waitUntilWritten(deadline);
  if (!written && !(out.isClosed() && !out.gaveUp())) {
    LOG_WARNING("FlusherThread did not finish writing queued audio in time; exiting without it.");
  }
}

// Names the backend the facade actually chose.
std::string Capture::backendContextName(const AudioCaptureService& service) const {
  if (forceSck) return "ScreenCaptureKit (forced)";
  if (service.chosenBackend() == AudioCaptureService::Backend::screenCaptureKit) return "ScreenCaptureKit";
  return "CoreAudio";
}

// ---- the command loop ----

void Capture::commandLoop(const std::weak_ptr<Capture>& weakSelf, InputReadAhead& input) {
  KESTRIX_LOG_FUNCTION("run()");
  std::shared_ptr<Capture> self = weakSelf.lock();
  if (!self) {
    writeErrorLine("Internal error: Capture instance deallocated unexpectedly.");
    LOG_ERROR("Internal error: Capture instance deallocated unexpectedly.");
    return;
  }
  while (std::optional<InputLine> line = input.next()) {
    self->handleLine(*line);
  }
  LOG_DEBUG("Stdin loop ended.");
}

void Capture::handleLine(const InputLine& line) {
  if (line.cutLength) {
    // Only the line's beginning was kept: it is shown cut, and the line is no command.
    const std::string shown = showCutLine(line.text);
    LOG_DEBUG("Received stdin line: " + shown + " (" + std::to_string(*line.cutLength) + " bytes)");
    replyDecodeError("The line is " + std::to_string(*line.cutLength) + " bytes long, more than the " +
                         std::to_string(InputReadAhead::kMaxLineBytes) + " bytes a command may have",
                     shown);
    return;
  }
  LOG_DEBUG("Received stdin line: " + line.text);
  if (!line.validUtf8) {
    writeErrorLine("Failed to decode stdin line to UTF8 data.");
    LOG_WARNING("Failed to decode stdin line to UTF8 data.");
    return;
  }
  Decoded<CommandBase> base = decodeCommandBase(line.text);
  if (!base) {
    replyDecodeError(base.error, line.text);
    return;
  }
  const std::string& command = base.value->command;
  if (command == "start") {
    handleStart(line.text);
  } else if (command == "stop") {
    handleStop();
  } else if (command == "setInputDevice") {
    handleSetInputDevice(line.text);
  } else {
    writeErrorLine("Unknown command received: " + command);
    LOG_WARNING("Unknown command received: " + command);
  }
}

void Capture::handleStart(const std::string& line) {
  KESTRIX_LOG_FUNCTION("run()");
  Decoded<StartCommand> start = decodeStartCommand(line);
  if (!start) {
    replyDecodeError(start.error, line);
    return;
  }
  CaptureConfig config;
  if (start.value->config) {
    config = *start.value->config;
  } else {
    writeOutputLine(encodeToJson(
        StatusMessage{"info", std::string("Start command received without config, using default audio settings.")}));
    config = defaultCaptureConfig();
  }
  if (ending_.load()) {
    // The teardown that has begun would stop this capture at once.
    LOG_DEBUG("Start command read before the end; the command is ending, so capture is not started.");
    return;
  }
  std::shared_ptr<AudioCaptureService> service = readAudioService();
  if (!service) {
    writeErrorLine("Audio service not available to start.");
    LOG_ERROR("Audio service not available to start when handling 'start' command.");
    return;
  }
  // Announced here, so that a stop read after this line waits for this start (or makes it
  // do nothing when it has not begun yet), and so that starts reach the backend in the order
  // they were read whichever worker runs them. The loop goes on as soon as a worker has the task;
  // with both workers busy it waits for one, and only one start can take long: the backend
  // answers a second one at once with its "already in progress" warning.
  auto ticket = std::make_shared<AudioCaptureService::StartTicket>(service->announceStart());
  startWorkers_->submit([service = std::move(service), config, ticket] { service->start(config, std::move(*ticket)); });
}

// The stop reaches the facade at once, also while a start task is still running: the facade
// makes that start give up and stops whatever it left running.
void Capture::handleStop() {
  if (std::shared_ptr<AudioCaptureService> service = readAudioService()) service->stop();
}

void Capture::handleSetInputDevice(const std::string& line) {
  Decoded<SetInputDeviceCommand> command = decodeSetInputDeviceCommand(line);
  if (!command) {
    replyDecodeError(command.error, line);
    return;
  }
  std::shared_ptr<AudioCaptureService> service = readAudioService();
  if (service) service->setInputDevice(command.value->uid);
}

void Capture::replyDecodeError(const std::string& description, const std::string& line) {
  KESTRIX_LOG_FUNCTION("run()");
  const std::string text = "Failed to decode command JSON: " + description + ". Received: " + line;
  writeErrorLine(text);
  LOG_ERROR(text);
}

std::shared_ptr<AudioCaptureService> Capture::readAudioService() {
  std::shared_ptr<AudioCaptureService> service;
  serviceAccessQueue.sync([&] { service = audioService; });
  return service;
}

// ---- reports from the facade ----

void Capture::didUpdate(const std::string& status, const std::optional<std::string>& message) {
  writeOutputLine(encodeToJson(StatusMessage{status, message}));
}

void Capture::didEncounterError(const std::string& error) { writeErrorLine(error); }

// ---- entry ----

void runCapture(bool forceSck) {
  Capture::Options options;
  options.forceSck = forceSck;
  options.teardownEndsProcess = true;
  options.handleStopSignals = true;
  Capture::make(std::move(options))->run();
}

}  // namespace kestrix::cli
