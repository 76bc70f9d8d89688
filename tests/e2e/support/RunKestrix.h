#pragma once
// Runs the built kestrix binary as a child process with three pipes, the way the desktop host
// does: feeds standard input (all at once, or step by step as output arrives), collects
// standard output and standard error, and ends the child when it runs past its time limit.
//
//   RunOptions opts;
//   opts.args = {"get-info"};
//   RunResult r = runKestrix(opts);
//   EXPECT_EQ(r.status, 0);
//
// Interactive runs use steps; each step waits for its condition on the output so far, then
// writes its data, stops reading or closes standard output (a host that stalls or goes
// away), closes standard input or sends a signal:
//
//   opts.steps = {
//       Step::whenOut(hasLine("READY")).write("req-1\n"),
//       Step::whenOut(outLineCount(2)).close(),
//   };
//
// The child inherits the test's environment without any KESTRIX_* variable, plus opts.env.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kestrix::e2e {

#ifdef KESTRIX_BINARY
inline const char* const kKestrixBinary = KESTRIX_BINARY;
#else
inline const char* const kKestrixBinary = "kestrix";
#endif

// A second build of the same program whose crash and error reports go to a file spool
// (file://<kSpoolDir>): one JSON event per line in <kSpoolDir>/events-<pid>.jsonl.
#ifdef KESTRIX_SPOOL_BINARY
inline const char* const kSpoolBinary = KESTRIX_SPOOL_BINARY;
inline const char* const kSpoolDir = KESTRIX_SPOOL_DIR;
#else
inline const char* const kSpoolBinary = "";
inline const char* const kSpoolDir = "";
#endif

// Splits text into lines on "\n"; a last line without newline is kept, a final "\n" does not
// add an empty line.
inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

struct RunResult {
  pid_t pid = -1;
  int status = -1;        // exit status when the child exited normally
  bool signaled = false;  // true when a signal ended the child
  int signal = 0;         // that signal
  bool timedOut = false;  // true when the harness killed the child at its time limit
  // Seconds from the start of the run to its end, counted as RunProgress::elapsedSeconds.
  double elapsedSeconds = 0;
  std::string out;
  std::string err;

  bool exited() const { return !signaled; }
  std::vector<std::string> outLines() const { return splitLines(out); }
  std::vector<std::string> errLines() const { return splitLines(err); }
};

// What a step's condition sees: the output collected so far.
struct RunProgress {
  const std::string& out;
  const std::string& err;
  double elapsedSeconds;
  std::vector<std::string> outLines() const { return splitLines(out); }
  std::vector<std::string> errLines() const { return splitLines(err); }
};

using Condition = std::function<bool(const RunProgress&)>;

// One action of an interactive run. Steps run in order; each waits until its condition holds
// (none: at once) and then `delaySeconds` more, then writes `data`, then stops reading
// standard output if `pauseStdout` (it is read again once the child has ended), then closes
// standard output if `closeStdout`, then closes standard input if `closeStdin`, then sends
// `signal` if non-zero.
struct Step {
  Condition condition;
  double delaySeconds = 0;
  std::string data;
  bool pauseStdout = false;
  bool closeStdout = false;
  bool closeStdin = false;
  int signal = 0;

  static Step now() { return Step{}; }
  static Step whenOut(Condition c) {
    Step s;
    s.condition = std::move(c);
    return s;
  }
  // The same as whenOut: conditions see both streams.
  static Step when(Condition c) { return whenOut(std::move(c)); }
  static Step afterSeconds(double seconds) {
    Step s;
    s.delaySeconds = seconds;
    return s;
  }
  Step&& write(std::string bytes) && {
    data += std::move(bytes);
    return std::move(*this);
  }
  Step&& writeLine(const std::string& line) && {
    data += line + "\n";
    return std::move(*this);
  }
  Step&& close() && {
    closeStdin = true;
    return std::move(*this);
  }
  Step&& stopReadingOut() && {
    pauseStdout = true;
    return std::move(*this);
  }
  Step&& closeOut() && {
    closeStdout = true;
    return std::move(*this);
  }
  Step&& kill(int sig) && {
    signal = sig;
    return std::move(*this);
  }
  Step&& delay(double seconds) && {
    delaySeconds = seconds;
    return std::move(*this);
  }
};

// Conditions for steps.
inline Condition outContains(std::string text) {
  return [text = std::move(text)](const RunProgress& p) { return p.out.find(text) != std::string::npos; };
}
inline Condition errContains(std::string text) {
  return [text = std::move(text)](const RunProgress& p) { return p.err.find(text) != std::string::npos; };
}
// True once a whole stdout line (newline seen) equals `line`.
inline Condition hasLine(std::string line) {
  return [line = std::move(line)](const RunProgress& p) {
    std::string_view out = p.out;
    size_t start = 0;
    for (size_t nl = out.find('\n'); nl != std::string_view::npos; nl = out.find('\n', start)) {
      if (out.substr(start, nl - start) == line) return true;
      start = nl + 1;
    }
    return false;
  };
}
// True once `text` has appeared at least `count` times on standard error.
inline Condition errCount(std::string text, size_t count) {
  return [text = std::move(text), count](const RunProgress& p) {
    size_t n = 0;
    for (size_t at = p.err.find(text); at != std::string::npos; at = p.err.find(text, at + text.size())) ++n;
    return n >= count;
  };
}
// True once at least `count` whole stdout lines have arrived.
inline Condition outLineCount(size_t count) {
  return [count](const RunProgress& p) {
    size_t n = 0;
    for (char c : p.out) n += c == '\n' ? 1 : 0;
    return n >= count;
  };
}

struct RunOptions {
  std::vector<std::string> args;      // arguments after the program name
  std::string stdinData;              // written first, before any step
  std::vector<Step> steps;            // then these, in order
  // Standard input is closed after stdinData when there are no steps, and after the last
  // step otherwise. Set false to keep it open until the child ends (or the time limit).
  bool closeStdinAtEnd = true;
  std::map<std::string, std::string> env;  // added to the inherited environment
  std::string workingDirectory;            // empty: the test's own
  std::string binary = kKestrixBinary;
  double timeoutSeconds = 20;
  int timeoutSignal = SIGKILL;             // sent at the time limit
  // Called with the child's pid on every turn of the harness's loop while the child runs
  // (for sampling /proc/<pid>/status, say).
  std::function<void(pid_t)> whileRunning;
  // False: standard error is a pipe nobody reads while the child runs (a host that never
  // reads it); what it holds is collected once the child has ended.
  bool readStderr = true;
  // The size the host gives the pipe of standard output (F_SETPIPE_SZ); 0: the system's.
  int stdoutPipeSize = 0;
  // Standard input is one end of a connected pair of stream sockets instead of a pipe, and
  // closing it shuts down only the host's writing side, as hosts built on libuv do.
  bool stdinSocket = false;
  // Standard output is read only this often, all it holds each time (a host that reads in
  // bursts); 0: as soon as anything arrives.
  double readOutEverySeconds = 0;
  // Descriptors given to the child as its standard output or error instead of a pipe (a
  // terminal, a file); the harness collects nothing from them, and the caller closes them.
  int stdoutFd = -1;
  int stderrFd = -1;
  // The file-size limit (RLIMIT_FSIZE) the child starts with; none: the harness's own.
  std::optional<rlim_t> fileSizeLimit;
};

// Fields of /proc/<pid>/status that a run samples: threads and peak resident memory.
struct ProcessSample {
  long threads = 0;
  long peakRssKiB = 0;  // VmHWM
};

// Reads /proc/<pid>/status; zeros when the process is gone.
inline ProcessSample sampleProcess(pid_t pid) {
  ProcessSample sample;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) sample.peakRssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return sample;
}

namespace detail {

inline void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace detail

// Runs the binary to its end (or its time limit) and returns what it wrote and how it ended.
inline RunResult runKestrix(const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test on write

  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed (the test process may have other threads).
  std::vector<std::string> argStore;
  argStore.push_back(options.binary);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.rfind("KESTRIX_", 0) == 0 || options.env.count(std::string(name)) != 0) continue;
    envStore.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A stream given as a descriptor of the caller's gets no pipe: both ends are that descriptor
  // in the child and none in the harness.
  int inPipe[2], outPipe[2] = {-1, options.stdoutFd}, errPipe[2] = {-1, options.stderrFd};
  const int inCreated = options.stdinSocket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPipe)
                                            : ::pipe2(inPipe, O_CLOEXEC);
  if (inCreated != 0 || (options.stdoutFd < 0 && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.stderrFd < 0 && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  if (options.stdoutPipeSize > 0 && ::fcntl(outPipe[0], F_SETPIPE_SZ, options.stdoutPipeSize) < 0) {
    throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
  }
  rlimit fileSizeLimit{};
  if (options.fileSizeLimit) {
    ::getrlimit(RLIMIT_FSIZE, &fileSizeLimit);
    fileSizeLimit.rlim_cur = *options.fileSizeLimit;
  }

  const char* cwd = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(inPipe[0], STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.fileSizeLimit && ::setrlimit(RLIMIT_FSIZE, &fileSizeLimit) != 0) ::_exit(125);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  ::close(inPipe[0]);
  if (options.stdoutFd < 0) ::close(outPipe[1]);
  if (options.stderrFd < 0) ::close(errPipe[1]);
  int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
  // A socket's end whose writing side is shut down, open until the run is over.
  int shutInFd = -1;
  auto endInput = [&] {
    if (inFd >= 0 && options.stdinSocket) {
      ::shutdown(inFd, SHUT_WR);
      shutInFd = std::exchange(inFd, -1);
    }
    detail::closeFd(inFd);
  };
  detail::setNonBlocking(inFd);
  if (outFd >= 0) detail::setNonBlocking(outFd);
  if (errFd >= 0) detail::setNonBlocking(errFd);

  RunResult result;
  result.pid = pid;
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.timeoutSeconds));
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };

  std::string pending = options.stdinData;  // bytes still to write to standard input
  size_t nextStep = 0;
  std::optional<double> stepReadyAt;        // when the current step's condition first held
  bool closeAfterPending = options.closeStdinAtEnd && options.steps.empty();
  bool readingOut = true;
  double nextOutRead = 0;  // with readOutEverySeconds
  bool exited = false;
  int waitStatus = 0;

  auto advanceSteps = [&] {
    while (nextStep < options.steps.size()) {
      const Step& step = options.steps[nextStep];
      if (!stepReadyAt) {
        RunProgress progress{result.out, result.err, elapsed()};
        if (step.condition && !step.condition(progress)) return;
        stepReadyAt = elapsed();
      }
      if (elapsed() < *stepReadyAt + step.delaySeconds) return;
      pending += step.data;
      if (step.pauseStdout) readingOut = false;
      if (step.closeStdout) detail::closeFd(outFd);
      if (step.closeStdin) closeAfterPending = true;
      if (step.signal != 0) ::kill(pid, step.signal);
      stepReadyAt.reset();
      ++nextStep;
      if (nextStep == options.steps.size() && options.closeStdinAtEnd) closeAfterPending = true;
    }
  };

  char buffer[65536];
  while (outFd >= 0 || errFd >= 0 || !exited) {
    advanceSteps();
    if (inFd >= 0 && pending.empty() && closeAfterPending) endInput();

    if (!exited && options.whileRunning) options.whileRunning(pid);
    if (!exited) {
      pid_t w = ::waitpid(pid, &waitStatus, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited) readingOut = true;  // collect what a stalled host left unread
    const auto now = Clock::now();
    if (now >= deadline && !result.timedOut) {
      result.timedOut = true;
      if (!exited) ::kill(pid, options.timeoutSignal);
    }
    // A child that ignores a gentler signal is killed two seconds later.
    if (result.timedOut && !exited && now >= deadline + std::chrono::seconds(2)) ::kill(pid, SIGKILL);
    // Past the limit, something other than the child (a grandchild) may still hold the
    // pipes open; don't wait for it.
    if (exited && result.timedOut) break;

    pollfd fds[3];
    nfds_t n = 0;
    const bool outDue = exited || elapsed() >= nextOutRead;
    if (outFd >= 0 && readingOut && outDue) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0 && (options.readStderr || exited)) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0 && !pending.empty()) fds[n++] = {inFd, POLLOUT, 0};
    // Short waits keep step delays and exit detection responsive.
    ::poll(fds, n, n == 0 ? 5 : 10);

    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        ssize_t w = ::write(inFd, pending.data(), pending.size());
        if (w > 0) {
          pending.erase(0, static_cast<size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          pending.clear();  // the child closed its standard input
          endInput();
        }
        continue;
      }
      if (fd == outFd) nextOutRead = elapsed() + options.readOutEverySeconds;
      std::string& sink = fd == outFd ? result.out : result.err;
      for (;;) {
        ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r > 0) {
          sink.append(buffer, static_cast<size_t>(r));
          continue;
        }
        if (r == 0) {
          if (fd == outFd) detail::closeFd(outFd);
          else detail::closeFd(errFd);
        } else if (errno != EAGAIN && errno != EINTR) {
          if (fd == outFd) detail::closeFd(outFd);
          else detail::closeFd(errFd);
        }
        break;
      }
    }
  }
  detail::closeFd(inFd);
  detail::closeFd(shutInFd);
  detail::closeFd(outFd);
  detail::closeFd(errFd);
  if (!exited) ::waitpid(pid, &waitStatus, 0);

  if (WIFSIGNALED(waitStatus)) {
    result.signaled = true;
    result.signal = WTERMSIG(waitStatus);
  } else if (WIFEXITED(waitStatus)) {
    result.status = WEXITSTATUS(waitStatus);
  }
  result.elapsedSeconds = elapsed();
  return result;
}

// Shorthand for a run with arguments only.
inline RunResult runKestrix(std::vector<std::string> args, std::string stdinData = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.stdinData = std::move(stdinData);
  return runKestrix(options);
}

// A fresh directory under the system's temporary directory, removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `content` to a file in this directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = file(name);
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Reads a file of JSON lines (a simulator trace, a crash spool). A missing file gives no
// lines; an empty line is skipped; a line that is not JSON fails the read with its text.
inline std::vector<nlohmann::json> readJsonLines(const std::string& path) {
  std::vector<nlohmann::json> values;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    try {
      values.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error("not a JSON line in " + path + ": " + line + " (" + e.what() + ")");
    }
  }
  return values;
}

// True once the simulator trace at `path` holds the event `event` (read as the harness polls).
inline Condition traceHas(std::string path, std::string event) {
  return [path = std::move(path), needle = "\"event\":\"" + std::move(event) + "\""](const RunProgress&) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  };
}

// Path of the crash spool file that a kestrix_spool process with this pid writes.
inline std::string spoolFile(pid_t pid) {
  return std::string(kSpoolDir) + "/events-" + std::to_string(pid) + ".jsonl";
}

// The crash and error events that the kestrix_spool run `r` recorded, in order.
inline std::vector<nlohmann::json> spoolEvents(const RunResult& r) { return readJsonLines(spoolFile(r.pid)); }

// Parses each stdout line of a run as JSON (lines that are not JSON throw).
inline std::vector<nlohmann::json> jsonLines(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> values;
  for (const auto& l : lines) values.push_back(nlohmann::json::parse(l));
  return values;
}

}  // namespace kestrix::e2e
