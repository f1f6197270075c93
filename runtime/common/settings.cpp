/*
 * Holds named text items in one process-wide list behind a mutex and reads or writes them as text,
 * integers or booleans. The integer and boolean functions convert to or from text and end in the
 * string functions, which check their arguments, take the lock, require the pool and search the
 * list. Before settings_initialize and after settings_uninitialize, calls with valid arguments
 * return NOT_INITIALISED.
 */
#include "runtime/common/settings.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime/common/errcode.h"
#include "runtime/common/format.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "runtime/common/str.h"
#include "runtime/common/utility.h"

namespace {

constexpr int kText = KX_SETTINGS_TEXT_MAX + 1;
constexpr uint32_t kPoolBlocks = 128;

struct Item {
  char key[kText];
  char value[kText];
};

struct Store {
  std::mutex lock;
  kx_slab* pool = nullptr;  // null while the store is not initialised
  tagLIST items{};
};

Store& store() {
  static Store s;
  return s;
}

// Keys are compared as they are stored: at most 255 characters.
std::string_view key_view(const char* key) { return {key, strnlen(key, KX_SETTINGS_TEXT_MAX)}; }

// The caller holds s.lock and keeps it while using the result, since settings_uninitialize frees
// the items.
Item* find_locked(Store& s, std::string_view key) {
  for (t_list_node* n = list_begin(&s.items); n != list_end(&s.items); n = n->_nxt_node) {
    auto* item = static_cast<Item*>(n->_data);
    if (key == item->key) return item;
  }
  return nullptr;
}

// dst needs kText bytes: a 300-character source gives 255 characters and the terminator in
// dst[255].
void copy_cut(char* dst, std::string_view src) {
  const size_t n = src.size() < size_t(KX_SETTINGS_TEXT_MAX) ? src.size() : size_t(KX_SETTINGS_TEXT_MAX);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// A new item gets its key and value cut to 255 characters, then trimmed.
int append_locked(Store& s, std::string_view key, std::string_view value) {
  Item* item = nullptr;
  if (int rc = mpool_get_slip(s.pool, &item)) return rc;
  copy_cut(item->key, key);
  copy_cut(item->value, value);
  kx_trim_prefix_lws(item->key);
  kx_trim_postfix_lws(item->key);
  kx_trim_prefix_lws(item->value);
  kx_trim_postfix_lws(item->value);
  if (int rc = list_push(&s.items, item)) {
    // The block is in no list yet, so a failed push has to hand it back here.
    mpool_free_slip(s.pool, item);
    return rc;
  }
  return 0;
}

}  // namespace

int settings_initialize() {
  Store& s = store();
  std::lock_guard guard(s.lock);
  // A repeated call keeps the items already stored.
  if (s.pool) return 0;
  if (int rc = mpool_create_slab(sizeof(Item), kPoolBlocks, 0, &s.pool)) return rc;
  list_init(&s.items);
  return 0;
}

// Items go back before the pool is destroyed, and the null pool then marks the store as closed. A
// failed pop ends the loop; the pool is still destroyed and the error returned.
int settings_uninitialize() {
  Store& s = store();
  std::lock_guard guard(s.lock);
  if (!s.pool) return 0;
  int result = 0;
  while (list_size(&s.items) > 0) {
    void* item = nullptr;
    if (int rc = list_pop(&s.items, &item)) {
      result = rc;
      break;
    }
    mpool_free_slip(s.pool, item);
  }
  mpool_destory_slab(s.pool);
  s.pool = nullptr;
  return result;
}

int settings_get_str_item(const char* key, char* value) { return settings_get_str_item(key, value, kText); }

int settings_get_str_item(const char* key, char* value, int capacity) {
  if (!key) return KX_SETTINGS_NULL_KEY;
  if (!value || capacity <= 0) return KX_SETTINGS_NULL_VALUE;
  Store& s = store();
  std::lock_guard guard(s.lock);
  if (!s.pool) return kx::NOT_INITIALISED;
  if (const Item* item = find_locked(s, key_view(key))) return kx_strlcpy(value, item->value, capacity);
  // The buffer's text is the default; it may fill the whole buffer unterminated.
  return append_locked(s, key_view(key), {value, strnlen(value, size_t(capacity))});
}

// The current number goes in as default text: with *value 8 and no such item, "8" is stored and 8
// comes back. On an error *value keeps what it had.
int settings_get_int_item(const char* key, int* value) {
  if (!value) return KX_SETTINGS_NULL_VALUE;
  char text[kText];
  kx_snprintf(text, sizeof text, "%d", *value);
  if (int rc = settings_get_str_item(key, text)) return rc;
  *value = kx_atoi(text);
  return 0;
}

// Default and result are both reduced to 0 or 1, so a stored 7 reads as 1.
int settings_get_bool_item(const char* key, int* value) {
  if (!value) return KX_SETTINGS_NULL_VALUE;
  int n = *value ? 1 : 0;
  if (int rc = settings_get_int_item(key, &n)) return rc;
  *value = n ? 1 : 0;
  return 0;
}

int settings_set_str_item(const char* key, const char* value) {
  if (!key) return KX_SETTINGS_NULL_KEY;
  if (!value) return KX_SETTINGS_NULL_VALUE;
  Store& s = store();
  std::lock_guard guard(s.lock);
  if (!s.pool) return kx::NOT_INITIALISED;
  if (Item* item = find_locked(s, key_view(key))) {
    copy_cut(item->value, value);  // an update is stored untrimmed
    return 0;
  }
  return append_locked(s, key_view(key), value);
}

int settings_set_int_item(const char* key, int value) {
  char text[kText];
  kx_snprintf(text, sizeof text, "%d", value);
  return settings_set_str_item(key, text);
}

int settings_set_bool_item(const char* key, int value) { return settings_set_str_item(key, value ? "1" : "0"); }
