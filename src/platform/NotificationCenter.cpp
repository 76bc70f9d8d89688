#include "platform/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrix::platform {

struct NotificationCenter::Registration {
  std::string name;
  const void* object = nullptr;
  Block block;
  // Guarded by the centre's mutex.
  bool removed = false;
  std::map<std::thread::id, int> running;  // threads inside the block, with depth
};

struct NotificationCenter::Impl {
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::vector<ObserverToken> registrations;
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();
  return *center;
}

std::shared_ptr<NotificationCenter::Impl> NotificationCenter::impl() const {
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (!impl_) impl_ = std::make_shared<Impl>();
  return impl_;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, const void* object, Block block) {
  auto registration = std::make_shared<Registration>();
  registration->name = std::move(name);
  registration->object = object;
  registration->block = std::move(block);
  auto state = impl();
  std::lock_guard lock(state->mutex);
  state->registrations.push_back(registration);
  return registration;
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token) return;
  auto state = impl();
  std::unique_lock lock(state->mutex);
  token->removed = true;
  auto& list = state->registrations;
  list.erase(std::remove(list.begin(), list.end(), token), list.end());
  const auto self = std::this_thread::get_id();
  state->idle.wait(lock, [&] {
    return std::all_of(token->running.begin(), token->running.end(),
                       [&](const auto& entry) { return entry.first == self; });
  });
}

void NotificationCenter::post(const std::string& name, const void* object) {
  auto state = impl();
  std::vector<ObserverToken> matching;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& r : state->registrations) {
      if (r->name == name && (r->object == nullptr || r->object == object)) matching.push_back(r);
    }
  }
  const Notification notification{name, object};
  const auto self = std::this_thread::get_id();
  for (const auto& r : matching) {
    {
      std::lock_guard lock(state->mutex);
      if (r->removed) continue;
      r->running[self] += 1;
    }
    struct Leave {
      Impl& state;
      Registration& registration;
      std::thread::id self;
      ~Leave() {
        {
          std::lock_guard lock(state.mutex);
          if (--registration.running[self] == 0) registration.running.erase(self);
        }
        state.idle.notify_all();
      }
    } leave{*state, *r, self};
    r->block(notification);
  }
}

std::size_t NotificationCenter::observerCount() const {
  auto state = impl();
  std::lock_guard lock(state->mutex);
  return state->registrations.size();
}

}  // namespace kestrix::platform
