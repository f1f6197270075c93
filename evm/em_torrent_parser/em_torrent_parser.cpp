/*
 * Turns a torrent file into its title, trackers, info hash and one record per file, with names
 * converted to a chosen encoding and cleaned for use in paths. em_tp_get_seed_info reads the file
 * twice: em_tp_pre_parser_seed finds the file count, encoding and title, and em_tp_parse_seed
 * relies on them while the bencode reader hands each file dictionary to em_tp_2_gui_dict_handler.
 * A tp_parse_state carries the running count, offset and total between entries and on to
 * em_tp_set_seed_info, which handles the other fields once the root is complete. Both passes
 * refuse to run unless em_init_tp_module was called first.
 */
#include "evm/em_torrent_parser/em_torrent_parser.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/common/codepage.h"
#include "runtime/common/errcode.h"

namespace {

std::atomic<bool> g_initialised{false};
// Stands in for mode 5 when a state is created; see effective_mode.
std::atomic<uint32_t> g_default_switch_mode{1};

// ---- text ----

using converter = int (*)(const char*, int, char*, int*);

// The encoding names come out in for a switch mode; mode 0 keeps the seed's.
uint32_t target_encoding(uint32_t mode, uint32_t seed_encoding) {
  // Modes 2 and 4 both give UTF-8. They differ in the source: 4 accepts only the ".utf-8" fields,
  // while 2 can fall back to the plain ones.
  switch (mode) {
    case 1: return EM_TP_GBK;
    case 2: return EM_TP_UTF8;
    case 3: return EM_TP_BIG5;
    case 4: return EM_TP_UTF8;
    default: return seed_encoding;
  }
}

bool double_byte(uint32_t encoding) { return encoding == EM_TP_GBK || encoding == EM_TP_BIG5; }

// Length of the longest prefix of at most `limit` bytes that ends on a
// character boundary of the encoding.
uint32_t whole_characters(const char* text, uint32_t length, uint32_t limit, uint32_t encoding) {
  if (length <= limit) return length;
  if (encoding == EM_TP_UTF8) {
    // text[n] is the first byte left out, so while it is a continuation byte the cut lies inside a
    // character. For "a" and a three-byte character with limit 3, n goes 3, 2, 1 and stops at the
    // lead byte, keeping just "a". The early return above guarantees that text[limit] exists.
    uint32_t n = limit;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return n;
  }
  // Double-byte text has to be walked from the start, since a trail byte can look like a lead
  // byte. Two double-byte characters with limit 3 stop at i = 2, because 2 + 2 would pass the
  // limit.
  uint32_t i = 0;
  while (i < limit) {
    const uint32_t w = uint8_t(text[i]) >= 0x81 ? 2 : 1;
    if (i + w > limit) break;
    i += w;
  }
  return i;
}

// Converts a name between encodings into buf (capacity bytes with its NUL).
// A name that does not fit is cut at a character boundary.
int em_tp_get_encoding_str(const std::string& text, uint32_t from, uint32_t to, char* buf, uint32_t capacity,
                           uint32_t* length) {
  if (capacity == 0) return EM_TP_FORMAT;
  // An empty name succeeds for any pair of encodings, even those without a converter below.
  if (from == to || text.empty()) {
    const uint32_t n = text.size() < capacity - 1 ? uint32_t(text.size()) : capacity - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    *length = n;
    return 0;
  }
  converter fn = nullptr;
  int failure = 0;
  // Each direction has its own error code, so the caller can tell which conversion failed. GBK and
  // Big5 have no direct converter between them, and those pairs return their code at once.
  if (from == EM_TP_GBK && to == EM_TP_UTF8) fn = kx_gbk_2_utf8, failure = EM_TP_GBK_2_UTF8;
  else if (from == EM_TP_UTF8 && to == EM_TP_GBK) fn = kx_utf8_2_gbk, failure = EM_TP_UTF8_2_GBK;
  else if (from == EM_TP_UTF8 && to == EM_TP_BIG5) fn = kx_utf8_2_big5, failure = EM_TP_UTF8_2_BIG5;
  else if (from == EM_TP_BIG5 && to == EM_TP_UTF8) fn = kx_big5_2_utf8, failure = EM_TP_BIG5_2_UTF8;
  else if (from == EM_TP_GBK && to == EM_TP_BIG5) return EM_TP_GBK_2_BIG5;
  else return EM_TP_BIG5_2_GBK;
  // The converters read up to a NUL.
  if (std::memchr(text.data(), 0, text.size()) || text.size() > 0x7FFFFFF) return failure;
  int need = 0;
  // The first call, without a buffer, only asks for the size; the second one converts.
  if (fn(text.c_str(), int(text.size()), nullptr, &need) != 0 || need <= 0) return failure;
  // The converters need room for a terminator beyond their output.
  std::vector<char> out(size_t(need) + 1);
  int size = need + 1;
  if (fn(text.c_str(), int(text.size()), out.data(), &size) != 0) return failure;
  // size went in as the room in out and is now taken as the length of the result. capacity - 1
  // leaves a byte for the NUL.
  const uint32_t n = whole_characters(out.data(), uint32_t(size), capacity - 1, to);
  std::memcpy(buf, out.data(), n);
  buf[n] = '\0';
  *length = n;
  return 0;
}

// Makes a name safe to join to a directory: separators, NUL and control
// bytes become "_" (trail bytes of double-byte characters are left alone),
// and an empty, "." or ".." name becomes "_".
void make_safe_name(char* text, uint32_t* length, uint32_t encoding) {
  // Works in place, one byte for one byte, so the length changes only when an empty or dot name is
  // replaced. The buffer needs at least 2 bytes, for "_" and its NUL.
  uint32_t n = *length;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = uint8_t(text[i]);
    if (double_byte(encoding) && c >= 0x81 && c <= 0xFE && i + 1 < n) {
      const uint8_t t = uint8_t(text[i + 1]);
      // A trail byte may have the value of a backslash (0x5C), and replacing it would break the
      // character, so a valid pair is stepped over whole. After 0x81 a "/" (0x2F) is below 0x40
      // and so no trail byte; the next round examines it and makes it "_".
      if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
        ++i;
        continue;
      }
    }
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) text[i] = '_';
  }
  if (n == 0 || (n == 1 && text[0] == '.') || (n == 2 && text[0] == '.' && text[1] == '.')) {
    text[0] = '_';
    n = 1;
  }
  text[n] = '\0';
  *length = n;
}

// ---- fields ----

int get_field(const bc_value* dict, const char* key, uint32_t kind, const bc_value** out, bool required) {
  // For a dict that is not a dictionary the lookup returns before it touches *out, so callers must
  // start with a null pointer. The result is then the same as for a missing key.
  em_bc_dict_get_value(dict, key, out);
  if (!*out) return required ? EM_TP_FORMAT : 0;
  // A field of the wrong kind is an error even when the field is optional; only its absence is
  // tolerated.
  return (*out)->kind == kind ? 0 : EM_TP_FORMAT;
}

// A name field by the switch mode: the UTF-8 variant first where the mode
// reads it, the plain one from the seed's encoding otherwise.
int convert_name(const bc_value* dict, const char* plain_key, const char* utf8_key, const tp_parse_state* s,
                 char* buf, uint32_t capacity, uint32_t* length) {
  const uint32_t to = target_encoding(s->switch_mode, s->encoding);
  const bc_value* utf8 = nullptr;
  const bc_value* plain = nullptr;
  if (s->switch_mode != 0) {
    if (int rc = get_field(dict, utf8_key, BC_STR, &utf8, false)) return rc;
    if (s->switch_mode == 4) {
      if (!utf8) return EM_TP_NO_UTF8;
      return em_tp_get_encoding_str(utf8->str, EM_TP_UTF8, EM_TP_UTF8, buf, capacity, length);
    }
    // A UTF-8 name that cannot be converted is not fatal here: the plain name is tried next, and
    // only then is it required to exist. When this conversion works, the plain field is not looked
    // at.
    if (utf8 && em_tp_get_encoding_str(utf8->str, EM_TP_UTF8, to, buf, capacity, length) == 0) return 0;
  }
  if (int rc = get_field(dict, plain_key, BC_STR, &plain, true)) return rc;
  return em_tp_get_encoding_str(plain->str, s->encoding, to, buf, capacity, length);
}

// The components of a path list: all but the last into dir (each followed by
// "/"), the last into name; every component made safe.
int convert_path_list(const bc_value* list, uint32_t from, uint32_t to, std::string* dir, char* name,
                      uint32_t* name_length) {
  if (list->list.empty()) return EM_TP_FORMAT;
  // The handler may call again with the same dir after a failed attempt, which can have left
  // components behind.
  dir->clear();
  const size_t last = list->list.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    const bc_value* part = list->list[i].get();
    if (part->kind != BC_STR) return EM_TP_FORMAT;
    if (i == last) {
      if (int rc = em_tp_get_encoding_str(part->str, from, to, name, EM_TP_TITLE_SIZE, name_length)) return rc;
      make_safe_name(name, name_length, to);
      break;
    }
    // Room left in the directory buffer, with one byte for "/" and one for
    // the terminator.
    if (dir->size() + 2 >= EM_TP_DIR_SIZE) return EM_TP_FORMAT;
    // The check above makes room at least 2, enough for "_" and a NUL. The component takes at most
    // room - 1 bytes, so with its "/" the directory ends at EM_TP_DIR_SIZE - 1 bytes or fewer,
    // leaving one for a terminator. The parts "a", "b", "c.txt" give dir "a/b/" and name "c.txt".
    const uint32_t room = EM_TP_DIR_SIZE - uint32_t(dir->size()) - 1;
    char component[EM_TP_DIR_SIZE];
    uint32_t n = 0;
    if (int rc = em_tp_get_encoding_str(part->str, from, to, component, room, &n)) return rc;
    make_safe_name(component, &n, to);
    dir->append(component, n);
    dir->push_back('/');
  }
  return 0;
}

// Allocated with malloc because free_record releases it with free. Returns null when memory runs
// out.
char* owned_copy(const char* text, uint32_t length) {
  char* p = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (!p) return nullptr;
  std::memcpy(p, text, length);
  p[length] = '\0';
  return p;
}

void free_record(tp_file_info* f) {
  std::free(f->name);
  std::free(f->path);
  // Cleared so that a second call on the same record only frees null, which does nothing.
  f->name = f->path = nullptr;
}

// One file dictionary of the info's "files" list, turned into the record of
// the next index.
int em_tp_2_gui_dict_handler(void* user_data, void* items, const bc_value* dict) {
  // Runs while the info dictionary is still being read, before em_tp_set_seed_info sees the root.
  // The title and encoding used here must therefore already be in the state, which is why
  // em_tp_get_seed_info copies them in from its first pass. Without records the entries are still
  // checked, counted and summed.
  auto* s = static_cast<tp_parse_state*>(user_data);
  auto* records = static_cast<tp_file_info*>(items);
  const uint32_t index = s->file_count;
  // The array was sized from the first pass; an entry beyond that count would be written past its
  // end.
  if (records && index >= s->expected_files) return EM_TP_FORMAT;

  const bc_value *length = nullptr, *path = nullptr, *path_utf8 = nullptr;
  if (int rc = get_field(dict, "length", BC_INT, &length, true)) return rc;
  if (int rc = get_field(dict, "path", BC_LIST, &path, true)) return rc;
  if (int rc = get_field(dict, "path.utf-8", BC_LIST, &path_utf8, false)) return rc;
  if (s->switch_mode == 4 && !path_utf8) return EM_TP_NO_UTF8;

  const uint32_t to = target_encoding(s->switch_mode, s->encoding);
  std::string dir;
  char name[EM_TP_TITLE_SIZE];
  uint32_t name_length = 0;
  // Any non-zero start value will do: it makes the plain path run when there is no UTF-8 attempt,
  // just as after one that failed.
  int rc = -1;
  if (s->switch_mode == 4) {
    rc = convert_path_list(path_utf8, EM_TP_UTF8, EM_TP_UTF8, &dir, name, &name_length);
  } else {
    if (s->switch_mode != 0 && path_utf8) rc = convert_path_list(path_utf8, EM_TP_UTF8, to, &dir, name, &name_length);
    if (rc != 0) rc = convert_path_list(path, s->encoding, to, &dir, name, &name_length);
  }
  if (rc) return rc;

  const uint64_t size = length->int_value;
  // Checked before adding, so neither sum can wrap. Files of 100 and 50 bytes get offsets 0 and
  // 100 and a total of 150.
  if (size > UINT64_MAX - s->running_offset || size > UINT64_MAX - s->total_size) return EM_TP_FORMAT;
  if (records) {
    std::string joined(s->title, s->title_length);
    joined += '/';
    joined += dir;
    tp_file_info& f = records[index];
    f.index = index;
    f.name = owned_copy(name, name_length);
    f.name_length = name_length;
    f.path = owned_copy(joined.data(), uint32_t(joined.size()));
    f.path_length = uint32_t(joined.size());
    f.offset = s->running_offset;
    f.size = size;
    // Whichever copy did succeed stays in the record, where the owner of the array frees it.
    if (!f.name || !f.path) return kx::OUT_OF_MEMORY;
  }
  s->running_offset += size;
  s->total_size += size;
  // Last, so that an entry which fails is not counted and the next index always equals the number
  // of finished entries.
  ++s->file_count;
  return 0;
}

// "encoding" names the seed's code page; without it "codepage" 950 is Big5.
int em_tp_set_encoding_mode(tp_parse_state* s, const bc_value* root) {
  const bc_value* encoding = nullptr;
  if (int rc = get_field(root, "encoding", BC_STR, &encoding, false)) return rc;
  if (encoding) {
    const std::string& e = encoding->str;
    if (e == "GBK") s->encoding = EM_TP_GBK;
    else if (e == "UTF-8" || e == "UTF8" || e == "utf-8" || e == "utf8") s->encoding = EM_TP_UTF8;
    else if (e == "Big5") s->encoding = EM_TP_BIG5;
    // Once "encoding" is present "codepage" is not consulted. The match is case-sensitive, and a
    // name not listed above leaves s->encoding as it was.
    return 0;
  }
  const bc_value* codepage = nullptr;
  if (int rc = get_field(root, "codepage", BC_INT, &codepage, false)) return rc;
  s->encoding = codepage && codepage->int_value == 950 ? EM_TP_BIG5 : EM_TP_GBK;
  return 0;
}

int em_tp_set_tracker_url(tp_parse_state* s, const bc_value* root) {
  const bc_value* announce = nullptr;
  if (int rc = get_field(root, "announce", BC_STR, &announce, false)) return rc;
  std::string announce_text;
  if (announce) {
    // c_str() ends the text at the first NUL, here and for the tier URLs below.
    announce_text = announce->str.c_str();
    size_t start = 0;
    while (start <= announce_text.size()) {
      size_t end = announce_text.find(';', start);
      if (end == std::string::npos) end = announce_text.size();
      // Empty pieces are dropped: "a;;b" yields "a" and "b". After the last piece start becomes
      // size + 1, which ends the loop.
      if (end > start) s->trackers.push_back(announce_text.substr(start, end - start));
      start = end + 1;
    }
  }
  const bc_value* tiers = nullptr;
  em_bc_dict_get_value(root, "announce-list", &tiers);
  // Unlike the fields read with get_field, a malformed list, tier or URL is passed over without
  // failing the seed.
  if (!tiers || tiers->kind != BC_LIST) return 0;
  for (const auto& tier : tiers->list) {
    if (tier->kind != BC_LIST) continue;
    for (const auto& url : tier->list) {
      if (url->kind != BC_STR) continue;
      const std::string text = url->str.c_str();
      // Compared with the whole announce string, not with its pieces; repeats among the tiers
      // themselves are kept.
      if (text != announce_text) s->trackers.push_back(text);
    }
  }
  return 0;
}

int em_tp_set_seed_title_name(tp_parse_state* s, const bc_value* info) {
  uint32_t n = 0;
  if (int rc = convert_name(info, "name", "name.utf-8", s, s->title, EM_TP_TITLE_SIZE, &n)) return rc;
  make_safe_name(s->title, &n, target_encoding(s->switch_mode, s->encoding));
  s->title_length = n;
  return 0;
}

int em_tp_set_seed_info(tp_parse_state* s, const bc_value* root, bc_parser* reader) {
  const bc_value* info = nullptr;
  if (int rc = get_field(root, "info", BC_DICT, &info, true)) return rc;
  // Must precede the title, whose conversion starts from s->encoding.
  if (int rc = em_tp_set_encoding_mode(s, root)) return rc;
  if (int rc = em_tp_set_tracker_url(s, root)) return rc;
  if (int rc = em_tp_set_seed_title_name(s, info)) return rc;
  // The root has been read to its end by now, so the hash has seen the whole info value.
  if (reader->sha1) em_bc_parser_get_info_hash(reader, s->info_hash);
  const bc_value *piece_length = nullptr, *pieces = nullptr, *length = nullptr, *files = nullptr;
  if (int rc = get_field(info, "piece length", BC_INT, &piece_length, true)) return rc;
  s->piece_length = uint32_t(piece_length->int_value);
  // Holds even when the hashes were skipped: the reader still yields a string value for "pieces",
  // only with no content.
  if (int rc = get_field(info, "pieces", BC_STR, &pieces, true)) return rc;
  if (s->keep_piece_hashes) s->piece_hashes = pieces->str;
  if (int rc = get_field(info, "length", BC_INT, &length, false)) return rc;
  em_bc_dict_get_value(info, "files", &files);
  if (length) {
    // One seed cannot be both a single file and a list of files.
    if (files || s->file_count != 0) return EM_TP_FORMAT;
    tp_file_info f{};
    f.index = 0;
    f.name = owned_copy(s->title, s->title_length);
    f.name_length = s->title_length;
    f.path = owned_copy("", 0);
    f.offset = 0;
    f.size = length->int_value;
    if (!f.name || !f.path) {
      free_record(&f);
      return kx::OUT_OF_MEMORY;
    }
    // The map takes over both strings, and em_tp_destroy frees them. A file list puts nothing
    // here, since its records go straight into the caller's array.
    s->file_map[0] = f;
    s->total_size = length->int_value;
    s->file_count = 1;
    s->multi_file = 0;
  }
  return 0;
}

// A reader over the file with its own window.
struct reader_guard {
  std::vector<char> window = std::vector<char>(EM_TP_WINDOW);
  bc_parser* reader = nullptr;
  ~reader_guard() { em_bc_parser_destory(reader); }
  int open(const char* path) {
    if (int rc = em_bc_parser_create(window.data(), EM_TP_WINDOW, 0, &reader)) return rc;
    return em_bc_parser_init_file_para(reader, path);
  }
};

uint32_t effective_mode(uint32_t mode) {
  if (mode == 5) mode = g_default_switch_mode.load();
  // The default may itself have been set to 5, which then means 1.
  return mode == 5 ? 1 : mode;
}

}  // namespace

int em_init_tp_module() {
  // A repeated init therefore undoes an earlier em_tp_set_default_switch_mode.
  g_default_switch_mode = 1;
  g_initialised = true;
  return 0;
}

int em_uninit_tp_module() {
  g_initialised = false;
  return 0;
}

int em_tp_set_default_switch_mode(uint32_t mode) {
  if (mode > 5) return EM_TP_BAD_MODE;
  g_default_switch_mode = mode;
  return 0;
}

int em_tp_create(tp_parse_state** out, uint32_t switch_mode, const void* /*wanted_files: always all*/) {
  if (!out) return kx::INVALID_ARGUMENT;
  *out = nullptr;
  if (switch_mode > 5) return EM_TP_BAD_MODE;
  auto* s = new (std::nothrow) tp_parse_state{};
  if (!s) return kx::OUT_OF_MEMORY;
  // Resolved once here, so a later change of the default does not affect this state.
  s->switch_mode = effective_mode(switch_mode);
  s->keep_piece_hashes = 1;
  // Assumed until em_tp_set_seed_info finds a "length" in the info.
  s->multi_file = 1;
  *out = s;
  return 0;
}

int em_tp_destroy(tp_parse_state* s) {
  if (!s) return 0;
  // Covers only the records in the map; those written to an items array belong to whoever supplied
  // it.
  for (auto& [index, f] : s->file_map) free_record(&f);
  delete s;
  return 0;
}

int em_tp_pre_parser_seed(const char* path, uint32_t switch_mode, uint32_t* encoding, uint32_t* file_count,
                          char* title, uint32_t* title_length) {
  if (!g_initialised) return EM_TP_NOT_INIT;
  if (!encoding || !file_count || !title || !title_length) return kx::INVALID_ARGUMENT;
  if (switch_mode > 5) return EM_TP_BAD_MODE;
  reader_guard g;
  if (int rc = g.open(path)) return rc;
  // Makes the reader count and drop file entries although no handler is set, so memory does not
  // grow with the file list.
  em_bc_parser_set_pre_parser(g.reader, 1);
  em_bc_parser_piece_hash_set(g.reader, 0);
  bc_value_ptr root;
  if (int rc = em_bc_parser_str(g.reader, &root)) return rc;
  if (root->kind != BC_DICT) return EM_TP_FORMAT;
  *file_count = g.reader->info_has_length ? 1 : g.reader->length_count;
  // Nothing of a title until one is found.
  const uint32_t title_room = *title_length;
  *encoding = EM_TP_GBK;
  if (title_room > 0) title[0] = '\0';
  *title_length = 0;
  const bc_value* info = nullptr;
  em_bc_dict_get_value(root.get(), "info", &info);
  // A root without an info dictionary still succeeds here with an empty title; the full parse is
  // what requires one.
  if (!info || info->kind != BC_DICT) return 0;
  tp_parse_state* s = nullptr;
  if (int rc = em_tp_create(&s, switch_mode, nullptr)) return rc;
  int rc = em_tp_set_encoding_mode(s, root.get());
  if (rc == 0) rc = em_tp_set_seed_title_name(s, info);
  // The NUL needs a place too: a title of 5 bytes takes a room of 6.
  if (rc == 0 && s->title_length + 1 > title_room) rc = kx::BUFFER_TOO_SMALL;
  if (rc == 0) {
    std::memcpy(title, s->title, s->title_length + 1);
    *title_length = s->title_length;
    *encoding = s->encoding;
  }
  em_tp_destroy(s);
  return rc;
}

// Before calling with items, the caller fills in title, encoding and expected_files, and items
// must have room for expected_files records.
int em_tp_parse_seed(tp_parse_state* s, const char* path, tp_file_info* items) {
  if (!g_initialised) return EM_TP_NOT_INIT;
  if (!s) return kx::INVALID_ARGUMENT;
  reader_guard g;
  if (int rc = g.open(path)) return rc;
  // The hash, the handler and the piece switch all act during em_bc_parser_str, so they are set
  // before it.
  em_bc_parser_init_sha1_para(g.reader);
  em_bc_parser_set_file_dict_handler(g.reader, em_tp_2_gui_dict_handler, s, items);
  em_bc_parser_piece_hash_set(g.reader, s->keep_piece_hashes);
  s->torrent_size = g.reader->file_size;
  bc_value_ptr root;
  if (int rc = em_bc_parser_str(g.reader, &root)) return rc;
  if (root->kind != BC_DICT) return EM_TP_FORMAT;
  return em_tp_set_seed_info(s, root.get(), g.reader);
}

int em_tp_release_seed_info(tp_seed_info* info) {
  if (!info) return 0;
  if (info->files) {
    // Works on a half-filled result as well: the array comes zeroed from calloc, so records not
    // reached hold null pointers.
    for (uint32_t i = 0; i < info->file_count; ++i) free_record(&info->files[i]);
    std::free(info->files);
  }
  std::free(info);
  return 0;
}

int em_tp_get_seed_info(const char* path, uint32_t switch_mode, tp_seed_info** out) {
  if (!out) return kx::INVALID_ARGUMENT;
  *out = nullptr;
  if (!path || !*path) return EM_TP_NOT_EXIST;
  uint32_t encoding = 0, count = 0;
  char title[256];
  uint32_t title_length = sizeof title;
  if (int rc = em_tp_pre_parser_seed(path, switch_mode, &encoding, &count, title, &title_length)) return rc;

  auto* info = static_cast<tp_seed_info*>(std::calloc(1, sizeof(tp_seed_info)));
  if (!info) return kx::OUT_OF_MEMORY;
  info->file_count = count;
  // One record is allocated even for a count of 0, so that a null pointer here can only mean lack
  // of memory.
  info->files = static_cast<tp_file_info*>(std::calloc(count ? count : 1, sizeof(tp_file_info)));
  tp_parse_state* s = nullptr;
  int rc = info->files ? em_tp_create(&s, switch_mode, nullptr) : kx::OUT_OF_MEMORY;
  if (rc == 0) {
    // The extra byte is the NUL that the first pass put after the title.
    std::memcpy(s->title, title, title_length + 1);
    s->title_length = title_length;
    s->encoding = encoding;
    s->keep_piece_hashes = 0;
    s->expected_files = count;
    rc = em_tp_parse_seed(s, path, info->files);
  }
  // Both passes read the same bytes; a file that changed between them is not
  // a seed to trust.
  if (rc == 0 && s->multi_file && s->file_count != count) rc = EM_TP_FORMAT;
  if (rc == 0) {
    std::memcpy(info->title, s->title, s->title_length + 1);
    info->title_length = s->title_length;
    info->total_size = s->total_size;
    info->encoding = s->encoding;
    std::memcpy(info->info_hash, s->info_hash, 20);
    // Only a single file leaves a record in the map. Its strings are freed by em_tp_destroy below,
    // so the result gets copies in place of the borrowed pointers; otherwise both owners would
    // free them.
    if (count == 1 && s->file_map.size() == 1) {
      const tp_file_info& f = s->file_map.begin()->second;
      info->files[0] = f;
      info->files[0].name = owned_copy(f.name, f.name_length);
      info->files[0].path = owned_copy(f.path, f.path_length);
    }
    // No record is ever handed out with a missing name or path.
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
      tp_file_info& f = info->files[i];
      if (!f.name) f.name = owned_copy("", 0), f.name_length = 0;
      if (!f.path) f.path = owned_copy("", 0), f.path_length = 0;
      if (!f.name || !f.path) rc = kx::OUT_OF_MEMORY;
    }
  }
  // s is still null if the files array or the state could not be allocated, and destroying null
  // does nothing.
  em_tp_destroy(s);
  if (rc) {
    em_tp_release_seed_info(info);
    return rc;
  }
  *out = info;
  return 0;
}
