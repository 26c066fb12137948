// Preloaded into the real program: a thread start fails as it does on a
// system with no thread to give (a process limit, no memory for a stack).
// QV_FAIL_THREAD=N fails the Nth start of the process (1 is the first), N+
// the Nth and every one after; QV_THREAD_COUNT names a file that receives
// one byte per start, so a test learns how many a run makes.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
std::atomic<int> starts{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
  static const auto real = reinterpret_cast<create_function>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int number = ++starts;
  if (const char* log = std::getenv("QV_THREAD_COUNT"); log != nullptr) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "+", 1);
      ::close(fd);
    }
  }
  if (const char* setting = std::getenv("QV_FAIL_THREAD"); setting != nullptr) {
    char* end = nullptr;
    const long failing = std::strtol(setting, &end, 10);
    if (number == failing || (end != nullptr && *end == '+' && number >= failing)) return EAGAIN;
  }
  return real(thread, attributes, body, argument);
}
