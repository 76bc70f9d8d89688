/*
 * The constructor binds a kernel-chosen loopback port and starts an accepting thread, and each
 * accepted connection gets a thread that reads one request, records it, waits while held, then
 * replies once and closes. mutex_ guards status_, held_, stop_ and requests_. A single condition
 * variable, changed_, wakes both the tests waiting for requests and the connections waiting out a
 * hold. Destruction sets stop_, wakes held connections, closes the listening socket so accept
 * fails, and joins every thread.
 */
#pragma once
// A loopback HTTP receiver for tests: serves each connection on a thread of its own, records
// each request and answers with the current status. While held, it records requests but
// answers none of them until released (or destroyed), like an endpoint that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrix::testsupport {

class LoopbackReceiver {
 public:
  struct Request {
    std::string head;
    std::string body;
  };

  explicit LoopbackReceiver(int status = 200) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one, for port()
    // and url().
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so fd_ and port_ are already set when serve reads them.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackReceiver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // stop_ is set under the lock so a connection checking its wait predicate cannot miss it;
      // held connections then answer even without release().
      stop_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting and closing the socket makes accept4 fail, which ends serve; after this join
    // nothing adds to connections_, so it can be walked and joined.
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/events"; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until at least `count` requests have arrived; the limit only ends a broken test.
  std::vector<Request> waitForRequests(size_t count, double limitSeconds = 120) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for gives up after the limit, and the caller gets whatever was recorded by then,
    // possibly fewer than count.
    changed_.wait_for(lock, std::chrono::duration<double>(limitSeconds), [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.body);
    return out;
  }

  void setStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  // Takes effect for each connection that reaches its wait after this call; replies already sent
  // are not affected.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // One thread per connection, so a held connection never stops further connections from being
      // accepted.
      connections_.emplace_back([this, c] { answer(c); });
    }
  }

  void answer(int c) {
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t need = 0;
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The head is parsed only once, when the first blank line appears; with "Content-Length:
      // 12", need becomes 12 and reading stops once data holds the head, the 4-byte separator and
      // 12 body bytes.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, headEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
        const auto at = lower.find("content-length:");
        // The search runs on a lowercased copy so any header case matches; 15 is the length of
        // "content-length:" and stoul skips the space after it. Without the header need is 0 and
        // the body is empty.
        need = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + need) break;
    }
    int status = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A connection that closes before a full head is not recorded but still gets a reply; a body
      // cut short is kept as far as it arrived.
      if (headEnd != std::string::npos) requests_.push_back(Request{data.substr(0, headEnd), data.substr(headEnd + 4, need)});
      changed_.notify_all();
      // This is where a hold keeps the reply back; stop_ also ends the wait so the destructor does
      // not hang.
      changed_.wait(lock, [&] { return !held_ || stop_; });
      // The status is read after the wait, so a setStatus call during a hold decides the answer.
      status = status_;
    }
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int status_;
  bool held_ = false;
  bool stop_ = false;
  std::vector<Request> requests_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // used by the accepting thread only, then joined
};

}  // namespace kestrix::testsupport
