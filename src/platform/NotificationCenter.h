#pragma once
// A notification centre: observers register a block for a notification name (and optionally
// one sending object); posting runs the matching blocks at once, on the posting thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrix::platform {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;
  struct Registration;
  // Identifies one registration; hand it back to removeObserver.
  using ObserverToken = std::shared_ptr<Registration>;

  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // `object` null: notifications of that name from any sender.
  ObserverToken addObserver(std::string name, const void* object, Block block);

  // After it returns the block is not called again, and no call of it is still running on
  // another thread (a block removing itself from inside its own call is not waited for).
  void removeObserver(const ObserverToken& token);

  // Calls every matching block on this thread, in registration order, outside any lock.
  void post(const std::string& name, const void* object);

  // Registrations still in place (for tests).
  std::size_t observerCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;  // a block call ended
  std::vector<ObserverToken> registrations_;
};

}  // namespace kestrix::platform
