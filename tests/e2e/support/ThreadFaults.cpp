// Test builds only (linked into kestrix_http, never into the tool): lets an end-to-end test
// make one thread of the running tool crash, to check that the crash is recorded whichever
// thread it happens on.
//
// KESTRIX_TEST_THREAD_FAULT="<fault>:<thread name>", fault "segv" (a write to a page that
// may not be written) or "overflow" (recursion until the thread's stack is exhausted). When the process
// gets SIGUSR2, a watcher finds the first thread with that name (as the OS shows it, at most
// 15 bytes) and sends it SIGUSR1, whose handler runs on that thread's own stack and faults.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

enum class Fault { segv, overflow };

Fault gFault = Fault::segv;
std::string gThreadName;
volatile bool gStopRecursing = false;
int* volatile gNowhere = nullptr;  // a page without access, mapped at start

int recurse(int depth) {
  if (gStopRecursing) return depth;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

void onFaultSignal(int) {
  if (gFault == Fault::overflow) {
    (void)recurse(0);
  } else {
    *gNowhere = 1;
  }
}

// The id of the first thread of this process named `name`, or 0.
long findThread(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  long found = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char comm[32] = {};
    const ssize_t n = ::read(fd, comm, sizeof comm - 1);
    ::close(fd);
    std::string text(comm, n > 0 ? static_cast<size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text == name) {
      found = std::strtol(entry->d_name, nullptr, 10);
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

void watch() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR2);
  for (;;) {
    int sig = 0;
    if (::sigwait(&wanted, &sig) != 0) continue;
    if (const long tid = findThread(gThreadName); tid != 0) {
      ::syscall(SYS_tgkill, static_cast<long>(::getpid()), tid, static_cast<long>(SIGUSR1));
    }
  }
}

struct Installer {
  Installer() {
    const char* request = std::getenv("KESTRIX_TEST_THREAD_FAULT");
    if (request == nullptr) return;
    const std::string text = request;
    const auto colon = text.find(':');
    if (colon == std::string::npos) return;
    gFault = text.substr(0, colon) == "overflow" ? Fault::overflow : Fault::segv;
    gThreadName = text.substr(colon + 1);
    gNowhere = static_cast<int*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction action {};
    action.sa_handler = onFaultSignal;  // no SA_ONSTACK: it runs on the thread's own stack
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    // Every thread started later inherits the blocked SIGUSR2, so only the watcher takes it.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::thread(watch).detach();
  }
} gInstaller;

}  // namespace
