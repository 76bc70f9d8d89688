/*
 * Registrations live in one vector guarded by the centre's mutex. post copies the matching ones
 * under the lock, then runs each block outside it, recording the calling thread as inside that
 * registration. removeObserver marks the registration removed, drops it from the vector and waits
 * on idle_ until no other thread is inside its block.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <map>
#include <thread>

namespace kestrix::platform {

// Shared by the vector, the token and post's snapshot, so it outlives removal while a post still
// holds it.
struct NotificationCenter::Registration {
  std::string name;
  const void* object = nullptr;
  Block block;
  // Guarded by the centre's mutex.
  bool removed = false;
  std::map<std::thread::id, int> running;  // threads inside the block, with depth
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string name, const void* object, Block block) {
  auto registration = std::make_shared<Registration>();
  registration->name = std::move(name);
  registration->object = object;
  registration->block = std::move(block);
  std::lock_guard lock(mutex_);
  registrations_.push_back(registration);
  return registration;
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token) return;
  std::unique_lock lock(mutex_);
  token->removed = true;
  registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), token), registrations_.end());
  const auto self = std::this_thread::get_id();
  // Only threads other than this one are waited for, so a block removing itself does not deadlock.
  idle_.wait(lock, [&] {
    return std::all_of(token->running.begin(), token->running.end(),
                       [&](const auto& entry) { return entry.first == self; });
  });
}

void NotificationCenter::post(const std::string& name, const void* object) {
  std::vector<ObserverToken> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
      // A registration with a null object matches any sender.
      if (r->name == name && (r->object == nullptr || r->object == object)) matching.push_back(r);
    }
  }
  const Notification notification{name, object};
  const auto self = std::this_thread::get_id();
  for (const auto& r : matching) {
    {
      std::lock_guard lock(mutex_);
      // Checked again per block, so a removal made after the snapshot, even by an earlier block of
      // this post, skips it.
      if (r->removed) continue;
      // A depth per thread keeps a nested post of the same block recorded until the outermost call
      // returns.
      r->running[self] += 1;
    }
    // The destructor runs even if the block throws, so the count is always undone and waiting
    // removers are woken.
    struct Leave {
      NotificationCenter& center;
      Registration& registration;
      std::thread::id self;
      ~Leave() {
        {
          std::lock_guard lock(center.mutex_);
          if (--registration.running[self] == 0) registration.running.erase(self);
        }
        center.idle_.notify_all();
      }
    } leave{*this, *r, self};
    r->block(notification);
  }
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

}  // namespace kestrix::platform
