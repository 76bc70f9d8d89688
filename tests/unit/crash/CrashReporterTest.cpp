#include "platform/crash/CrashReporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrix::crash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> readLines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

// Every event written to any spool file in `dir`.
std::vector<json> spooled(const fs::path& dir) {
  std::vector<json> all;
  if (!fs::exists(dir)) return all;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto lines = readLines(entry.path());
    all.insert(all.end(), lines.begin(), lines.end());
  }
  return all;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrix-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A client started on a file spool in a fresh directory, with the tool's kind of hook.
class FileClient : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }

  void startWith(std::function<Event(Event)> hook) {
    start([&](Options& o) {
      o.endpoint = "file://" + dir.path().string() + "/spool";
      o.attachUncaughtExceptions = true;
      o.releaseName = "Test@1.0";
      o.beforeSend = std::move(hook);
    });
  }

  std::vector<json> events() {
    EXPECT_TRUE(flush(5.0));
    return spooled(dir.path() / "spool");
  }

  TempDir dir;
};

TEST_F(FileClient, WritesOneLinePerEventInAFileNamedForThisProcess) {
  captureMessage("first");
  captureError(ErrorInfo{"Test.Domain", 7, "it broke"});
  ASSERT_TRUE(flush(5.0));
  fs::path file = dir.path() / "spool" / ("events-" + std::to_string(::getpid()) + ".jsonl");
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "message");
  EXPECT_EQ(lines[0]["message"], "first");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["release"], "Test@1.0");
  EXPECT_EQ(lines[0]["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(lines[1]["kind"], "error");
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["exception"], (json{{"domain", "Test.Domain"}, {"code", 7}, {"description", "it broke"}}));
  EXPECT_NE(lines[0]["event_id"], lines[1]["event_id"]);
}

TEST_F(FileClient, EventScopeIsACopyOfTheGlobalScope) {
  configureScope([](Scope& s) {
    s.setContext("cli", {{"version", "1"}});
    s.setTag("source", "front-end");
    s.setTag("other", "kept");
  });
  captureMessage("with override", [](Scope& s) {
    s.setTag("source", "logger");
    s.setLevel("error");
    s.setContext("debug_info", {{"line", 3}});
  });
  captureMessage("plain");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["tags"], (json{{"source", "logger"}, {"other", "kept"}}));
  EXPECT_EQ(ev[0]["level"], "error");
  EXPECT_EQ(ev[0]["contexts"], (json{{"cli", {{"version", "1"}}}, {"debug_info", {{"line", 3}}}}));
  // The per-event changes did not reach the global scope.
  EXPECT_EQ(ev[1]["tags"], (json{{"source", "front-end"}, {"other", "kept"}}));
  EXPECT_EQ(ev[1]["level"], "info");
  EXPECT_EQ(ev[1]["contexts"], (json{{"cli", {{"version", "1"}}}}));
}

TEST_F(FileClient, BeforeSendSeesEveryEventAndItsResultIsSent) {
  std::vector<std::string> seen;
  std::mutex m;
  startWith([&](Event e) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(e.kind + ":" + (e.tags ? "tags" : "no-tags"));
    if (!e.tags) e.tags = Tags{};
    (*e.tags)["component"] = "hooked";
    return e;
  });
  seen.clear();  // starting pre-renders the crash events through the hook
  captureMessage("m");
  captureError(ErrorInfo{"D", 1, "e"}, [](Scope& s) { s.setTag("x", "y"); });
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["tags"], (json{{"component", "hooked"}}));
  EXPECT_EQ(ev[1]["tags"], (json{{"component", "hooked"}, {"x", "y"}}));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"message:no-tags", "error:tags"}));
}

TEST_F(FileClient, TextThatIsNotUtf8StillMakesAnEvent) {
  captureMessage(std::string("bad \xff byte"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["message"], "bad \xEF\xBF\xBD byte");
}

TEST_F(FileClient, ManyThreadsCaptureWithoutLosingEvents) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) captureMessage(std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(events().size(), 200u);
}

TEST(CrashClient, FlushWithNothingPendingReturnsTrueWithoutWaiting) {
  start([](Options& o) { o.endpoint = ""; });
  // A zero time-out can only succeed when nothing is pending.
  EXPECT_TRUE(flush(0));
  captureMessage("dropped");
  EXPECT_TRUE(flush(5.0));
  EXPECT_TRUE(flush(0));
  EXPECT_TRUE(isStarted());
}

// A loopback HTTP receiver: accepts connections one at a time, records each request and
// answers with `status`, or holds the connection open without answering while `stall` is set.
class Receiver {
 public:
  struct Request {
    std::string head;
    std::string body;
  };

  explicit Receiver(int status = 200) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/events"; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::atomic<bool> stall{false};

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t need = 0;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = data.substr(0, headEnd);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto at = lower.find("content-length:");
          need = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + need) break;
      }
      if (headEnd != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(Request{data.substr(0, headEnd), data.substr(headEnd + 4, need)});
      }
      while (stall && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int status_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

TEST(CrashClientHttp, PostsEachEventAsJson) {
  Receiver receiver;
  start([&](Options& o) {
    o.endpoint = receiver.url();
    o.releaseName = "Test@2";
  });
  configureScope([](Scope& s) { s.setTag("source", "front-end"); });
  captureMessage("over http");
  captureError(ErrorInfo{"D", 2, "desc"});
  ASSERT_TRUE(flush(10.0));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].head, ::testing::StartsWith("POST /api/events HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0].head, ::testing::HasSubstr("Content-Type: application/json"));
  json first = json::parse(requests[0].body);
  EXPECT_EQ(first["message"], "over http");
  EXPECT_EQ(first["tags"], (json{{"source", "front-end"}}));
  EXPECT_EQ(first["release"], "Test@2");
  EXPECT_EQ(json::parse(requests[1].body)["exception"]["code"], 2);
}

TEST(CrashClientHttp, FlushGivesUpWhileTheServerDoesNotAnswer) {
  Receiver receiver;
  receiver.stall = true;
  start([&](Options& o) { o.endpoint = receiver.url(); });
  captureMessage("slow");
  EXPECT_FALSE(flush(0.2));
  receiver.stall = false;
  EXPECT_TRUE(flush(10.0));
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(CrashClientHttp, UnreachableServerDoesNotBlockForever) {
  int port;
  {
    Receiver gone;  // take a free port, then close it
    port = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
  }
  start([&](Options& o) { o.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/x"; });
  captureMessage("lost");
  EXPECT_TRUE(flush(10.0));  // the failed delivery still ends the event's turn
}

// ---- Crashes, each in a child process -------------------------------------------------

// The "threadsafe" death-test style runs the statement in a fresh execution of this binary,
// which finds the spool directory of the parent in the environment.
constexpr const char* kDeathDirVariable = "KESTRIX_TEST_CRASH_DIR";

class CrashDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv(kDeathDirVariable) == nullptr) {
      dir_.emplace();
      ::setenv(kDeathDirVariable, dir_->path().c_str(), 1);
    }
  }
  void TearDown() override {
    if (dir_) ::unsetenv(kDeathDirVariable);
  }

  static fs::path childDir() { return std::getenv(kDeathDirVariable); }

  // Starts the client in the child on `dir`, with a global scope and the hook.
  static void startChild(const fs::path& dir) {
    start([&](Options& o) {
      o.endpoint = "file://" + dir.string();
      o.attachUncaughtExceptions = true;
      o.releaseName = "Test@3";
      o.beforeSend = [](Event e) {
        if (!e.tags) e.tags = Tags{};
        (*e.tags)["binary"] = "Test";
        return e;
      };
    });
    configureScope([](Scope& s) {
      s.setContext("cli", {{"process_id", 42}});
      s.setTag("source", "front-end");
    });
  }

  void expectOneCrash(const std::string& message) {
    auto ev = spooled(dir_->path());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "crash");
    EXPECT_EQ(ev[0]["level"], "fatal");
    EXPECT_EQ(ev[0]["message"], message);
    EXPECT_EQ(ev[0]["tags"], (json{{"source", "front-end"}, {"binary", "Test"}}));
    EXPECT_EQ(ev[0]["contexts"], (json{{"cli", {{"process_id", 42}}}}));
    EXPECT_EQ(ev[0]["release"], "Test@3");
    EXPECT_GT(ev[0]["timestamp"].get<double>(), 1.6e9);
  }

  std::optional<TempDir> dir_;
};

TEST_F(CrashDeath, AbortIsRecordedThenReRaised) {
  EXPECT_EXIT(
      {
        startChild(childDir());
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  expectOneCrash("Fatal signal SIGABRT");
}

TEST_F(CrashDeath, TrapIsRecorded) {
  EXPECT_EXIT(
      {
        startChild(childDir());
        __builtin_trap();
      },
      ::testing::KilledBySignal(SIGILL), "");
  expectOneCrash("Fatal signal SIGILL");
}

TEST_F(CrashDeath, SegmentationFaultIsRecorded) {
  EXPECT_EXIT(
      {
        startChild(childDir());
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  expectOneCrash("Fatal signal SIGSEGV");
}

TEST_F(CrashDeath, UncaughtExceptionIsRecordedOnce) {
  EXPECT_EXIT(
      {
        startChild(childDir());
        // An exception that leaves a thread's function ends the process through terminate.
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  expectOneCrash("Uncaught exception: boom");
}

}  // namespace
}  // namespace kestrix::crash
