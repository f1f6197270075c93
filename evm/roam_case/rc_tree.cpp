/*
 * Keeps a user's cloud file listing as a tree in a per-user tree file, one fixed-size record per
 * file or directory. rc_open_tree must come first: it sets the shared tree id that the other
 * functions pass to the tree manager, and rc_close_tree clears it. Server replies enter through
 * the functions that take an rc_action, which find nodes by path or id, rewrite their records and
 * adjust the child counts kept in the parent's record. Listings go the other way: the directory is
 * sorted in place, then its siblings are walked into an array that the caller frees.
 */
#include "evm/roam_case/rc_tree.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "evm/roam_case/rc_client.h"
#include "evm/roam_case/rc_file_mgr.h"
#include "evm/roam_case/rc_protocol.h"
#include "evm/tree_manager/tree_manager.h"
#include "evm/tree_manager/tree_store.h"
#include "runtime/common/mempool.h"

namespace {

// Id of the open tree and, at the same time, the node id of its root; 0 while no tree is open.
uint32_t g_tree_id = 0;

// Stores the low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// Writing byte by byte also allows unaligned targets, such as the 64-bit size at offset 20.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads from the highest byte down, so that p[0] ends up as the lowest byte; the inverse of put32.
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// Copies at most width - 1 bytes and writes no terminator, so the target must be zeroed
// beforehand, as rc_node_pack does.
void put_text(uint8_t* p, const char* text, size_t width) {
  size_t n = strnlen(text, width - 1);
  memcpy(p, text, n);
}
// Bounds the scan to width - 1 bytes, so a stored field without a terminator cannot run into the
// next one; the output is terminated in either case.
void get_text(const uint8_t* p, char* text, size_t width) {
  size_t n = strnlen(reinterpret_cast<const char*>(p), width - 1);
  memcpy(text, p, n);
  text[n] = '\0';
}
// Cuts the text to fit and terminates it: with a width of 64, at most 63 bytes are kept. No error
// reports the cut.
void copy_text(char* out, size_t width, const char* text) {
  size_t n = strnlen(text, width - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// Splits a path at its last "/": the directory part ("/" when empty) and the name.
int split(const char* path, std::string* dir, std::string* name) {
  const char* slash = strrchr(path, '/');
  // A bare name has no directory part and is refused. "/a/b.txt" gives "/a" and "b.txt", "/b"
  // gives "/" and "b", and "/a/" gives "/a" with an empty name.
  if (!slash) return RC_ERR_NO_DIR_PART;
  *dir = std::string(path, static_cast<size_t>(slash - path));
  if (dir->empty()) *dir = "/";
  *name = slash + 1;
  return 0;
}

// Asks for the count with a null buffer, then for the ids. The result is a snapshot, so callers
// may add, move or delete nodes while looping over it. A failure looks the same as an empty
// directory.
std::vector<uint32_t> children(uint32_t node) {
  uint32_t count = 0;
  trm_get_children_impl(g_tree_id, node, nullptr, &count);
  std::vector<uint32_t> ids(count);
  if (count == 0 || trm_get_children_impl(g_tree_id, node, ids.data(), &count) != 0) return {};
  ids.resize(count);
  return ids;
}

// Gives an empty string when the name cannot be read. The buffer has one byte beyond 256 for the
// terminator.
std::string name_of(uint32_t node) {
  char name[257] = {};
  if (trm_get_name_impl(g_tree_id, node, name) != 0) return std::string();
  name[256] = '\0';
  return name;
}

int create_node(uint32_t parent, const std::string& name, const rc_node_info& info, uint32_t* id) {
  uint8_t raw[RC_NODE_INFO_SIZE];
  rc_node_pack(&info, raw);
  return trm_create_node_impl(g_tree_id, parent, name.data(), static_cast<uint32_t>(name.size()), raw,
                              RC_NODE_INFO_SIZE, id);
}

// Adds a slash unless the directory already ends in one: "/" and "a" give "/a", "/docs" and "a"
// give "/docs/a".
std::string join(const char* dir, const char* name) {
  std::string d(dir);
  return (!d.empty() && d.back() == '/') ? d + name : d + "/" + name;
}

// Expects a zeroed entry: the action fields are written just when an action is found for this
// directory and name, so otherwise they keep the caller's zeros.
void fill_entry(rc_file_entry* e, const char* dir_path, const char* name, uint32_t is_dir, uint32_t kind,
                uint32_t revision, uint64_t size, uint32_t mtime, uint32_t files, uint32_t dirs, const char* url) {
  e->is_dir = is_dir;
  copy_text(e->name, sizeof e->name, name);
  e->file_kind = kind;
  e->revision = revision;
  e->size = size;
  e->last_modified = mtime;
  e->num_files = files;
  e->num_dirs = dirs;
  // A file needs both a non-zero size and a URL to count as downloadable; directories do not
  // qualify.
  e->downloadable = !is_dir && size != 0 && url[0] != '\0';
  if (const rc_action* a = rc_get_first_action(dir_path, name)) {
    e->action_type = a->type;
    // An upload in state 3 is shown to the caller as state 1; other types and states pass through
    // unchanged.
    e->action_state = (a->type == RC_ACTION_UPLOAD && a->state == 3) ? 1 : a->state;
  }
}

}  // namespace

// Writes the record at fixed offsets, independent of the struct's own padding. rc_node_unpack
// reads the same offsets, and records already in a tree file use them too, so a field cannot be
// moved on one side alone.
void rc_node_pack(const rc_node_info* in, uint8_t out[RC_NODE_INFO_SIZE]) {
  // Callers pass an uninitialised buffer. Zeroing it supplies the terminators put_text leaves out
  // and gives the unused bytes, 0 to 3 and 1316 to 1319, a fixed value.
  memset(out, 0, RC_NODE_INFO_SIZE);
  put32(out + 4, in->node_id);
  put32(out + 8, in->is_dir);
  put32(out + 12, in->file_kind);
  put32(out + 16, in->revision);
  put64(out + 20, in->size);
  put32(out + 28, in->last_modified);
  put32(out + 32, in->num_files);
  put32(out + 36, in->num_dirs);
  put32(out + 40, in->local_revision);
  put64(out + 44, in->local_size);
  put32(out + 52, in->local_mtime);
  put32(out + 56, in->has_thumbnail);
  put_text(out + 60, in->local_path, 512);
  put_text(out + 572, in->dcid, 64);
  // The two ids are 20 raw bytes that may contain zeros, so they are copied whole and not as text.
  memcpy(out + 636, in->cid, 20);
  memcpy(out + 656, in->gcid, 20);
  put_text(out + 676, in->url, 512);
  put_text(out + 1188, in->server_node_id, 64);
  put_text(out + 1252, in->transaction_id, 64);
  put_text(out + 1320, in->section, 32);
  put_text(out + 1352, in->thumbnail_url, 256);
}

// Inverse of rc_node_pack. Clearing the struct first leaves no stale bytes behind the strings or
// in the padding.
void rc_node_unpack(const uint8_t in[RC_NODE_INFO_SIZE], rc_node_info* out) {
  memset(out, 0, sizeof *out);
  out->node_id = get32(in + 4);
  out->is_dir = get32(in + 8);
  out->file_kind = get32(in + 12);
  out->revision = get32(in + 16);
  out->size = get64(in + 20);
  out->last_modified = get32(in + 28);
  out->num_files = get32(in + 32);
  out->num_dirs = get32(in + 36);
  out->local_revision = get32(in + 40);
  out->local_size = get64(in + 44);
  out->local_mtime = get32(in + 52);
  out->has_thumbnail = get32(in + 56);
  get_text(in + 60, out->local_path, 512);
  get_text(in + 572, out->dcid, 64);
  memcpy(out->cid, in + 636, 20);
  memcpy(out->gcid, in + 656, 20);
  get_text(in + 676, out->url, 512);
  get_text(in + 1188, out->server_node_id, 64);
  get_text(in + 1252, out->transaction_id, 64);
  get_text(in + 1320, out->section, 32);
  get_text(in + 1352, out->thumbnail_url, 256);
}

uint32_t rc_get_tree_id() { return g_tree_id; }

// Opens the user's tree and makes it the current one; user 42 gets "roam_case_42.dat". A new tree
// also gets a root record marked as a directory and named "/".
int rc_open_tree(uint64_t user_id) {
  char name[64];
  snprintf(name, sizeof name, "roam_case_%llu.dat", static_cast<unsigned long long>(user_id));
  // Must be asked before opening, since afterwards a newly made tree could not be told from an old
  // one.
  bool existed = trm_tree_exist_impl(name) == 1;
  uint32_t id = 0;
  int r = trm_open_tree_impl(name, 1, &id);
  if (r != 0) return r;
  // Set before the root is written because rc_write_node works on the global id. It stays set if
  // the root setup fails, so rc_close_tree can still close the tree.
  g_tree_id = id;
  if (!existed) {
    rc_node_info root{};
    root.node_id = id;
    root.is_dir = 1;
    r = rc_write_node(id, &root);
    if (r == 0) r = trm_set_name_impl(id, id, "/", 1);
  }
  return r;
}

// Closing with no tree open succeeds. The id is cleared even when the close reports an error, so a
// second call does nothing.
int rc_close_tree() {
  if (g_tree_id == 0) return 0;
  int r = trm_close_tree_by_id(g_tree_id);
  g_tree_id = 0;
  return r;
}

int rc_read_node(uint32_t node, rc_node_info* info) {
  // Zeroed so that a stored record shorter than the full size unpacks with zeros in its missing
  // tail. On failure `info` is left untouched.
  uint8_t raw[RC_NODE_INFO_SIZE] = {};
  uint32_t length = RC_NODE_INFO_SIZE;
  int r = trm_get_data_impl(g_tree_id, node, raw, &length);
  if (r != 0) return r;
  rc_node_unpack(raw, info);
  return 0;
}

int rc_write_node(uint32_t node, const rc_node_info* info) {
  uint8_t raw[RC_NODE_INFO_SIZE];
  rc_node_pack(info, raw);
  return trm_set_data_impl(g_tree_id, node, raw, RC_NODE_INFO_SIZE);
}

// The root is answered from its id without reading a record. A node that cannot be read counts as
// not being a directory.
int rc_is_dir_node(uint32_t node) {
  if (node == g_tree_id) return 1;
  rc_node_info info;
  return rc_read_node(node, &info) == 0 && info.is_dir ? 1 : 0;
}

// Resolves a path one name at a time from the root: "/docs/a.txt" finds "docs" under the root,
// then "a.txt" under that. The output is 0 on failure, and "/" gives the root whichever kind was
// asked for.
int rc_get_tree_node_id(const char* path, uint32_t is_dir, uint32_t* node_id) {
  *node_id = 0;
  if (!path || !*path) return RC_ERR_NO_DIR_PART;
  if (strcmp(path, "/") == 0) {
    *node_id = g_tree_id;
    return 0;
  }
  // The leading slash is optional: "docs/a" and "/docs/a" name the same node.
  const char* p = path[0] == '/' ? path + 1 : path;
  uint32_t parent = g_tree_id, node = 0;
  std::string last;
  while (true) {
    const char* slash = strchr(p, '/');
    std::string part = slash ? std::string(p, static_cast<size_t>(slash - p)) : std::string(p);
    int r = trm_find_first_node_impl(g_tree_id, parent, part.data(), static_cast<uint32_t>(part.size()), nullptr, 0,
                                     &node);
    if (r != 0) return r;
    // One trailing slash is accepted, so "/docs/" ends at "docs". Leaving here before `parent`
    // moves on keeps it at the directory holding the last name, which the search for a namesake
    // below needs.
    if (!slash || !slash[1]) {
      last = part;
      break;
    }
    parent = node;
    p = slash + 1;
  }
  // A file and a directory may share a name; the wanted kind may come later.
  while (static_cast<uint32_t>(rc_is_dir_node(node)) != (is_dir ? 1u : 0u)) {
    uint32_t next = 0;
    if (trm_find_next_node_impl(g_tree_id, parent, node, last.data(), static_cast<uint32_t>(last.size()), nullptr,
                                0, &next) != 0)
      return TRM_NOT_FOUND;
    node = next;
  }
  *node_id = node;
  return 0;
}

// Reads the record, changes one field and writes it back, because the tree manager stores the
// record as a single block.
int rc_set_dcid(uint32_t node, const char* dcid) {
  rc_node_info info;
  int r = rc_read_node(node, &info);
  if (r != 0) return r;
  copy_text(info.dcid, sizeof info.dcid, dcid);
  return rc_write_node(node, &info);
}

int rc_delete_all_nodes_in_dir(uint32_t node) {
  int r = trm_delete_all_children(g_tree_id, node);
  if (r != 0) return r;
  rc_node_info info;
  // The children are already gone at this point, so a record that cannot be read does not turn the
  // deletion into a failure; there are just no counts to reset.
  if (rc_read_node(node, &info) != 0) return 0;
  info.num_files = info.num_dirs = 0;
  return rc_write_node(node, &info);
}

// Counts from the given node to its last sibling, so the caller passes the first child to cover a
// whole directory. Passing 0 gives 0, and an error ends the walk with the count so far.
uint32_t rc_get_child_dir_num(uint32_t first_child) {
  uint32_t count = 0;
  for (uint32_t n = first_child; n;) {
    count += static_cast<uint32_t>(rc_is_dir_node(n));
    uint32_t next = 0;
    if (trm_get_next_brother_impl(g_tree_id, n, &next) != 0) break;
    n = next;
  }
  return count;
}

namespace {
// Finds the parent through the node itself, so the node must be linked at the time: count up after
// creating or attaching it, count down before deleting or moving it. A node without a parent
// changes nothing and returns 0.
int change_parent_num(uint32_t node, uint32_t is_dir, int delta) {
  uint32_t parent = 0;
  int r = trm_get_parent_impl(g_tree_id, node, &parent);
  if (r != 0 || parent == 0) return r;
  rc_node_info info;
  r = rc_read_node(parent, &info);
  if (r != 0) return r;
  uint32_t& n = is_dir ? info.num_dirs : info.num_files;
  n = static_cast<uint32_t>(static_cast<int64_t>(n) + delta);
  return rc_write_node(parent, &info);
}
}  // namespace

int rc_increase_sub_num_of_parent(uint32_t node, uint32_t is_dir) { return change_parent_num(node, is_dir, 1); }
int rc_decrease_sub_num_of_parent(uint32_t node, uint32_t is_dir) { return change_parent_num(node, is_dir, -1); }

int rc_delete_node(uint32_t node, uint32_t is_dir) {
  // Has to precede the deletion, after which the parent could no longer be looked up. Its result
  // is ignored, so a failed count does not stop the delete.
  rc_decrease_sub_num_of_parent(node, is_dir);
  return trm_delete_node_impl(g_tree_id, node);
}

// Reorders the children in the tree itself, directories before files, ascending by name (0), size
// (1) or local modification time (2). Names compare by byte value, so "Z" sorts before "a".
int rc_sort_nodes(uint32_t dir, uint32_t order) {
  if (order > 2) return RC_ERR_EMPTY_ATTR;
  rc_node_info dir_info;
  int r = rc_read_node(dir, &dir_info);
  bool dir_known = r == 0;
  std::vector<uint32_t> ids = children(dir);
  if (ids.size() < 2) return 0;
  struct item {
    uint32_t id;
    std::string name;
    rc_node_info info;
  };
  std::vector<item> dirs, files;
  for (uint32_t id : ids) {
    item it{id, name_of(id), {}};
    // An unreadable record leaves the zeroed info in place, so such a node sorts among the files
    // with size and time 0.
    rc_read_node(id, &it.info);
    (it.info.is_dir ? dirs : files).push_back(std::move(it));
  }
  // A name sort also corrects the stored counts when the directory count disagrees with the real
  // children: with 2 directories and 3 files but num_dirs 1, it writes 2 and 3.
  if (order == 0 && dir_known && dir_info.num_dirs != dirs.size()) {
    dir_info.num_dirs = static_cast<uint32_t>(dirs.size());
    dir_info.num_files = static_cast<uint32_t>(files.size());
    rc_write_node(dir, &dir_info);
  }
  auto greater = [order](const item& a, const item& b) {
    if (order == 0) return a.name > b.name;
    if (order == 1) return a.info.size > b.info.size;
    return a.info.local_mtime > b.info.local_mtime;
  };
  // Exchange sort, stable: only strictly out-of-order neighbours swap.
  for (auto* group : {&dirs, &files})
    for (size_t pass = 0; pass + 1 < group->size(); ++pass)
      for (size_t j = 0; j + 1 < group->size() - pass; ++j)
        if (greater((*group)[j], (*group)[j + 1])) std::swap((*group)[j], (*group)[j + 1]);
  std::vector<uint32_t> sorted;
  for (auto& it : dirs) sorted.push_back(it.id);
  for (auto& it : files) sorted.push_back(it.id);
  for (uint32_t i = 0; i < sorted.size(); ++i) {
    // Sends the node to the front, then down i places, so that after step i the first i + 1
    // positions are final. Children c, a, b sorted as a, b, c go through a, c, b, then a, b, c,
    // where c is put back in third place.
    trm_move_up_impl(g_tree_id, sorted[i], 0xFFFFFFFFu);
    if (i > 0) trm_move_down_impl(g_tree_id, sorted[i], i);
  }
  return 0;
}

// Sorts first, so the index refers to the requested order. With 5 children, index 1 is ids[1], or
// ids[3] when counted from the end. Returns 0 for an index out of range or a failed sort.
uint32_t rc_get_right_node_id(uint32_t dir, uint32_t index, uint32_t order, uint32_t from_end) {
  if (rc_sort_nodes(dir, order) != 0) return 0;
  std::vector<uint32_t> ids = children(dir);
  if (index >= ids.size()) return 0;
  return from_end ? ids[ids.size() - 1 - index] : ids[index];
}

// Fills one page of a directory from the tree. The old contents of `list` are overwritten without
// being freed; the new array belongs to the caller and goes back through rc_free_file_list.
int rc_get_file_list_in_tree(const char* dir_path, uint32_t dir, uint32_t start, uint32_t max_count, uint32_t order,
                             uint32_t from_end, rc_file_list* list) {
  list->num_entries = 0;
  list->entries = nullptr;
  uint32_t count = 0;
  int r = trm_get_children_impl(g_tree_id, dir, nullptr, &count);
  if (r != 0 && r != 102411) return r;
  // Set before the range check, so the caller learns the total even when `start` is too large.
  list->num_children = count;
  if (count == 0) return 0;
  if (start >= count) return RC_ERR_BAD_INDEX;
  // `start` is below `count` here, so the subtraction cannot wrap. With 10 children, start 8 and a
  // maximum of 5, n is 2.
  uint32_t n = count - start < max_count ? count - start : max_count;
  if (n == 0) return 0;
  rc_file_entry* entries = nullptr;
  if (kx_malloc(n * static_cast<uint32_t>(sizeof(rc_file_entry)), &entries) != 0 || !entries) return -1;
  memset(entries, 0, n * sizeof(rc_file_entry));
  // This call sorts the whole directory, after which stepping from sibling to sibling yields the
  // rest of the page in order.
  uint32_t node = rc_get_right_node_id(dir, start, order, from_end);
  uint32_t filled = 0;
  while (node && filled < n) {
    rc_node_info info;
    if (rc_read_node(node, &info) == 0) {
      std::string name = name_of(node);
      fill_entry(&entries[filled], dir_path, name.c_str(), info.is_dir, info.file_kind, info.revision, info.size,
                 info.last_modified, info.num_files, info.num_dirs, info.url);
    }
    // A node whose record cannot be read still takes its slot, left zeroed, so positions in the
    // page keep matching positions in the directory.
    ++filled;
    uint32_t next = 0;
    if ((from_end ? trm_get_prev_brother_impl(g_tree_id, node, &next) : trm_get_next_brother_impl(g_tree_id, node, &next)) != 0)
      break;
    node = next;
  }
  list->num_entries = filled;
  list->entries = entries;
  return 0;
}

// Builds the same kind of list straight from a reply, without touching the tree. num_children is
// the server's total and may exceed the items at hand; the entries are capped at max_count.
int rc_make_entries_from_items(const rc_action* action, rc_file_list* list) {
  list->num_children = action->list.total_count;
  list->num_entries = 0;
  list->entries = nullptr;
  uint32_t n = action->list.item_count < action->list.max_count ? action->list.item_count : action->list.max_count;
  if (n == 0) return 0;
  rc_file_entry* entries = nullptr;
  if (kx_malloc(n * static_cast<uint32_t>(sizeof(rc_file_entry)), &entries) != 0 || !entries) return -1;
  memset(entries, 0, n * sizeof(rc_file_entry));
  for (uint32_t i = 0; i < n; ++i) {
    const rc_list_item& it = action->list.items[i];
    fill_entry(&entries[i], action->remote_path, it.name, it.is_dir, it.file_kind, it.revision, it.size,
               it.last_modified, it.num_files, it.num_dirs, it.url);
  }
  list->num_entries = n;
  list->entries = entries;
  return 0;
}

// Resets the pointer, so a second call on the same list is harmless; num_children is kept.
void rc_free_file_list(rc_file_list* list) {
  if (list->entries) kx_free(list->entries);
  list->entries = nullptr;
  list->num_entries = 0;
}

int rc_set_file_list_resp_to_tree(rc_action* action) {
  uint32_t dir = 0;
  int r = rc_get_tree_node_id(action->remote_path, 1, &dir);
  if (r != 0) return r;
  // The first page replaces the directory's contents, deleting the old children and resetting
  // their counts; later pages are merged into what is there.
  if (action->list.start_index == 0) {
    rc_delete_all_nodes_in_dir(dir);
    rc_set_dcid(dir, action->list.dcid);
  }
  uint32_t new_dirs = 0, new_files = 0;
  for (uint32_t i = 0; i < action->list.item_count; ++i) {
    const rc_list_item& it = action->list.items[i];
    std::string path = join(action->remote_path, it.name);
    uint32_t node = 0;
    r = rc_get_tree_node_id(path.c_str(), it.is_dir, &node);
    if (r != 0 && r != TRM_NOT_FOUND) return r;
    rc_node_info info{};
    // Loading the old record keeps the fields a listing does not carry, such as local_path and
    // local_revision. The read's result is not stored, because r must still hold the lookup result
    // for the branch below.
    if (r == 0) rc_read_node(node, &info);
    info.revision = it.revision;
    info.size = it.size;
    info.last_modified = it.last_modified;
    info.num_files = it.num_files;
    info.num_dirs = it.num_dirs;
    info.has_thumbnail = it.has_thumbnail;
    copy_text(info.dcid, sizeof info.dcid, it.dcid);
    memcpy(info.cid, it.cid, 20);
    memcpy(info.gcid, it.gcid, 20);
    copy_text(info.url, sizeof info.url, it.url);
    copy_text(info.section, sizeof info.section, it.section);
    copy_text(info.thumbnail_url, sizeof info.thumbnail_url, it.thumbnail_url);
    if (r == 0) {
      r = rc_write_node(node, &info);
    } else {
      info.is_dir = it.is_dir;
      info.file_kind = it.file_kind;
      r = create_node(dir, it.name, info, &node);
      // Just newly created nodes are counted. An item repeated in the reply finds the node made
      // for the first one and updates it instead.
      if (r == 0) ++(it.is_dir ? new_dirs : new_files);
    }
    if (r != 0 && r != TRM_NOT_FOUND) return r;
  }
  rc_node_info dir_info;
  // Read again here because the first page reset the counts. A first page with 2 directories and 3
  // files gives 2 and 3; a second with 4 new files makes it 2 and 7.
  if (rc_read_node(dir, &dir_info) == 0) {
    dir_info.num_dirs += new_dirs;
    dir_info.num_files += new_files;
    rc_write_node(dir, &dir_info);
  }
  return 0;
}

// Records a finished add or make-directory action: it rewrites the action's node if that is still
// linked to a parent, and otherwise creates one under the directory part of remote_path.
int rc_add_node_to_tree(rc_action* action) {
  if (action->type != RC_ACTION_ADD && action->type != RC_ACTION_MAKEDIR) return RC_ERR_BAD_REPLY;
  rc_node_info info{};
  info.node_id = action->node_id;
  info.is_dir = action->is_dir;
  info.file_kind = action->file_kind;
  if (action->type == RC_ACTION_ADD) {
    info.local_size = action->add.local_size;
    info.local_mtime = action->add.local_mtime;
    copy_text(info.local_path, sizeof info.local_path, action->add.local_path);
    memcpy(info.cid, action->add.cid, 20);
    memcpy(info.gcid, action->add.gcid, 20);
    // Without a needed upload, the URL and the two server ids stay empty from the initialisation
    // above.
    if (action->add.need_upload) {
      copy_text(info.url, sizeof info.url, action->add.url);
      copy_text(info.server_node_id, sizeof info.server_node_id, action->add.server_node_id);
      copy_text(info.transaction_id, sizeof info.transaction_id, action->add.transaction_id);
    }
  }
  uint32_t parent = 0;
  if (action->node_id != 0 && trm_get_parent_impl(g_tree_id, action->node_id, &parent) == 0 && parent != 0) {
    // Replaces the whole record of a node already counted by its parent, so the counts stay as
    // they are. Both branches leave `parent` set for the final sort.
    int r = rc_write_node(action->node_id, &info);
    if (r != 0) return r;
  } else {
    std::string dir, name;
    int r = split(action->remote_path, &dir, &name);
    if (r != 0) return r;
    r = rc_get_tree_node_id(dir.c_str(), 1, &parent);
    if (r != 0) return r;
    uint32_t node = 0;
    r = create_node(parent, name, info, &node);
    if (r != 0) return r;
    rc_increase_sub_num_of_parent(node, info.is_dir);
  }
  return rc_sort_nodes(parent, 0);
}

// Copies the subtree depth first. Records are copied whole, child counts included, so no count is
// adjusted on the way. The first error stops it and leaves the nodes copied so far.
int rc_copy_all_nodes_in_dir(uint32_t src_dir, uint32_t dest_dir) {
  for (uint32_t child : children(src_dir)) {
    rc_node_info info;
    int r = rc_read_node(child, &info);
    if (r != 0) return r;
    uint32_t copy = 0;
    r = create_node(dest_dir, name_of(child), info, &copy);
    if (r != 0) return r;
    if (info.is_dir) {
      r = rc_copy_all_nodes_in_dir(child, copy);
      if (r != 0) return r;
    }
  }
  return 0;
}

namespace {
// The destination directory of a copy or move, and the node already at the
// destination path (0 when none).
int destination(rc_action* action, uint32_t* dest_dir, std::string* name, uint32_t* existing) {
  std::string dir;
  int r = split(action->dest_path, &dir, name);
  if (r != 0) return r;
  r = rc_get_tree_node_id(dir.c_str(), 1, dest_dir);
  if (r != 0) return r;
  *existing = 0;
  // The result is ignored because a missing node is the normal case and leaves `existing` at 0.
  // The search goes by kind, so a directory with the same name as a copied file is no clash.
  rc_get_tree_node_id(action->dest_path, action->is_dir, existing);
  // For a directory, "/docs/" splits into "/docs" and an empty name, while the lookup of the full
  // path finds "/docs" as well. Without this check the callers would delete the destination
  // directory itself.
  if (*existing == *dest_dir) *existing = 0;
  return 0;
}
}  // namespace

int rc_copy_node_in_tree(rc_action* action) {
  if (action->node_id == 0) return RC_ERR_EMPTY_ATTR;
  uint32_t dest_dir = 0, existing = 0;
  std::string name;
  int r = destination(action, &dest_dir, &name, &existing);
  if (r != 0) return r;
  // The destination is the source itself; going on would delete the node that is about to be
  // copied.
  if (existing == action->node_id) return 0;
  rc_node_info info;
  r = rc_read_node(action->node_id, &info);
  if (r != 0) return r;
  if (existing) {
    // Deleting the node removes its children with it.
    r = rc_delete_node(existing, info.is_dir);
    if (r != 0) return r;
  }
  uint32_t copy = 0;
  r = create_node(dest_dir, name, info, &copy);
  if (r != 0) return r;
  // Balances the decrease made when a replaced node was deleted: a directory with 3 files goes to
  // 2 and back to 3. With nothing replaced, it goes to 4.
  rc_increase_sub_num_of_parent(copy, info.is_dir);
  if (info.is_dir) {
    r = rc_copy_all_nodes_in_dir(action->node_id, copy);
    if (r != 0) return r;
  }
  return rc_sort_nodes(dest_dir, 0);
}

int rc_move_node_in_tree(rc_action* action) {
  if (action->node_id == 0) return RC_ERR_EMPTY_ATTR;
  uint32_t dest_dir = 0, existing = 0;
  std::string name;
  int r = destination(action, &dest_dir, &name, &existing);
  if (r != 0) return r;
  if (existing == action->node_id) return 0;
  uint32_t is_dir = static_cast<uint32_t>(rc_is_dir_node(action->node_id));
  // Done while the node still hangs under its old parent, since the count is found through that
  // link.
  rc_decrease_sub_num_of_parent(action->node_id, is_dir);
  if (existing) {
    r = trm_delete_node_impl(g_tree_id, existing);
    if (r != 0) return r;
  }
  r = trm_set_parent_impl(g_tree_id, action->node_id, dest_dir);
  if (r != 0) return r;
  // A moved node takes over the place of a replaced one, whose deletion above left the count
  // alone. With 4 files at the destination, the count stays 4 after a replacement and becomes 5
  // otherwise.
  if (!existing) rc_increase_sub_num_of_parent(action->node_id, is_dir);
  return trm_set_name_impl(g_tree_id, action->node_id, name.data(), static_cast<uint32_t>(name.size()));
}

// Brings a node up to date from a query reply, but just when progress is exactly 10000; other
// values return 0 and change nothing. A node that cannot be read is reported as RC_ERR_EMPTY_ATTR.
int rc_set_node_upload_info(rc_action* action) {
  if (action->type != RC_ACTION_QUERY) return RC_ERR_BAD_REPLY;
  if (action->node_id == 0) return RC_ERR_EMPTY_ATTR;
  rc_node_info info;
  int r = rc_read_node(action->node_id, &info);
  if (r != 0) return RC_ERR_EMPTY_ATTR;
  if (info.is_dir) return RC_ERR_IS_DIR;
  if (action->query.progress != 10000) return 0;
  info.node_id = action->node_id;
  info.size = action->query.size;
  // Equal revisions on both sides record that the local file and the server's copy match; the
  // times are aligned below for the same purpose.
  info.revision = info.local_revision = action->query.revision;
  memcpy(info.cid, action->query.cid, 20);
  memcpy(info.gcid, action->query.gcid, 20);
  // An empty URL in the reply does not erase the stored one, whereas section and thumbnail URL are
  // overwritten even when empty.
  if (action->query.url[0]) copy_text(info.url, sizeof info.url, action->query.url);
  copy_text(info.section, sizeof info.section, action->query.section);
  copy_text(info.thumbnail_url, sizeof info.thumbnail_url, action->query.thumbnail_url);
  info.last_modified = info.local_mtime;
  // A node with no local file yet takes its path and transaction id from the query; an existing
  // local path is kept.
  if (!info.local_path[0]) {
    copy_text(info.local_path, sizeof info.local_path, action->query.local_path);
    copy_text(info.transaction_id, sizeof info.transaction_id, action->query.transaction_id);
    info.local_size = info.size;
  }
  r = rc_write_node(action->node_id, &info);
  if (r != 0) return r;
  return rc_add_file_to_map(info.gcid, info.local_path);
}

// Counterpart of rc_set_node_upload_info: here the server's revision, size and time become the
// local values. The node is found by path, not by the action's node id.
int rc_set_node_download_info(rc_action* action) {
  uint32_t node = 0;
  int r = rc_get_tree_node_id(action->remote_path, 0, &node);
  if (r != 0) return r;
  rc_node_info info;
  r = rc_read_node(node, &info);
  if (r != 0) return r;
  // Still needed after a lookup for a file, because the path "/" yields the root whichever kind is
  // asked for.
  if (info.is_dir) return RC_ERR_IS_DIR;
  if (action->download.progress != 10000) return 0;
  info.node_id = node;
  info.local_revision = info.revision;
  info.local_size = info.size;
  info.local_mtime = info.last_modified;
  copy_text(info.local_path, sizeof info.local_path, action->download.local_path);
  r = rc_write_node(node, &info);
  if (r != 0) return r;
  return rc_add_file_to_map(info.gcid, info.local_path);
}
