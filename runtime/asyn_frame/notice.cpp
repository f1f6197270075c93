#include "runtime/asyn_frame/notice.h"

#include <unistd.h>

#include <cerrno>

int notice_impl(int write_end) {
  char byte = 1;
  ssize_t n;
  do {
    n = write(write_end, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return 0;
  return n < 0 ? errno : EIO;
}

int init_event_module() { return 0; }
int uninit_event_module() { return 0; }
