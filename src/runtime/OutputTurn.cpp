#include "runtime/OutputTurn.h"

#include <map>
#include <tuple>

namespace kestrix {

std::shared_ptr<OutputTurn> OutputTurn::of(const struct stat& info) {
  // A terminal may be reached through several device nodes (/dev/tty and /dev/pts/N): its
  // device number names it. Anything else is named by its inode.
  const bool device = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
  const auto key = device ? std::make_tuple(true, info.st_rdev, ino_t{0}) : std::make_tuple(false, info.st_dev, info.st_ino);
  static std::mutex* mutex = new std::mutex;  // never destroyed: writers live until _exit
  static auto* turns = new std::map<std::tuple<bool, dev_t, ino_t>, std::weak_ptr<OutputTurn>>;
  std::lock_guard<std::mutex> lock(*mutex);
  std::erase_if(*turns, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<OutputTurn>& slot = (*turns)[key];
  std::shared_ptr<OutputTurn> turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<OutputTurn>();
    slot = turn;
  }
  return turn;
}

void OutputTurn::end(const void* writer) {
  if (begunBy_ != writer) return;
  begunBy_ = nullptr;
  released_.raise();
}

}  // namespace kestrix
