#pragma once
// One replaceable fault-injection hook, read on any thread. A caller takes its own reference
// to the current hook, so replacing the hook never destroys a function that is still running.

#include <memory>
#include <mutex>
#include <utility>

namespace kestrix::platform {

template <class Hook>
class FaultHookSlot {
 public:
  // An empty function removes the hook.
  void set(Hook hook) {
    auto replacement = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    std::lock_guard lock(mutex_);
    hook_.swap(replacement);
  }
  std::shared_ptr<const Hook> get() const {
    std::lock_guard lock(mutex_);
    return hook_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Hook> hook_;
};

}  // namespace kestrix::platform
