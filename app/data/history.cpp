/*
 * Stores watch positions in tree files under the temporary path, each record a child node of fixed
 * size. On-demand records go to one file per movie, with child 0 as a summary of the last write
 * and child n + 1 for episode n, and are then copied into a shared recent list kept oldest first.
 * Local and Wi-Fi records have one file each, searched from the start by movie and episode or by
 * path. Lookups check that the file exists and answer an absent one with 0 and a blank record. The
 * history object itself is only checked for null.
 */
#include "app/data/history.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/data/record_bytes.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "toolkit/ios_interface/paths.h"

using app_records::Reader;
using app_records::Tree;
using app_records::Writer;

namespace {

// The three fixed files, made from the temporary path as it stands (tests
// move it between runs).
char g_vod_path[256];
char g_local_path[256];
char g_wifi_path[256];

// Must run before any use of the three paths: it fills them again on each call and leaves them
// alone when there is no temporary path. The names are joined without a separator, so the
// temporary path has to end in a slash.
bool fixed_paths() {
  const char* tmp = get_temporary_path();
  if (!tmp) return false;
  std::snprintf(g_vod_path, sizeof g_vod_path, "%shistory_vod_play.dat", tmp);
  std::snprintf(g_local_path, sizeof g_local_path, "%shistory_local_play.dat", tmp);
  std::snprintf(g_wifi_path, sizeof g_wifi_path, "%shistory_wifi_play.dat", tmp);
  return true;
}

// For movie 42 this gives movie/42/ under the temporary path as the directory and
// movie/42/history.dat as the file.
bool movie_path(uint32_t movie_id, std::string* path, std::string* dir) {
  const char* tmp = get_temporary_path();
  if (!tmp) return false;
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%smovie/%u/", tmp, movie_id);
  *dir = buffer;
  *path = *dir + "history.dat";
  return true;
}

// The first seven fields (28 bytes).
void encode_fields(const history_vod_record& r, Writer& w) {
  // The order of these writes is the stored layout, so decode_fields must change along with it.
  w.u32(r.movie_id);
  // An index of -1 is stored as 0xFFFFFFFF and comes back as -1 through the cast in decode_fields.
  w.u32(static_cast<uint32_t>(r.episode_index));
  w.u32(r.part_index);
  w.u32(r.position);
  w.u32(r.state);
  w.u32(r.display_level);
  w.u32(r.skip_opening);
}

void decode_fields(Reader& rd, history_vod_record* r) {
  r->movie_id = rd.u32();
  r->episode_index = static_cast<int32_t>(rd.u32());
  r->part_index = rd.u32();
  r->position = rd.u32();
  r->state = rd.u32();
  r->display_level = rd.u32();
  r->skip_opening = rd.u32();
}

void encode_vod(const history_vod_record& r, uint8_t* out) {
  Writer w{out};
  encode_fields(r, w);
  w.text(r.title, HISTORY_TITLE_SIZE);
}

void decode_vod(const uint8_t* in, history_vod_record* r) {
  Reader rd{in};
  decode_fields(rd, r);
  rd.text(r->title, HISTORY_TITLE_SIZE);
}

// Cuts after the last whole UTF-8 character within max bytes.
void cut_title(const char* in, char* out) {
  size_t n = strnlen(in, HISTORY_TITLE_SIZE);
  // True only when no terminator lies within the field, so a title of exactly HISTORY_TITLE_SIZE -
  // 1 bytes is kept whole. If a three-byte character begins at HISTORY_TITLE_SIZE - 2, in[n] is
  // its second byte, so n steps back by one to its first and the whole character is left out.
  if (n > HISTORY_TITLE_SIZE - 1) {
    n = HISTORY_TITLE_SIZE - 1;
    while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) --n;
  }
  // Clearing the whole field supplies the terminator and keeps stale bytes out of the stored
  // record. It also means that in and out must not overlap.
  std::memset(out, 0, HISTORY_TITLE_SIZE);
  std::memcpy(out, in, n);
}

// Gives up silently on the first failure. The list holds movies, not episodes: a second episode of
// a movie replaces the first one's entry and moves the movie to the end as the newest.
void update_recent(const history_vod_record& record) {
  if (!fixed_paths()) return;
  Tree tree;
  if (tree.open(g_vod_path) != 0) return;
  std::vector<uint32_t> children;
  if (tree.children(&children) != 0) return;
  uint8_t bytes[HISTORY_VOD_RECORD_BYTES];
  // The whole list is checked before anything changes.
  std::vector<uint32_t> movies;
  for (uint32_t node : children) {
    if (tree.data(node, bytes, sizeof bytes) != 0) return;
    history_vod_record r{};
    decode_vod(bytes, &r);
    movies.push_back(r.movie_id);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (movies[i] != record.movie_id) continue;
    if (evm_delete_node(tree.id(), children[i]) != 0) return;
    // Keeps the vector in step with the tree, since the trimming below counts it.
    children.erase(children.begin() + static_cast<ptrdiff_t>(i));
    break;
  }
  size_t oldest = 0;
  // Makes room for one more: with HISTORY_RECENT_MAX entries the oldest goes, but none does if the
  // movie's own entry has just been taken out of such a list.
  while (children.size() - oldest >= HISTORY_RECENT_MAX) {
    if (evm_delete_node(tree.id(), children[oldest]) != 0) return;
    ++oldest;
  }
  encode_vod(record, bytes);
  tree.append(bytes, sizeof bytes);
}

// The 64-bit parameter takes signed and unsigned indexes without changing them, so -1 from an
// on-demand record stays below 0 and is refused.
bool key_ok(uint32_t movie_id, int64_t episode) {
  return movie_id != 0 && episode >= 0 && episode <= HISTORY_MAX_EPISODE;
}

// Keyed records of one fixed file: walks the children, -1 on a wrong size.
template <class Match>
int find_keyed(Tree& tree, uint32_t size, Match&& match, uint32_t* found, uint8_t* bytes) {
  // On a match, bytes still holds that record, which the get functions decode without reading
  // again. Without one, found is 0 and bytes holds whatever was read last, so callers must test
  // found as well as the return code.
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  *found = 0;
  for (uint32_t node : children) {
    if (int rc = tree.data(node, bytes, size)) return rc;
    if (match(bytes)) {
      *found = node;
      return 0;
    }
  }
  return 0;
}

void encode_local(const history_local_record& r, uint8_t* out) {
  Writer w{out};
  w.u32(r.movie_id);
  w.u32(r.episode_index);
  w.u32(r.part_index);
  w.u32(r.position);
  w.u32(r.state);
}

void decode_local(const uint8_t* in, history_local_record* r) {
  Reader rd{in};
  r->movie_id = rd.u32();
  r->episode_index = rd.u32();
  r->part_index = rd.u32();
  r->position = rd.u32();
  r->state = rd.u32();
}

bool local_matches(const uint8_t* bytes, uint32_t movie_id, uint32_t episode) {
  history_local_record r{};
  decode_local(bytes, &r);
  return r.movie_id == movie_id && r.episode_index == episode;
}

void encode_wifi(const history_wifi_record& r, uint8_t* out) {
  Writer w{out};
  w.text(r.path, HISTORY_WIFI_PATH_SIZE);
  w.u32(r.position);
  w.u32(r.state);
}

void decode_wifi(const uint8_t* in, history_wifi_record* r) {
  Reader rd{in};
  rd.text(r->path, HISTORY_WIFI_PATH_SIZE);
  r->position = rd.u32();
  r->state = rd.u32();
}

bool wifi_matches(const uint8_t* bytes, const char* path) {
  // Works on the stored bytes because encode_wifi writes the path first; moving it within the
  // record would break this.
  return strncmp(reinterpret_cast<const char*>(bytes), path, HISTORY_WIFI_PATH_SIZE) == 0;
}

bool path_ok(const char* path) { return path && path[0] && strnlen(path, HISTORY_WIFI_PATH_SIZE) < HISTORY_WIFI_PATH_SIZE; }

}  // namespace

int history_create(history** out) {
  if (!out) return 1624;
  history* h = nullptr;
  if (int rc = kx_malloc(sizeof(history), &h)) return rc;
  std::memset(h, 0, sizeof *h);
  *out = h;
  return 0;
}

int history_destroy(history* h) {
  if (h) kx_free(h);
  return 0;
}

int history_init(history*) { return 0; }
int history_uninit(history*) { return 0; }

int history_update_vod_record(history* h, const history_vod_record* record) {
  // State 0 is what the blank nodes below carry, so a real record may not use it.
  if (!h || !record || !key_ok(record->movie_id, record->episode_index) || record->state == 0) return 1624;
  history_vod_record r = *record;
  cut_title(record->title, r.title);
  std::string path, dir;
  if (!movie_path(r.movie_id, &path, &dir)) return -1;
  if (!kx_dir_exist(dir.c_str())) {
    if (int rc = kx_mkdir(dir.c_str())) return rc;
  }
  {
    // The inner block ends this tree's life before update_recent opens its own.
    Tree tree;
    if (int rc = tree.open(path.c_str())) return rc;
    std::vector<uint32_t> children;
    if (int rc = tree.children(&children)) return rc;
    // Episode 3 needs five children: the summary and episodes 0 to 3. In a new file the loop adds
    // them with indexes -1, 0, 1, 2 and 3, and the record then goes to children[4] and
    // children[0].
    const size_t wanted = static_cast<size_t>(r.episode_index) + 2;
    uint8_t bytes[HISTORY_MOVIE_NODE_BYTES];
    while (children.size() < wanted) {
      history_vod_record empty{};
      empty.movie_id = r.movie_id;
      empty.episode_index = static_cast<int32_t>(children.size()) - 1;
      Writer w{bytes};
      encode_fields(empty, w);
      uint32_t node = 0;
      if (int rc = evm_create_node(tree.id(), tree.id(), nullptr, 0, bytes, sizeof bytes, &node)) return rc;
      children.push_back(node);
    }
    Writer w{bytes};
    encode_fields(r, w);
    if (int rc = evm_set_node_data(tree.id(), children[wanted - 1], bytes, sizeof bytes)) return rc;
    if (int rc = evm_set_node_data(tree.id(), children[0], bytes, sizeof bytes)) return rc;
  }
  update_recent(r);  // never fails the write
  return 0;
}

// An index of -1 asks for the summary, so the answer then names the episode written last. The
// title is not kept in this file and comes back empty. A missing or unopenable file gives 0 with
// only the key filled in, whereas a node that cannot be read gives -1.
int history_get_vod_record(history* h, const history_record_key* key, history_vod_record* out) {
  if (!h || !key || !out || key->movie_id == 0 || key->episode_index < -1 ||
      key->episode_index > static_cast<int32_t>(HISTORY_MAX_EPISODE))
    return 1624;
  std::memset(out, 0, sizeof *out);
  out->movie_id = key->movie_id;
  out->episode_index = key->episode_index;
  std::string path, dir;
  if (!movie_path(key->movie_id, &path, &dir)) return 0;
  if (!evm_tree_exist(path.c_str())) return 0;
  Tree tree;
  if (tree.open(path.c_str()) != 0) return 0;
  std::vector<uint32_t> children;
  if (tree.children(&children) != 0 || children.empty()) return 0;
  uint8_t bytes[HISTORY_MOVIE_NODE_BYTES];
  history_vod_record summary{};
  if (tree.data(children[0], bytes, sizeof bytes) != 0) return -1;
  Reader rs{bytes};
  decode_fields(rs, &summary);
  // With three children, episode 1 is there and episode 2 is not; index -1 needs just the summary.
  const bool has_episode = children.size() >= static_cast<size_t>(key->episode_index + 2);
  if (has_episode) {
    history_vod_record r = summary;
    if (key->episode_index >= 0) {
      if (tree.data(children[static_cast<size_t>(key->episode_index) + 1], bytes, sizeof bytes) != 0) return -1;
      Reader rd{bytes};
      decode_fields(rd, &r);
    }
    out->movie_id = r.movie_id;
    out->episode_index = r.episode_index;
    out->part_index = r.part_index;
    out->position = r.position;
    out->state = r.state;
    out->display_level = r.display_level;
  }
  // Taken from the summary even when the episode has no node yet, so the value written last holds
  // for the whole movie.
  out->skip_opening = summary.skip_opening;
  return 0;
}

int history_get_recent_vod_records(history* h, history_vod_record* records, uint32_t capacity, uint32_t* count) {
  if (!h || !count) return 1624;
  // Without a buffer the capacity counts as 0, so the count comes back as 0 and not as the number
  // stored.
  if (!records) capacity = 0;
  if (capacity) std::memset(records, 0, sizeof(history_vod_record) * capacity);
  *count = 0;
  if (!fixed_paths() || !evm_tree_exist(g_vod_path)) return 0;
  Tree tree;
  if (int rc = tree.open(g_vod_path)) return rc;
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  uint8_t bytes[HISTORY_VOD_RECORD_BYTES];
  uint32_t n = 0;
  // Runs from the end of the list, so the newest comes first. With three stored and a capacity of
  // 2, children 2 and 1 are returned in that order.
  for (size_t i = children.size(); i-- > 0 && n < capacity;) {
    if (int rc = tree.data(children[i], bytes, sizeof bytes)) return rc;
    decode_vod(bytes, &records[n++]);
  }
  *count = n;
  return 0;
}

int history_remove_recent_vod_records(history* h) {
  if (!h) return 1624;
  if (!fixed_paths()) return -1;
  // Only the shared list goes; the files per movie stay, so positions can still be read from them.
  if (evm_tree_exist(g_vod_path)) evm_destroy_tree(g_vod_path);
  return 0;
}

int history_update_local_record(history* h, const history_local_record* record) {
  if (!h || !record || !key_ok(record->movie_id, record->episode_index)) return 1624;
  if (!fixed_paths()) return -1;
  Tree tree;
  if (int rc = tree.open(g_local_path)) return rc;
  uint8_t bytes[HISTORY_LOCAL_RECORD_BYTES];
  uint32_t found = 0;
  if (int rc = find_keyed(tree, sizeof bytes,
                          [&](const uint8_t* b) { return local_matches(b, record->movie_id, record->episode_index); },
                          &found, bytes))
    return rc;
  // The stored record is replaced as a whole, so the caller has to supply every field, not just
  // the changed ones.
  encode_local(*record, bytes);
  if (found) return evm_set_node_data(tree.id(), found, bytes, sizeof bytes);
  return tree.append(bytes, sizeof bytes);
}

int history_get_local_record(history* h, const history_record_key* key, history_local_record* out) {
  if (!h || !key || !out) return 1624;
  std::memset(out, 0, sizeof *out);
  out->movie_id = key->movie_id;
  out->episode_index = static_cast<uint32_t>(key->episode_index);
  if (!fixed_paths() || !evm_tree_exist(g_local_path)) return 0;
  Tree tree;
  if (tree.open(g_local_path) != 0) return -1;
  uint8_t bytes[HISTORY_LOCAL_RECORD_BYTES];
  uint32_t found = 0;
  const uint32_t episode = static_cast<uint32_t>(key->episode_index);
  if (find_keyed(tree, sizeof bytes, [&](const uint8_t* b) { return local_matches(b, key->movie_id, episode); },
                 &found, bytes) != 0)
    return -1;
  if (found) decode_local(bytes, out);
  return 0;
}

int history_remove_local_record(history* h, const history_record_key* key) {
  if (!h || !key) return 1624;
  if (!fixed_paths() || !evm_tree_exist(g_local_path)) return 0;
  Tree tree;
  if (tree.open(g_local_path) != 0) return -1;
  uint8_t bytes[HISTORY_LOCAL_RECORD_BYTES];
  uint32_t found = 0;
  const uint32_t episode = static_cast<uint32_t>(key->episode_index);
  if (find_keyed(tree, sizeof bytes, [&](const uint8_t* b) { return local_matches(b, key->movie_id, episode); },
                 &found, bytes) != 0)
    return -1;
  if (found && evm_delete_node(tree.id(), found) != 0) return -1;
  return 0;
}

int history_update_wifi_movie_record(history* h, const history_wifi_record* record) {
  if (!h || !record || !path_ok(record->path)) return 1624;
  if (!fixed_paths()) return -1;
  Tree tree;
  if (int rc = tree.open(g_wifi_path)) return rc;
  uint8_t bytes[HISTORY_WIFI_RECORD_BYTES];
  uint32_t found = 0;
  if (int rc = find_keyed(tree, sizeof bytes, [&](const uint8_t* b) { return wifi_matches(b, record->path); }, &found,
                          bytes))
    return rc;
  encode_wifi(*record, bytes);
  if (found) return evm_set_node_data(tree.id(), found, bytes, sizeof bytes);
  return tree.append(bytes, sizeof bytes);
}

int history_get_wifi_movie_record(history* h, const char* path, history_wifi_record* out) {
  if (!h || !path_ok(path) || !out) return 1624;
  std::memset(out, 0, sizeof *out);
  // The cleared record supplies the terminator, and path_ok has made sure that the path leaves
  // room for it.
  std::memcpy(out->path, path, std::strlen(path));
  if (!fixed_paths() || !evm_tree_exist(g_wifi_path)) return 0;
  Tree tree;
  if (tree.open(g_wifi_path) != 0) return -1;
  uint8_t bytes[HISTORY_WIFI_RECORD_BYTES];
  uint32_t found = 0;
  if (find_keyed(tree, sizeof bytes, [&](const uint8_t* b) { return wifi_matches(b, path); }, &found, bytes) != 0)
    return -1;
  if (found) decode_wifi(bytes, out);
  return 0;
}

int history_remove_wifi_movie_record(history* h, const char* path) {
  if (!h || !path_ok(path)) return 1624;
  if (!fixed_paths() || !evm_tree_exist(g_wifi_path)) return 0;
  Tree tree;
  if (tree.open(g_wifi_path) != 0) return -1;
  uint8_t bytes[HISTORY_WIFI_RECORD_BYTES];
  uint32_t found = 0;
  if (find_keyed(tree, sizeof bytes, [&](const uint8_t* b) { return wifi_matches(b, path); }, &found, bytes) != 0)
    return -1;
  // Finding no such path is not an error: the result is 0, as for an absent file.
  if (found && evm_delete_node(tree.id(), found) != 0) return -1;
  return 0;
}
