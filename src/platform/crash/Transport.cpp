#include "platform/crash/Transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kestrix::crash {

namespace {

class DropTransport final : public Transport {
 public:
  SendResult send(const std::string&) override { return SendResult::sent; }
};

// Appends each event as one line. The file is opened once with O_APPEND, so lines written by
// the sender thread and the crash handler never overwrite each other.
class FileTransport final : public Transport {
 public:
  explicit FileTransport(int fd) : fd_(fd) {}
  // The descriptor stays open for the rest of the process: the crash handler may still hold
  // it after a restart of the client.
  ~FileTransport() override = default;

  SendResult send(const std::string& json) override {
    std::string line = json;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SendResult::failed;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return SendResult::sent;
  }
  int crashFd() const override { return fd_; }

 private:
  int fd_;
};

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

long milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  // curl reads 0 as "no limit": a limit always stays at least one millisecond.
  return ms < 1.0 ? 1L : static_cast<long>(ms);
}

// A status that says the event itself is refused. 408 and 429 ask for a later retry; 401, 403
// and 404 say that the endpoint, its key or its route is wrong, which a later start (with the
// endpoint put right) may not be: the event is kept for it.
bool refusesTheEvent(long status) {
  if (status < 400 || status >= 500) return false;
  return status != 401 && status != 403 && status != 404 && status != 408 && status != 429;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string url, const SendTimeouts& timeouts) : url_(std::move(url)), timeouts_(timeouts) {}
  ~HttpTransport() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  SendResult send(const std::string& json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (curl_ == nullptr && !prepare()) return SendResult::failed;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // An endpoint that does not answer must not hold the queue up: short connect and total
    // limits.
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeouts_.connect));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, milliseconds(timeouts_.total));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discardBody);
    if (curl_easy_perform(curl_) != CURLE_OK) return SendResult::failed;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) return SendResult::sent;
    return refusesTheEvent(code) ? SendResult::rejected : SendResult::failed;
  }

  bool remote() const override { return true; }

 private:
  // Makes the handle and the headers once; false (and nothing kept) when either fails.
  bool prepare() {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip (a second's wait per larger event when the server
    // does not answer it).
    curl_slist* withExpect = headers != nullptr ? curl_slist_append(headers, "Expect:") : nullptr;
    CURL* curl = withExpect != nullptr ? curl_easy_init() : nullptr;
    if (curl == nullptr) {
      curl_slist_free_all(headers);
      return false;
    }
    headers_ = withExpect;
    curl_ = curl;
    return true;
  }

  std::mutex mutex_;  // guards the handle, which one send at a time may use
  std::string url_;
  SendTimeouts timeouts_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Creates `path` and its missing parents, private to the user (0700); directories that exist
// already are left as they are.
void makePrivateDirectories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::shared_ptr<Transport> makeTransport(const std::string& endpoint, const SendTimeouts& timeouts,
                                         std::string& error) {
  if (endpoint.empty()) return std::make_shared<DropTransport>();
  if (startsWith(endpoint, "http://") || startsWith(endpoint, "https://")) {
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return std::make_shared<HttpTransport>(endpoint, timeouts);
  }
  if (startsWith(endpoint, "file://")) {
    std::filesystem::path dir = endpoint.substr(std::strlen("file://"));
    makePrivateDirectories(dir);
    std::string path = (dir / ("events-" + std::to_string(::getpid()) + ".jsonl")).string();
    // Appended to, never emptied: a file left by an earlier process with the same id (in
    // another container, say) keeps that process's reports. Events are private to the user.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = std::string("cannot open the event spool: ") + std::strerror(errno);
      return std::make_shared<DropTransport>();
    }
    return std::make_shared<FileTransport>(fd);
  }
  error = "unsupported endpoint scheme";
  return std::make_shared<DropTransport>();
}

}  // namespace kestrix::crash
