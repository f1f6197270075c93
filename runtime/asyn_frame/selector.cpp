/*
 * Watches descriptors through epoll on behalf of a fixed table of channels, several of which may
 * share a descriptor. Adding, modifying or deleting a channel changes the table first, then
 * sync_registration derives the epoll registration from it. selector_wait clears the old ready
 * bits, waits and marks the channels of each reported descriptor; callers then walk them with
 * get_next_channel and query the bits before the next wait. Scans stop at _highest, and
 * _first_free is the lowest free channel, so both must stay exact. Nothing here locks, so calls on
 * one selector must not overlap.
 */
#include "runtime/asyn_frame/selector.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "runtime/common/errcode.h"
#include "runtime/common/log.h"

namespace {

// Caps the event array. Registrations are level-triggered, so descriptors that do not fit in one
// wait stay ready for a later one.
constexpr int32_t kMaxEventsPerWait = 256;

// Free channels hold -1. Descriptor 0 counts as free too, which is why add_a_channel refuses
// anything below 1.
bool used(const kx_channel& c) { return c._fd > 0; }

uint16_t wanted_bits(int events) {
  return static_cast<uint16_t>(((events & KX_SELECT_READ) ? KX_CHANNEL_READ : 0) |
                               ((events & KX_SELECT_WRITE) ? KX_CHANNEL_WRITE : 0) |
                               ((events & KX_SELECT_EXCLUSIVE) ? KX_CHANNEL_EXCLUSIVE : 0));
}

// epoll keeps one registration per descriptor: it asks for the union of what
// every channel on that descriptor wants.
int sync_registration(kx_selector* s, int fd, bool adding = false) {
  // For example, one channel wanting read and another wanting write on the same descriptor give
  // EPOLLIN, EPOLLRDHUP and EPOLLOUT together. Deleting the writer's channel and syncing again
  // drops EPOLLOUT and keeps the rest.
  uint16_t wanted = 0;
  int32_t holders = 0;
  for (int32_t i = 0; i <= s->_highest; ++i) {
    if (s->_channels[i]._fd != fd) continue;
    wanted |= s->_channels[i]._wanted;
    ++holders;
  }
  if (!wanted) {
    // The result is ignored, as the descriptor may be closed already or have no registration. A
    // channel that wants nothing keeps its place in the table.
    epoll_ctl(s->_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  if (wanted & KX_CHANNEL_READ) ev.events |= EPOLLIN | EPOLLRDHUP;
  if (wanted & KX_CHANNEL_WRITE) ev.events |= EPOLLOUT;
  if (wanted & KX_CHANNEL_EXCLUSIVE) {
    // An exclusive watch cannot be modified, only made anew; it takes no
    // EPOLLRDHUP (a hang-up still comes as EPOLLHUP).
    ev.events = (ev.events & ~uint32_t(EPOLLRDHUP)) | EPOLLEXCLUSIVE;
    epoll_ctl(s->_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return epoll_ctl(s->_epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
  }
  // A channel added for a descriptor that has no other is new to epoll:
  // added first, it costs one call rather than a failing one and another.
  const int first = adding && holders == 1 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(s->_epoll_fd, first, fd, &ev) == 0) return 0;
  // The first choice can be wrong: a channel that wanted nothing has no registration, so changing
  // it to read makes MOD fail with ENOENT, and ADD then succeeds. Other errors go to the caller.
  if (errno != (first == EPOLL_CTL_ADD ? EEXIST : ENOENT)) return errno;
  return epoll_ctl(s->_epoll_fd, first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int32_t find_channel(const kx_selector* s, int32_t index, int fd) {
  if (index == -1) {
    for (int32_t i = 0; i <= s->_highest; ++i) {
      if (s->_channels[i]._fd == fd) return i;
    }
    return -1;
  }
  // An index the caller kept may since have been freed or reused, so it counts only if the channel
  // still holds `fd`.
  if (index < 0 || index > s->_highest || s->_channels[index]._fd != fd || fd < 1) return -1;
  return index;
}

// Read-side end of file or an error is reported as error only, as a read
// filter would; write readiness stands on its own.
uint16_t ready_bits(uint32_t events) {
  // EPOLLIN with EPOLLRDHUP and EPOLLOUT gives write and error but not read; EPOLLIN with EPOLLOUT
  // gives read and write.
  uint16_t bits = (events & EPOLLOUT) ? KX_CHANNEL_WRITE : 0;
  if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
    bits |= KX_CHANNEL_ERROR;
  } else if (events & EPOLLIN) {
    bits |= KX_CHANNEL_READ;
  }
  return bits;
}

// Checks against the table size, not _highest; a free channel passes but has no ready bits.
bool valid_index(const kx_selector* s, int32_t index) { return s && index >= 0 && index < s->_channel_count; }

}  // namespace

int create_selector(int32_t channel_count, kx_selector** selector) {
  if (!selector || channel_count < 1) return kx::INVALID_ARGUMENT;
  *selector = nullptr;
  auto* s = new (std::nothrow) kx_selector{};
  if (!s) return kx::OUT_OF_MEMORY;
  // Set before anything can fail, because destory_selector closes a descriptor of 0 or more and a
  // zeroed field would make it close descriptor 0.
  s->_epoll_fd = -1;
  s->_channels = new (std::nothrow) kx_channel[channel_count];
  s->_user = new (std::nothrow) void*[channel_count]();
  s->_events = new (std::nothrow) epoll_event[std::min(channel_count, kMaxEventsPerWait)];
  if (!s->_channels || !s->_user || !s->_events) {
    destory_selector(s);
    return kx::OUT_OF_MEMORY;
  }
  s->_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (s->_epoll_fd < 0) {
    // Saved first, since the clean-up calls may change errno.
    int err = errno;
    destory_selector(s);
    return err;
  }
  for (int32_t i = 0; i < channel_count; ++i) s->_channels[i] = kx_channel{-1, 0, 0};
  s->_channel_count = channel_count;
  s->_first_free = 0;
  s->_highest = -1;
  *selector = s;
  return 0;
}

int destory_selector(kx_selector* selector) {
  if (!selector) return 0;
  if (selector->_epoll_fd >= 0) close(selector->_epoll_fd);
  delete[] selector->_channels;
  delete[] selector->_user;
  delete[] selector->_events;
  delete selector;
  return 0;
}

int is_channel_full(const kx_selector* selector) {
  // With no free channel left, _first_free equals _channel_count.
  return selector->_first_free >= selector->_channel_count ? 1 : 0;
}

int add_a_channel(kx_selector* selector, int fd, int events, void* user) {
  if (is_channel_full(selector)) return KX_SELECTOR_FULL;
  if (fd < 1) return kx::INVALID_ARGUMENT;
  int32_t index = selector->_first_free;
  int32_t old_highest = selector->_highest;
  selector->_channels[index] = kx_channel{fd, wanted_bits(events), 0};
  selector->_user[index] = user;
  // The channel and _highest must be in place before sync_registration, which scans the table up
  // to _highest to find what to ask for. If epoll refuses, the channel is freed and _highest
  // restored; _first_free has not moved yet.
  selector->_highest = std::max(old_highest, index);
  if (int rc = sync_registration(selector, fd, true)) {
    selector->_channels[index] = kx_channel{-1, 0, 0};
    selector->_user[index] = nullptr;
    selector->_highest = old_highest;
    return rc;
  }
  // With channels 0, 1 and 3 in use, the new one takes 2, the search passes 3 and _first_free
  // becomes 4.
  int32_t next = index + 1;
  while (next < selector->_channel_count && selector->_channels[next]._fd != -1) ++next;
  selector->_first_free = next;
  return 0;
}

int modify_a_channel(kx_selector* selector, int32_t index, int fd, int events, void* user) {
  int32_t i = find_channel(selector, index, fd);
  if (i < 0) return KX_CHANNEL_NOT_FOUND;
  kx_channel& c = selector->_channels[i];
  c._wanted = wanted_bits(events);
  // Readiness found under the old wishes is dropped, so the channel is not reported again until
  // another wait marks it.
  c._ready = 0;
  selector->_user[i] = user;
  return sync_registration(selector, fd);
}

int del_a_channel(kx_selector* selector, int32_t index, int fd) {
  int32_t i = find_channel(selector, index, fd);
  if (i < 0) return KX_CHANNEL_NOT_FOUND;
  // Cleared before the sync so that the union no longer counts this channel; others on the same
  // descriptor stay registered.
  selector->_channels[i] = kx_channel{-1, 0, 0};
  selector->_user[i] = nullptr;
  // The descriptor may already be closed; epoll has then dropped it itself.
  sync_registration(selector, fd);
  if (i < selector->_first_free) selector->_first_free = i;
  // With channels 0, 2 and 5 in use, deleting 5 lowers _highest to 2. Deleting the last one left
  // gives -1, which makes the scans empty.
  if (i == selector->_highest) {
    int32_t h = i;
    while (h >= 0 && !used(selector->_channels[h])) --h;
    selector->_highest = h;
  }
  return 0;
}

int get_next_channel(const kx_selector* selector, int32_t* position) {
  // Start with *position at -1 and pass it back unchanged to continue upwards. When no channel is
  // left, *position keeps its value.
  for (int32_t i = std::max(*position + 1, 0); i <= selector->_highest; ++i) {
    const kx_channel& c = selector->_channels[i];
    if (used(c) && c._ready) {
      *position = i;
      return 0;
    }
  }
  return KX_NO_READY_CHANNEL;
}

int is_channel_readable(const kx_selector* selector, int32_t index) {
  // The result is the masked bit, so test it for non-zero, not for 1.
  return valid_index(selector, index) ? selector->_channels[index]._ready & KX_CHANNEL_READ : 0;
}

int is_channel_writable(const kx_selector* selector, int32_t index) {
  return valid_index(selector, index) ? selector->_channels[index]._ready & KX_CHANNEL_WRITE : 0;
}

int is_channel_error(const kx_selector* selector, int32_t index) {
  return valid_index(selector, index) ? selector->_channels[index]._ready & 0x38 : 0;
}

int get_channel_data(const kx_selector* selector, int32_t index, void** user) {
  if (!valid_index(selector, index) || !user) return kx::INVALID_ARGUMENT;
  *user = selector->_user[index];
  return 0;
}

int get_channel_error(const kx_selector*, int32_t) { return 0; }

int update_selector_by_fd(kx_selector* selector, int fd, uint16_t bits) {
  for (int32_t i = 0; i <= selector->_highest; ++i) {
    kx_channel& c = selector->_channels[i];
    // Each channel on the descriptor gets all the bits, whatever it asked for: a reader and a
    // writer sharing one both see both. Bits add up until selector_wait clears them.
    if (used(c) && c._fd == fd) c._ready |= bits;
  }
  return 0;
}

int selector_wait(kx_selector* selector, int32_t timeout_ms) {
  int32_t wanting = 0;
  for (int32_t i = 0; i <= selector->_highest; ++i) {
    kx_channel& c = selector->_channels[i];
    if (!used(c)) continue;
    // Cleared before the wait, so after a timeout or a failure no channel still looks ready from
    // an earlier round.
    c._ready = 0;
    if (c._wanted & (KX_CHANNEL_READ | KX_CHANNEL_WRITE)) {
      ++wanting;
    } else {
      kx_log_debug("an empty event, fd:%d\n", c._fd);
    }
  }
  // epoll_wait refuses room for 0 events; with nothing wanted it just sleeps.
  int room = std::clamp(wanting, 1, std::min(selector->_channel_count, kMaxEventsPerWait));
  // The room never exceeds the event array: 3 wanting channels give 3, and 300 in a table of 1000
  // give 256.
  int n = epoll_wait(selector->_epoll_fd, selector->_events, room, timeout_ms < 0 ? -1 : timeout_ms);
  // An interrupted wait looks like a timeout, so 0 can come back before `timeout_ms` has passed.
  // Other failures return -1, with the cause in errno.
  if (n < 0) return errno == EINTR ? 0 : n;
  for (int i = 0; i < n; ++i) {
    update_selector_by_fd(selector, selector->_events[i].data.fd, ready_bits(selector->_events[i].events));
  }
  // Counts descriptors, not channels: two channels sharing one ready descriptor add 1.
  return n;
}
