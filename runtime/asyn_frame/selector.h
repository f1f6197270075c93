#pragma once
// kx_selector: a fixed table of channels (descriptor, wanted and ready
// events, user pointer) over one epoll instance. The table size is fixed at
// creation; a selector belongs to the one thread that waits on it.
#include <cstdint>

struct epoll_event;

// Wanted events: read 1, write 4. Ready events: readable 1, writable 4,
// error or end of file 8.
constexpr uint16_t KX_CHANNEL_READ = 1;
constexpr uint16_t KX_CHANNEL_WRITE = 4;
constexpr uint16_t KX_CHANNEL_ERROR = 8;
// Wanted only: one of the selectors that watch the descriptor is woken.
constexpr uint16_t KX_CHANNEL_EXCLUSIVE = 16;

// The events argument of add_a_channel and modify_a_channel.
constexpr int KX_SELECT_READ = 1;   // bit 0
constexpr int KX_SELECT_WRITE = 2;  // bit 1
// With KX_SELECT_READ, for a descriptor that several threads watch through
// selectors of their own (a shared wake-up notice): a readiness wakes one of
// them, not all (EPOLLEXCLUSIVE). Not for a descriptor this selector also
// watches through another channel.
constexpr int KX_SELECT_EXCLUSIVE = 4;  // bit 2

constexpr int KX_SELECTOR_FULL = 2349;
constexpr int KX_CHANNEL_NOT_FOUND = 2350;
constexpr int KX_NO_READY_CHANNEL = 2351;

struct kx_channel {
  int32_t _fd;  // -1 when free
  uint16_t _wanted;
  uint16_t _ready;
};

struct kx_selector {
  int _epoll_fd;
  int32_t _channel_count;
  int32_t _first_free;
  int32_t _highest;  // -1 when no channel is used
  kx_channel* _channels;
  void** _user;
  epoll_event* _events;  // room for one wait's results
};

// Every channel free; the system error when epoll cannot be created, 1624
// for a count below 1 or a null out pointer.
int create_selector(int32_t channel_count, kx_selector** selector);
int destory_selector(kx_selector* selector);
int is_channel_full(const kx_selector* selector);

// 2349 when full; 1624 for a descriptor below 1; the system error when the
// descriptor cannot be watched (the channel stays free).
int add_a_channel(kx_selector* selector, int fd, int events, void* user);
// index -1 searches by descriptor; 2350 when not found.
int modify_a_channel(kx_selector* selector, int32_t index, int fd, int events, void* user);
int del_a_channel(kx_selector* selector, int32_t index, int fd);

// The next used, ready channel above *position (-1 to start); 2351 when none.
int get_next_channel(const kx_selector* selector, int32_t* position);
int is_channel_readable(const kx_selector* selector, int32_t index);
int is_channel_writable(const kx_selector* selector, int32_t index);
int is_channel_error(const kx_selector* selector, int32_t index);
int get_channel_data(const kx_selector* selector, int32_t index, void** user);
int get_channel_error(const kx_selector* selector, int32_t index);
// ORs ready bits into every used channel with that descriptor.
int update_selector_by_fd(kx_selector* selector, int fd, uint16_t bits);

// Waits once (timeout in ms, negative for none) and marks the ready channels.
// Returns the number of descriptors reported, 0 on time-out or when a signal
// interrupted the wait, negative on failure.
int selector_wait(kx_selector* selector, int32_t timeout_ms);
