/*
 * Reads bencode recursively from a file through one fixed window, and can write a parsed value
 * back into a buffer. read_value looks at the first byte without taking it and hands over to the
 * reader for that kind, which takes its bytes through consume, so the file position and the
 * running hash advance together. The marks for hashing, skipping and the "files" list live in
 * bc_parser, and read_dict sets them just around the value they concern. A caller creates a
 * parser, opens the file, sets the hash and switches, reads the root, and only then asks for the
 * digest.
 */
#include "evm/em_torrent_parser/em_bencode.h"

#include <cstring>
#include <new>

#include "runtime/common/errcode.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"

namespace {

constexpr uint32_t kLookahead = 15;

uint32_t unread(const bc_parser* r) { return r->filled - r->cursor; }

// Moves the unread bytes to the front and loads as many as fit behind them.
int refill(bc_parser* r, uint32_t want) {
  // Zero is also the result at the end of the file, so it does not promise want bytes; callers
  // look at unread themselves.
  if (unread(r) >= want || r->fd < 0 || r->load_position >= r->file_size) return 0;
  if (r->load_position < r->consume_position || unread(r) > r->capacity) return EM_TP_FORMAT;
  const uint32_t keep = unread(r);
  // Old and new place may overlap, hence memmove. With 5 unread bytes at cursor 11 of a 16-byte
  // window, they move to 0..4 and up to 11 new bytes go behind them. Pointers taken into the
  // window before this no longer point at the same bytes.
  std::memmove(r->window, r->window + r->cursor, keep);
  r->cursor = 0;
  r->filled = keep;
  const uint64_t left = r->file_size - r->load_position;
  const uint32_t room = r->capacity - keep;
  const uint32_t ask = left < room ? uint32_t(left) : room;
  uint32_t got = 0;
  if (kx_pread(r->fd, r->window + keep, ask, r->load_position, &got) != 0 || got != ask) return EM_TP_READ;
  r->filled += got;
  r->load_position += got;
  return 0;
}

// Takes n unread bytes, feeding them to the info hash while inside "info".
const char* consume(bc_parser* r, uint32_t n) {
  const char* p = r->window + r->cursor;
  // Hashing here and not in refill keeps bytes that were only loaded ahead out of the digest,
  // while strings read without being stored still count.
  if (r->in_info && r->sha1) sha1_update(r->sha1.get(), p, n);
  r->cursor += n;
  r->consume_position += n;
  return p;
}

const char* find_in_unread(const bc_parser* r, char c) {
  return static_cast<const char*>(std::memchr(r->window + r->cursor, c, unread(r)));
}

// Decimal digits only, and no wrap: 1624 otherwise.
int to_u64(const char* text, int length, uint64_t* out) {
  if (length <= 0 || length > 20) return kx::INVALID_ARGUMENT;
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return kx::INVALID_ARGUMENT;
    const uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d without computing it. With v = 1844674407370955161, d = 5 gives exactly
    // UINT64_MAX and passes; for d = 6 the bound drops to 1844674407370955160 and the number is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return kx::INVALID_ARGUMENT;
    v = v * 10 + d;
  }
  *out = v;
  return 0;
}

int read_value(bc_parser* r, bc_value_ptr* out);

int read_int(bc_parser* r, bc_value* v) {
  const char* e = find_in_unread(r, 'e');
  if (!e) return EM_TP_FORMAT;
  const char* start = r->window + r->cursor;
  // For "i42e" n is 4 and the digits take n - 2 = 2 bytes. "ie" leaves a length of 0 and "i-3e" a
  // sign, both of which to_u64 refuses.
  const uint32_t n = uint32_t(e - start) + 1;
  if (int rc = to_u64(start + 1, int(n) - 2, &v->int_value)) return rc;
  consume(r, n);
  v->encoded_length = n;
  return 0;
}

int read_str(bc_parser* r, bc_value* v) {
  const char* colon = find_in_unread(r, ':');
  if (!colon) return EM_TP_FORMAT;
  const char* start = r->window + r->cursor;
  const uint32_t digits = uint32_t(colon - start);
  uint64_t length = 0;
  if (int rc = to_u64(start, int(digits), &length)) return rc;
  consume(r, digits + 1);
  // Checked against what the file still holds before anything is allocated.
  if (length >= (uint64_t(1) << 32) || length > r->file_size - r->consume_position) return EM_TP_FORMAT;
  v->skipped = r->skip_content != 0;
  if (!v->skipped) v->str.reserve(size_t(length));
  uint64_t left = length;
  while (left > 0) {
    // A string longer than the window arrives in chunks, each refill starting from an empty
    // window. If nothing comes the file has ended, and without the second check the loop would
    // spin on chunks of 0 bytes.
    if (unread(r) == 0) {
      if (int rc = refill(r, r->capacity)) return rc;
      if (unread(r) == 0) return EM_TP_FORMAT;
    }
    const uint32_t chunk = left < unread(r) ? uint32_t(left) : unread(r);
    const char* p = consume(r, chunk);
    if (!v->skipped) v->str.append(p, chunk);
    left -= chunk;
  }
  // For "4:spam" this is 1 digit, the colon and 4 bytes: 6.
  v->encoded_length = digits + 1 + length;
  return 0;
}

// Before an end marker: refill, and an open container at the end of the file
// is malformed.
int at_end_marker(bc_parser* r, bool* end) {
  if (int rc = refill(r, kLookahead)) return rc;
  if (unread(r) == 0) return EM_TP_FORMAT;
  *end = r->window[r->cursor] == 'e';
  return 0;
}

int read_list(bc_parser* r, bc_value* v) {
  const uint64_t begin = r->consume_position;
  consume(r, 1);
  // read_value has already counted this list in depth. With the root at 1 and info at 2, the
  // "files" list is at 3; a path list inside a file entry is at 5 and does not match.
  const bool files_list = r->depth == r->files_list_depth;
  for (;;) {
    bool end = false;
    if (int rc = at_end_marker(r, &end)) return rc;
    if (end) break;
    bc_value_ptr element;
    if (int rc = read_value(r, &element)) return rc;
    // An entry without a "length" key is not treated as a file and stays in the list.
    if (files_list && element->kind == BC_DICT && element->has_length && (r->handler || r->first_pass)) {
      // A file entry: counted, handed over and dropped.
      ++r->length_count;
      if (r->handler) {
        // The entry is freed at the end of this round, so the handler has to copy whatever it
        // keeps.
        if (int rc = r->handler(r->user_data, r->items, element.get())) return rc;
      }
      continue;
    }
    v->list.push_back(std::move(element));
  }
  consume(r, 1);
  v->encoded_length = r->consume_position - begin;
  return 0;
}

int read_dict(bc_parser* r, bc_value* v) {
  const uint64_t begin = r->consume_position;
  consume(r, 1);
  const bool root = r->depth == 1;
  const bool info_dict = r->depth == 2 && r->in_info;
  for (;;) {
    bool end = false;
    if (int rc = at_end_marker(r, &end)) return rc;
    if (end) break;
    bc_value_ptr key;
    if (int rc = read_value(r, &key)) return rc;
    if (key->kind != BC_STR) return EM_TP_FORMAT;
    const std::string& k = key->str;
    // Only the root's "info" is the hashed one.
    const bool is_info = root && k == "info" && !r->info_seen;
    const bool is_pieces = k == "pieces" && !r->keep_piece_hashes;
    const bool is_files = info_dict && k == "files";
    const uint32_t saved_in_info = r->in_info, saved_skip = r->skip_content;
    const int saved_files = r->files_list_depth;
    // Set after the key was consumed and before the value is, so the digest runs from the value's
    // "d" to its closing "e" and leaves out the key.
    if (is_info) r->in_info = r->info_seen = 1;
    if (is_pieces) r->skip_content = 1;
    if (is_files) r->files_list_depth = r->depth + 1;
    bc_value_ptr value;
    const int rc = read_value(r, &value);
    // Restored before rc is examined and before the next key is read, or the keys after "info"
    // would be hashed too. Saved values are put back instead of zeros because a nested dictionary
    // must leave the marks of the enclosing one in force.
    r->in_info = saved_in_info;
    r->skip_content = saved_skip;
    r->files_list_depth = saved_files;
    if (rc) return rc;
    if (k == "length") {
      // Records only that the key occurred, whatever the kind of its value, so users of the flag
      // still have to check the type.
      v->has_length = 1;
      if (info_dict) r->info_has_length = 1;
    }
    v->dict.try_emplace(k, std::move(value));  // the first of duplicates stays
  }
  consume(r, 1);
  v->encoded_length = r->consume_position - begin;
  return 0;
}

int read_value(bc_parser* r, bc_value_ptr* out) {
  if (int rc = refill(r, kLookahead)) return rc;
  if (unread(r) == 0) return EM_TP_FORMAT;
  const char c = r->window[r->cursor];
  auto v = std::make_unique<bc_value>();
  int rc;
  if (c == 'i') {
    v->kind = BC_INT;
    rc = read_int(r, v.get());
  } else if (c >= '0' && c <= '9') {
    v->kind = BC_STR;
    rc = read_str(r, v.get());
  } else if (c == 'l' || c == 'd') {
    // With 64 containers open, a 65th is refused. This bounds the recursion here and, for values
    // that came from this reader, in bc_writer as well.
    if (r->depth >= EM_BC_MAX_DEPTH) return EM_TP_FORMAT;
    ++r->depth;
    v->kind = c == 'l' ? BC_LIST : BC_DICT;
    rc = c == 'l' ? read_list(r, v.get()) : read_dict(r, v.get());
    // Runs on failure too, since rc is not examined until after the branch.
    --r->depth;
  } else {
    return EM_TP_FORMAT;
  }
  if (rc) return rc;
  *out = std::move(v);
  return 0;
}

}  // namespace

// The window stays the caller's: it must outlive the parser and is not freed with it.
int em_bc_parser_create(char* window, uint32_t capacity, uint64_t load_position, bc_parser** out) {
  if (!out) return kx::INVALID_ARGUMENT;
  *out = nullptr;
  if (!window || capacity < EM_BC_MIN_WINDOW) return EM_TP_NOT_INIT;
  auto* r = new (std::nothrow) bc_parser;
  if (!r) return kx::OUT_OF_MEMORY;
  r->window = window;
  r->capacity = capacity;
  r->load_position = load_position;
  *out = r;
  return 0;
}

int em_bc_parser_init_file_para(bc_parser* r, const char* path) {
  if (!r) return kx::INVALID_ARGUMENT;
  if (!path || !*path || !kx_file_exist(path)) return EM_TP_NOT_EXIST;
  int fd = -1;
  if (int rc = kx_open_ex(path, KX_OPEN_READ, &fd)) return kx::pass_up(rc);
  // Stored at once, so that em_bc_parser_destory closes the file even when a check below fails.
  r->fd = fd;
  uint64_t size = 0;
  if (int rc = kx_filesize(fd, &size)) return kx::pass_up(rc);
  r->file_size = size;
  if (size == 0) return EM_TP_FORMAT;
  if (size >= (uint64_t(1) << 32)) return EM_TP_TOO_LARGE;
  return 0;
}

// Has to come before the root is read, because consume hashes bytes only as they pass.
int em_bc_parser_init_sha1_para(bc_parser* r) {
  if (!r) return kx::INVALID_ARGUMENT;
  r->sha1 = std::make_unique<sha1_ctx>();
  sha1_initialize(r->sha1.get());
  r->info_hash_flag = 1;
  r->in_info = 0;
  return 0;
}

void em_bc_parser_set_pre_parser(bc_parser* r, uint32_t flag) { r->first_pass = flag; }
void em_bc_parser_piece_hash_set(bc_parser* r, uint32_t keep) { r->keep_piece_hashes = keep; }
void em_bc_parser_set_file_dict_handler(bc_parser* r, bc_file_dict_handler handler, void* user_data,
                                        void* items) {
  r->handler = handler;
  r->user_data = user_data;
  r->items = items;
}

int em_bc_parser_str(bc_parser* r, bc_value_ptr* out) {
  if (!r || !out) return kx::INVALID_ARGUMENT;
  out->reset();
  return read_value(r, out);
}

int em_bc_parser_get_info_hash(bc_parser* r, uint8_t hash[20]) {
  if (!r || !r->sha1) return kx::INVALID_ARGUMENT;
  // The digest covers the whole info value only once em_bc_parser_str has returned the root; if no
  // root "info" was met, no bytes went into it.
  sha1_finish(r->sha1.get(), hash);
  return 0;
}

int em_bc_dict_get_value(const bc_value* dict, const char* key, const bc_value** out) {
  if (!dict || !key || !out || dict->kind != BC_DICT) return kx::INVALID_ARGUMENT;
  *out = nullptr;
  const auto it = dict->dict.find(key);
  // The map compares only up to a NUL, so looking up "info" also finds a stored key "info\0x". Its
  // size of 6 against 4 turns that into a miss. A value that is returned stays owned by the
  // dictionary.
  if (it != dict->dict.end() && it->first.size() == std::strlen(key)) *out = it->second.get();
  return 0;
}

int em_bc_parser_destory(bc_parser* r) {
  if (!r) return 0;
  if (r->fd >= 0) kx_close_ex(r->fd);
  delete r;
  return 0;
}

namespace {

// The first error sticks: later puts do nothing, so value can recurse without checking after each
// step.
struct bc_writer {
  char* buffer;
  uint64_t size;
  uint64_t at = 0;
  int rc = 0;
  void put(const char* p, uint64_t n) {
    if (rc) return;
    // at never exceeds size, so the subtraction cannot wrap, as at + n could.
    if (n > size - at) {
      rc = kx::BUFFER_TOO_SMALL;
      return;
    }
    std::memcpy(buffer + at, p, size_t(n));
    at += n;
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void string(const std::string& s) {
    put(std::to_string(s.size()) + ":");
    put(s);
  }
  void value(const bc_value* v) {
    switch (v->kind) {
      case BC_INT:
        put("i" + std::to_string(v->int_value) + "e");
        break;
      case BC_STR:
        // The content is gone, and writing the empty str would yield a valid but different value.
        if (v->skipped) {
          rc = rc ? rc : kx::INVALID_ARGUMENT;
          return;
        }
        string(v->str);
        break;
      case BC_LIST:
        put("l", 1);
        for (const auto& e : v->list) value(e.get());
        put("e", 1);
        break;
      default:
        put("d", 1);
        for (const auto& [k, e] : v->dict) {
          string(k);
          value(e.get());
        }
        put("e", 1);
        break;
    }
  }
};

}  // namespace

int em_bc_value_write(const bc_value* value, char* buffer, uint64_t size, uint64_t* written) {
  if (!value || !buffer || !written) return kx::INVALID_ARGUMENT;
  bc_writer w{buffer, size};
  w.value(value);
  // On failure the buffer may hold a partial value and *written is left alone.
  if (w.rc) return w.rc;
  *written = w.at;
  return 0;
}
