/*
 * Collects usage records and passes them to one reporter. An action is created, filled through its
 * handle by the setters and then sent, which also removes it; its values lie back to back in a
 * growing byte buffer, without type marks, so the order of the setter calls is the format. Clicks
 * skip the list and go out at once as a fixed record.
 */
#include "app/core/stat.h"

#include <cstring>
#include <new>

#include "evm/build_em/ev_task_manager.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr uint32_t kFirstCapacity = 256;
constexpr int kAlreadyCreated = 3672;
constexpr int kNoMemory = 1025;

// Owns its buffer. length never exceeds capacity, and make_room relies on that when it subtracts
// them.
struct stat_action {
  uint32_t handle;
  uint32_t type;
  uint32_t sub_type;
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t length;
};

stat_reporter g_reporter = nullptr;

int32_t report(int32_t type, int32_t sub_type, const void* data, uint32_t length) {
  return g_reporter ? g_reporter(type, sub_type, data, length)
                    : evm_reporter_mobile_user_action_to_file(type, sub_type, data, length);
}

// Returns null for a null stat or an unknown handle. Handles run from 1 to 0x7FFFFFFF, so the -1
// of a failed create matches nothing and can be passed on to the setters and to send.
t_list_node* find_node(stat_object* stat, int32_t handle) {
  if (!stat) return nullptr;
  for (t_list_node* n = list_begin(&stat->actions); n != list_end(&stat->actions); n = n->_nxt_node)
    if (static_cast<stat_action*>(n->_data)->handle == static_cast<uint32_t>(handle)) return n;
  return nullptr;
}

void free_action(stat_action* a) {
  delete[] a->buffer;
  delete a;
}

void drop(stat_object* stat, t_list_node* node) {
  // The record is taken out before the erase, since the node must not be read afterwards.
  auto* a = static_cast<stat_action*>(node->_data);
  list_erase(&stat->actions, node);
  free_action(a);
}

// Doubles the buffer until `more` bytes fit; a single doubling may not be
// enough for a long text. False when the size cannot be had.
bool make_room(stat_action* a, uint64_t more) {
  if (a->capacity - a->length >= more) return true;
  uint64_t capacity = a->capacity;
  // With 250 of 256 bytes used and 604 more needed, 512 leaves only 262 free, so the capacity
  // becomes 1024. The 64-bit sum cannot wrap before the limit of 0x40000000 stops it.
  while (capacity - a->length < more) {
    capacity *= 2;
    if (capacity > 0x40000000u) return false;
  }
  auto* grown = new (std::nothrow) uint8_t[capacity]();
  if (!grown) return false;
  std::memcpy(grown, a->buffer, a->length);
  delete[] a->buffer;
  a->buffer = grown;
  a->capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Writes the low byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00 00.
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t append(stat_object* stat, int32_t handle, const void* text, uint64_t value, int bytes, uint32_t text_len) {
  t_list_node* node = find_node(stat, handle);
  if (!node) return -1;
  auto* a = static_cast<stat_action*>(node->_data);
  // Text is stored as a 4-byte length and its bytes without a terminator, so "abc" takes 7. A
  // non-null text selects this form; otherwise value is written.
  const uint64_t need = text ? 4ull + text_len : static_cast<uint64_t>(bytes);
  if (!make_room(a, need)) {
    // An action that cannot take a value is discarded whole, so no record with a gap is sent; its
    // handle is unknown from then on.
    drop(stat, node);
    return -1;
  }
  uint8_t* cursor = a->buffer + a->length;
  if (text) {
    put_le(cursor, text_len, 4);
    std::memcpy(cursor + 4, text, text_len);
  } else {
    put_le(cursor, value, bytes);
  }
  a->length += static_cast<uint32_t>(need);
  return handle;
}

}  // namespace

void stat_set_reporter(stat_reporter reporter) { g_reporter = reporter; }

int stat_create(stat_object** slot) {
  if (!slot) return 1624;
  // The slot must be set to null before the first call, as its old content is tested here.
  if (*slot) return kAlreadyCreated;
  auto* s = new (std::nothrow) stat_object{};
  if (!s) return kNoMemory;
  list_init(&s->actions);
  *slot = s;
  return 0;
}

int stat_destroy(stat_object* stat) {
  if (!stat) return 0;
  // Actions still pending at shut-down are dropped unsent.
  while (list_size(&stat->actions) > 0) {
    void* p = nullptr;
    list_pop(&stat->actions, &p);
    if (p) free_action(static_cast<stat_action*>(p));
  }
  delete stat;
  return 0;
}

int32_t stat_create_action(stat_object* stat, uint32_t type, uint32_t sub_type) {
  if (!stat) return -1;
  // Handles stay unique while pending: skip any still in use, and never
  // hand out -1, which callers read as failure.
  uint32_t h = stat->last_handle;
  do {
    ++h;
    // After 0x7FFFFFFF the count restarts at 1, which keeps the signed result positive.
    if (h == 0 || h == 0xFFFFFFFFu || h > 0x7FFFFFFFu) h = 1;
  } while (find_node(stat, static_cast<int32_t>(h)));
  auto* a = new (std::nothrow) stat_action{h, type, sub_type, nullptr, kFirstCapacity, 0};
  if (!a) return -1;
  a->buffer = new (std::nothrow) uint8_t[kFirstCapacity]();
  if (!a->buffer || list_push(&stat->actions, a) != 0) {
    free_action(a);
    return -1;
  }
  stat->last_handle = h;
  return static_cast<int32_t>(h);
}

int32_t stat_set_u32value(stat_object* stat, int32_t handle, uint32_t value) {
  return append(stat, handle, nullptr, value, 4, 0);
}

int32_t stat_set_u64value(stat_object* stat, int32_t handle, uint64_t value) {
  return append(stat, handle, nullptr, value, 8, 0);
}

int32_t stat_set_str(stat_object* stat, int32_t handle, const char* text, uint32_t length) {
  static const char kEmpty = 0;
  // append takes a null text to mean a number, so a null string is passed as a pointer to one byte
  // with length 0 and is stored as four zero bytes.
  return append(stat, handle, text ? text : &kEmpty, 0, 0, text ? length : 0);
}

int stat_send_action(stat_object* stat, int32_t handle) {
  t_list_node* node = find_node(stat, handle);
  if (!node) return 0;
  auto* a = static_cast<stat_action*>(node->_data);
  // The reporter's result is ignored: the action is dropped either way and cannot be sent again.
  report(static_cast<int32_t>(a->type), static_cast<int32_t>(a->sub_type), a->buffer, a->length);
  drop(stat, node);
  return 0;
}

int stat_click_proc(WIDGET*, const _CLICK_STAT_DATA* data) {
  if (!data) return 0;
  uint8_t record[16];
  put_le(record, 101, 4);
  for (int i = 0; i < 3; ++i) put_le(record + 4 + 4 * i, static_cast<uint32_t>(data->data[i]), 4);
  report(201, 1, record, sizeof record);
  return 0;
}

void stat_click_callback(WIDGET* widget, _CLICK_STAT_DATA* data) { stat_click_proc(widget, data); }
