#pragma once
// The `capture` command: creates the capture facade, announces itself with the ready line,
// starts the flusher thread and reads JSON commands from standard input until it ends. It is
// the facade's delegate: audio chunks are queued for the flusher thread (the only writer of
// audio lines), status and error reports are written at once.
//
// The command ends as at the end of its input also when standard output is closed by the
// host, when reading its input fails, and (with handleStopSignals) on SIGTERM, SIGINT or
// SIGHUP. Each way runs the same teardown: the facade is stopped (which restores the default
// input), the start workers end, and the flusher thread writes what is queued. The teardown
// waits for standard output against one deadline, so a host that stopped reading cannot keep
// the command alive.
//
// The input is read on a thread of its own, so the end of the input is seen at once even
// while a command is being handled. The deadline (and, for the process, the watchdog) starts
// the moment the end of the input, a stop signal or a closed output is seen, whatever the
// command loop is doing. From then on the lines read before the end share one budget
// (Options::endBudget, a second): the loop handles them while it lasts, a start among them
// answered but not begun since the teardown would stop it at once; once the budget is spent
// the loop gets no more lines and the teardown goes on, beside a command that still holds
// the loop. So the teardown always begins in time, however many commands were queued and
// however slowly the platform answers them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "capture/AudioCaptureService.h"
#include "capture/CaptureBackendFactory.h"
#include "capture/PlatformAudioCaptureService.h"
#include "runtime/InputReadAhead.h"
#include "runtime/SerialQueue.h"
#include "runtime/StdinLineReader.h"
#include "runtime/StopRequest.h"
#include "runtime/Task.h"
#include "runtime/WorkerThreads.h"

namespace kestrix::cli {

class Capture : public AudioCaptureServiceDelegate, public std::enable_shared_from_this<Capture> {
 public:
  struct Options {
    bool forceSck = false;
    // Where commands are read from.
    int inputFd = STDIN_FILENO;
    // Backends and system facts for the facade; the platform's when absent.
    std::optional<CaptureEnvironment> environment;
    // How long, in all, the teardown waits for standard output (the flusher thread writing
    // what is queued).
    std::chrono::milliseconds teardownOutputBound{std::chrono::seconds(5)};
    // Once the command is ending, how long in all the loop may go on with the lines read
    // before the end; the teardown begins after it at the latest.
    std::chrono::milliseconds endBudget{std::chrono::seconds(1)};
    // The command's teardown is the process's: its deadline holds for both standard streams
    // and a watchdog ends the process if a teardown step hangs (see beginProcessTeardown()).
    bool teardownEndsProcess = false;
    // SIGTERM, SIGINT and SIGHUP end the command as the end of its input does; the process
    // then ends by that signal.
    bool handleStopSignals = false;
    // Renders one chunk's audio line into `out`; false when the chunk cannot be rendered.
    // The protocol's one-pass renderer when absent.
    std::function<bool(const AudioData& chunk, std::string& out)> renderAudioLine;
  };

  static std::shared_ptr<Capture> make(Options options);

  // Public for std::make_shared only; use make().
  struct PrivateTag {};
  Capture(PrivateTag, Options options);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Runs the command until its input ends. Throws ExitCode{1} when the facade cannot be set
  // up, and rethrows a failed read of the input after tearing down as the end of input does.
  void run();

  // AudioCaptureServiceDelegate
  void didOutputStereo(AudioData audioData) override;
  void didUpdate(const std::string& status, const std::optional<std::string>& message) override;
  void didEncounterError(const std::string& error) override;

  // The chunk queue's thread (public for tests; run() drives them).
  void startFlusherThread();
  // Asks the flusher thread to write what is queued and end; returns at once.
  void stopFlusherThread();
  // Waits at most until `deadline` (or for `timeout`) for the flusher thread to end; true when
  // it has.
  bool waitForFlusherThread(std::chrono::steady_clock::time_point deadline);
  bool waitForFlusherThread(std::chrono::milliseconds timeout);

  // The most bytes that wait on standard output before the flusher thread waits for room.
  static constexpr std::size_t kOutputBacklogLimit = 64 * 1024;

 private:
  static void commandLoop(const std::weak_ptr<Capture>& weakSelf, InputReadAhead& input);
  // Waits for the loop to end until `budgetEnd`, then takes the input from it; false when a
  // command still holds it.
  bool waitForLoop(const StopRequest& loopEnded, InputReadAhead& input,
                   std::chrono::steady_clock::time_point budgetEnd);
  void handleLine(const InputLine& line);
  void handleStart(const std::string& line);
  void handleStop();
  void handleSetInputDevice(const std::string& line);
  void replyDecodeError(const std::string& description, const std::string& line);
  std::shared_ptr<AudioCaptureService> readAudioService();
  std::string backendContextName(const AudioCaptureService& service) const;
  void tearDown(std::chrono::steady_clock::time_point deadline, bool loopEnded);

  void flusherThreadLoop();
  // The next chunk in order; nothing once the queue is empty and a stop was requested.
  std::optional<AudioData> takeNextChunk();
  bool render(const AudioData& chunk, std::string& out) const;

  const bool forceSck;
  const Options options_;

  std::shared_ptr<AudioCaptureService> audioService;  // guarded by serviceAccessQueue
  SerialQueue serviceAccessQueue{"com.orvane.kestrix.serviceAccessQueue"};
  // Raised to end the command loop before its input ends.
  StopRequest stopRequest_;
  // Set once the end of the input, a stop signal or a closed output is seen: starts read
  // from then on are not begun.
  std::atomic<bool> ending_{false};
  // The two threads that run start tasks while the command runs: a start never waits behind
  // another, and no more than two exist at once. Created and destroyed by run().
  std::unique_ptr<WorkerThreads> startWorkers_;

  // The chunk queue and the stop flag, guarded by ringBufferMutex_ (the condition lock).
  std::mutex ringBufferMutex_;
  std::condition_variable ringBufferCondition;
  std::deque<AudioData> audioDataRingBuffer;
  bool flusherThreadShouldStop = false;
  // Whether the flusher thread is running its loop; guarded by ringBufferMutex_ so that
  // stopFlusherThread() reads it safely while the thread clears it.
  bool flusherThreadRunning_ = false;
  std::condition_variable flusherThreadEnded_;
  // The thread object; touched only by the thread that runs the command.
  std::thread flusherThread;
};

// Writes `line` (when present) as one line on standard output.
void writeOutputLine(const std::optional<std::string>& line);

}  // namespace kestrix::cli
