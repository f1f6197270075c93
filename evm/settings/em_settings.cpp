/*
 * Keeps a list of text items in memory and mirrors it to evm.cfg in the system path. Initializing
 * clears the list, fixes the directory and parses the file into it. The calls then work on the
 * list under one mutex, and a set, or a first read of a missing key, goes on to save_locked, which
 * rewrites the file. Integer and boolean calls turn numbers into text and end in the string calls,
 * except for the find call, which reads the list directly. Before initialization items are held in
 * memory only, and initializing drops them.
 */
#include "evm/settings/em_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "evm/scheduler/scheduler.h"
#include "runtime/common/utility.h"

namespace {

// Returned by a save when the store was opened with an empty system path, so there is no directory
// to write in.
constexpr int kNoSystemPath = 102438;

struct Item {
  std::string key;
  std::string value;
};

struct Store {
  std::mutex lock;
  bool open = false;
  bool keep_unreadable = false;  // the file exists but could not be read
  std::string dir;
  std::vector<Item> items;
};

Store g_store;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts to 255 characters first and strips blanks afterwards, so leading blanks use up the limit:
// 250 spaces followed by ten letters give only the first five letters.
std::string trimmed(std::string_view text) {
  if (text.size() > EM_SETTINGS_MAX_TEXT) text = text.substr(0, EM_SETTINGS_MAX_TEXT);
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string file_path(const char* suffix = "") { return g_store.dir + "/evm.cfg" + suffix; }

// The first match wins, so of two lines with the same key the earlier one counts. The pointer goes
// into the vector: use it under the lock and before any push_back or erase.
Item* find(const char* key) {
  for (Item& item : g_store.items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

// Returns 0 or the errno. One write may take only part of the text, so done moves on by what was
// taken.
int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Under the lock.
int save_locked() {
  if (!g_store.open) return 0;
  // An empty list is refused, so a save never replaces the file with an empty one.
  if (g_store.items.empty()) return EM_SETTINGS_EMPTY;
  if (g_store.dir.empty()) return kNoSystemPath;
  std::string text;
  for (const Item& item : g_store.items) text += item.key + "=" + item.value + "\n";
  const std::string tmp = file_path(".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int rc = write_all(fd, text);
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete text.
  if (!rc && ::fsync(fd) != 0) rc = errno;
  ::close(fd);
  if (rc) {
    ::unlink(tmp.c_str());
    return rc;
  }
  if (g_store.keep_unreadable) {
    // Whatever stood there is kept for the user rather than replaced.
    ::rename(file_path().c_str(), file_path(".old").c_str());
    g_store.keep_unreadable = false;
  }
  if (::rename(tmp.c_str(), file_path().c_str()) != 0) {
    // Taken before unlink, which may overwrite errno.
    rc = errno;
    ::unlink(tmp.c_str());
    return rc;
  }
  // Flushes the directory so that the rename itself survives a crash. A failure here is not
  // reported, as the new file is already in place.
  if (int dfd = ::open(g_store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Splits at the first "=", so "url=a=b" gives the key "url" and the value "a=b". A line without
// "=" is dropped and is gone from the file after the next save.
void add_line(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  Item item{trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1))};
  g_store.items.push_back(std::move(item));
}

// A "=" in a key would move the split point on the next load, and a line break would turn one item
// into two lines. Values may hold "=".
bool valid_key(const char* key) { return !std::strpbrk(key, "=\r\n"); }
bool valid_value(const char* value) { return !std::strpbrk(value, "\r\n"); }

}  // namespace

// Takes no lock, because em_settings_initialize calls it with the mutex held and a std::mutex must
// not be locked twice by one thread.
int em_settings_config_load(const char* file_name) {
  if (!file_name || !*file_name) return EM_SETTINGS_NO_PATH;
  int fd = ::open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is normal on a first start. Any other failure makes the next save move the
    // file aside first.
    if (errno != ENOENT) g_store.keep_unreadable = true;
    return 0;
  }
  // Lines are taken whole; a hand-edited line of any length is cut to the
  // item's limits without ever being held beyond one read piece plus its rest.
  std::string pending;
  char piece[511];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      g_store.keep_unreadable = true;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(piece, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view head = chunk.substr(0, nl);
      // The cap leaves room for the largest item, 255 + 1 + 255 = 511 characters, and blanks
      // around it. The rest of a longer line is skipped up to its newline.
      if (pending.size() < 1024) pending.append(head.substr(0, 1024 - pending.size()));
      if (nl == std::string_view::npos) break;
      add_line(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  return 0;
}

int em_settings_initialize() {
  std::lock_guard<std::mutex> hold(g_store.lock);
  if (g_store.open) return 0;
  g_store.items.clear();
  g_store.keep_unreadable = false;
  g_store.dir = em_get_system_path();
  while (g_store.dir.size() > 1 && g_store.dir.back() == '/') g_store.dir.pop_back();
  g_store.open = true;
  if (!g_store.dir.empty()) em_settings_config_load(file_path().c_str());
  return 0;
}

int em_settings_uninitialize() {
  std::lock_guard<std::mutex> hold(g_store.lock);
  if (!g_store.open) return 0;
  // An empty list is no failure at shutdown, so EM_SETTINGS_EMPTY is avoided here. The items are
  // dropped even when the save fails.
  int rc = g_store.items.empty() ? 0 : save_locked();
  g_store.items.clear();
  g_store.open = false;
  return rc;
}

int em_settings_config_save() {
  std::lock_guard<std::mutex> hold(g_store.lock);
  return save_locked();
}

int em_settings_get_str_item(const char* key, char* value) {
  if (!key) return EM_SETTINGS_NULL_KEY;
  if (!value) return EM_SETTINGS_NULL_VALUE;
  std::lock_guard<std::mutex> hold(g_store.lock);
  if (Item* item = find(key)) {
    std::memcpy(value, item->value.c_str(), item->value.size() + 1);
    return 0;
  }
  if (!valid_key(key)) return EM_SETTINGS_BAD_TEXT;
  // Ends the default at index 255 before it is scanned and copied, which is why the caller's
  // buffer needs 256 bytes even for a short default.
  value[EM_SETTINGS_MAX_TEXT] = '\0';
  if (!valid_value(value)) return EM_SETTINGS_BAD_TEXT;
  g_store.items.push_back(Item{trimmed(key), trimmed(value)});
  return save_locked();
}

int em_settings_set_str_item(const char* key, const char* value) {
  if (!key) return EM_SETTINGS_NULL_KEY;
  if (!value) return EM_SETTINGS_NULL_VALUE;
  // Checked before trimming, so "a\n" is refused although trimming would have removed the newline.
  if (!valid_key(key) || !valid_value(value)) return EM_SETTINGS_BAD_TEXT;
  std::string k = trimmed(key);
  std::string v = trimmed(value);
  std::lock_guard<std::mutex> hold(g_store.lock);
  if (Item* item = find(k.c_str())) {
    item->value = v;
  } else {
    g_store.items.push_back(Item{k, v});
  }
  // If the save fails its code is returned, but the new value stays in the list and goes out with
  // the next save that works.
  return save_locked();
}

int em_settings_get_int_item(const char* key, int32_t* value) {
  if (!value) return EM_SETTINGS_NULL_VALUE;
  // Sized for em_settings_get_str_item, which writes at index 255, not for the digits.
  char text[256];
  std::snprintf(text, sizeof text, "%d", *value);
  int rc = em_settings_get_str_item(key, text);
  if (rc == 0) *value = kx_atoi(text);
  return rc;
}

int em_settings_find_int_item(const char* key, int32_t* value) {
  if (!key) return EM_SETTINGS_NULL_KEY;
  if (!value) return EM_SETTINGS_NULL_VALUE;
  std::lock_guard<std::mutex> hold(g_store.lock);
  const Item* item = find(key);
  if (!item) return EM_SETTINGS_NOT_FOUND;
  *value = kx_atoi(item->value.c_str());
  return 0;
}

int em_settings_set_int_item(const char* key, int32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  return em_settings_set_str_item(key, text);
}

int em_settings_get_bool_item(const char* key, int32_t* value) {
  if (!value) return EM_SETTINGS_NULL_VALUE;
  // The default is reduced to 0 or 1 first, so a missing key given the default 7 is stored as "1".
  int32_t number = *value ? 1 : 0;
  int rc = em_settings_get_int_item(key, &number);
  if (rc == 0) *value = number ? 1 : 0;
  return rc;
}

int em_settings_set_bool_item(const char* key, int32_t value) { return em_settings_set_int_item(key, value ? 1 : 0); }

int em_settings_remove_item(const char* key) {
  if (!key) return EM_SETTINGS_NULL_KEY;
  const std::string k = trimmed(key);
  std::lock_guard<std::mutex> hold(g_store.lock);
  for (auto it = g_store.items.begin(); it != g_store.items.end(); ++it)
    if (it->key == k) {
      g_store.items.erase(it);
      return g_store.items.empty() ? 0 : save_locked();
    }
  return 0;
}
