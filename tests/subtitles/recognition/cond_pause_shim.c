// Preloaded (LD_PRELOAD) into the speech worker by the speech tests: every
// wait on a condition variable first pauses COND_PAUSE_MS milliseconds
// (default 50), holding its mutex, and only then waits.
//
// Code that changes what a waiter looks for under the waiter's mutex loses
// nothing by this: the change waits for the mutex. Code that changes it and
// signals without the mutex (the speech binding's count of callbacks still
// to run, when the engine is called with callbacks) loses the wake-up every
// time the change lands in the pause, and the waiter then waits for ever. So a
// worker that finishes under this shim does not depend on that race.
//
// COND_PAUSE_LOG=<file>: one line "pause" is appended per pause, so a test can
// tell that the shim was in the process and acted.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef int (*wait_fn)(pthread_cond_t*, pthread_mutex_t*);
typedef int (*timedwait_fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);

static void pause_first(void) {
  const int saved = errno;
  const char* ms = getenv("COND_PAUSE_MS");
  long pause = ms && *ms ? atol(ms) : 50;
  const char* log = getenv("COND_PAUSE_LOG");
  if (log && *log) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t n = write(fd, "pause\n", 6);
      (void)n;
      close(fd);
    }
  }
  struct timespec left = {pause / 1000, (pause % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static wait_fn real;
  if (!real) real = (wait_fn)dlsym(RTLD_NEXT, "pthread_cond_wait");
  pause_first();
  return real(cond, mutex);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* until) {
  static timedwait_fn real;
  if (!real) real = (timedwait_fn)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
  pause_first();
  return real(cond, mutex, until);
}
