/*
 * Keeps trees of named data nodes in memory and mirrors them, one file per tree, as a header
 * followed by a run of records. An operation finds its tree in g_trees and its node in that tree,
 * relinks or edits it in memory, and marks what changed with flags. save_tree then writes the
 * flagged records, reads the file back to check it, and now and then copies it to ".bak". Opening
 * goes the other way: scan_file sorts the records, link_nodes rebuilds the links from the parent
 * ids, and whatever differs is saved again. trm_scheduler retries unsaved changes, closes idle
 * files and compacts those with many disabled records. The shared tables carry no lock here, so
 * calls must not overlap.
 */
#include "evm/tree_manager/tree_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/em_common/em_errcode.h"
#include "evm/scheduler/scheduler.h"
#include "evm/tree_manager/tree_store.h"
#include "runtime/common/clock.h"
#include "runtime/interface/file.h"

namespace {

// Ids are split at 0x80000000: nodes lie below it and trees above it. One number thus tells
// whether a link means a node or the root, which is stored under its tree's id.
constexpr uint32_t kFirstTreeId = 0x80000001u;
constexpr uint64_t kIdleCloseMs = 600000;
constexpr uint64_t kClearUpMs = 300000;
// This many disabled records found in one scan mark the file for compaction.
constexpr uint32_t kClearUpDisabled = 50;
constexpr int kBackupEvery = 11;

// Change flags of a node.
constexpr uint32_t kParent = 0x1, kPrev = 0x2, kNext = 0x4, kFirst = 0x8, kLast = 0x10, kCount = 0x20;
// kLength differs from the other flags: it makes save_node move the record to the end of the file,
// while the others let it be rewritten where it stands.
constexpr uint32_t kData = 0x40, kName = 0x80, kExtra = 0x100, kLength = 0x1000;

struct Tree;

// A node links to its neighbours by pointer, while its record holds ids; record_of translates one
// into the other at write time. A node loaded from a file starts with held false, and its parts
// are read when they are needed.
struct Node {
  uint32_t id = 0;
  uint32_t flags = 0;
  Node* parent = nullptr;
  Node* prev = nullptr;
  Node* next = nullptr;
  Node* first = nullptr;
  Node* last = nullptr;
  uint32_t child_count = 0;
  bool held = false;  // data, name and extra in memory
  std::string data;
  std::string name;
  std::string extra;
  trm_record rec;       // lengths, hashes, times, reserved words, as last written
  uint32_t offset = 0;  // of the record; 0 before it is written
};

// Nodes point at the embedded root and code compares against its address, so a Tree must stay
// where it was created. That is why g_trees holds it through a unique_ptr.
struct Tree {
  uint32_t id = 0;
  Node root;
  std::map<uint32_t, std::unique_ptr<Node>> nodes;  // the root is not owned here
  int fd = -1;
  int mode = 1;
  // The last node id given out, also kept in the file at bytes 8 to 11. It starts at 1, so the
  // first node gets id 2.
  uint32_t counter = 1;
  std::string path;
  uint64_t last_access = 0;
  // Where the next record goes. It has to stand right behind the last whole record, or the next
  // scan loses its step.
  uint64_t append = TRM_HEADER_SIZE;
  // Set by scan_file alone, so records disabled while the tree is open count only once the file is
  // loaded again.
  bool need_clear_up = false;
  // True while the file is being copied or replaced; backup, restore_backup and the scheduler's
  // compaction stay away meanwhile.
  bool busy = false;
  bool changed = false;
  // The write functions report success without touching the file, so operations carry on as usual.
  // Nodes made in this state are held, so nothing has to be read back.
  bool memory_only = false;  // a file we must not write over
  bool old_kept = false;     // this opening already kept the file as ".old"
  int save_count = 0;
  uint32_t disabled_seen = 0;
};

std::map<uint32_t, std::unique_ptr<Tree>> g_trees;
uint64_t g_check_ns = 0;  // time spent checking files, for benchmarks
uint32_t g_last_tree_id = 0;

uint64_t now() { return kx_clock_ms(); }
uint32_t now32() { return static_cast<uint32_t>(now()); }

void report(const Tree& t, int code, const char* what) {
  std::fprintf(stderr, "tree store %s: %s (%d)\n", t.path.c_str(), what, code);
}

// ---- ids and lookups ----

Node* find_node(Tree& t, uint32_t id) {
  // Every id above 0x80000000 means this tree's root, not just the tree's own id: a file written
  // during an earlier opening names its root by the tree id of that time. Id 0 finds nothing,
  // which serves as "no link".
  if (id > 0x80000000u) return &t.root;
  auto it = t.nodes.find(id);
  return it == t.nodes.end() ? nullptr : it->second.get();
}

Tree* find_tree(uint32_t id) {
  auto it = g_trees.find(id);
  return it == g_trees.end() ? nullptr : it->second.get();
}

// The reverse of find_node: a null link becomes 0 and the root becomes the tree id.
uint32_t link_id(const Tree& t, const Node* n) {
  if (!n) return 0;
  return n == &t.root ? t.id : n->id;
}

uint32_t next_tree_id() {
  for (;;) {
    uint32_t id = g_last_tree_id + 1;
    // Covers the first call and the wrap: after 0xFFFFFFFF the sum is 0, which is raised to
    // 0x80000001 again.
    if (id < kFirstTreeId) id = kFirstTreeId;
    g_last_tree_id = id;
    // After a wrap an id may still name an open tree.
    if (!g_trees.count(id)) return id;
  }
}

// ---- the file ----

bool open_file(Tree& t) {
  // Use of the file by the code itself counts as access too, so a save postpones the idle close.
  t.last_access = now();
  // A memory-only tree gets false here, hence the writers test memory_only before they call this.
  if (t.fd >= 0 || t.memory_only) return t.fd >= 0;
  t.fd = ::open(t.path.c_str(), O_RDWR | O_CLOEXEC);
  return t.fd >= 0;
}

void close_file(Tree& t) {
  if (t.fd >= 0) {
    ::fdatasync(t.fd);
    ::close(t.fd);
  }
  // With fd at -1 the next open_file opens the path afresh, so closing an idle file does not end
  // the tree.
  t.fd = -1;
}

void flush(Tree& t) {
  if (t.fd >= 0) ::fdatasync(t.fd);
}

int write_counter(Tree& t) {
  if (t.memory_only) return 0;
  if (!open_file(t)) return TRM_SHORT_WRITE;
  // Low byte first: a counter of 0x0102 is stored as 02 01 00 00.
  uint8_t b[4] = {static_cast<uint8_t>(t.counter), static_cast<uint8_t>(t.counter >> 8),
                  static_cast<uint8_t>(t.counter >> 16), static_cast<uint8_t>(t.counter >> 24)};
  return trm_pwrite(t.fd, b, 4, 8) ? 0 : TRM_SHORT_WRITE;
}

// Starts from the record as last written, so that hashes, times and reserved words carry over, and
// then replaces all links with those in memory. The three part lengths in rec must be right
// beforehand, because the total length is derived from them.
trm_record record_of(const Tree& t, const Node& n) {
  trm_record r = n.rec;
  r.valid = 1;
  r.id = link_id(t, &n);
  r.parent = link_id(t, n.parent);
  r.prev = link_id(t, n.prev);
  r.next = link_id(t, n.next);
  r.first_child = link_id(t, n.first);
  r.last_child = link_id(t, n.last);
  r.child_count = n.child_count;
  r.root_flag = &n == &t.root ? 1 : 0;
  r.length = TRM_FIXED_SIZE + r.data_length + r.name_length + r.extra_length;
  return r;
}

// Appends a whole record in one write, before anything points at it.
int append_record(Tree& t, Node& n, const std::string& data, const std::string& name, const std::string& extra) {
  if (t.memory_only) {
    n.offset = 0;
    n.flags = 0;
    return 0;
  }
  if (!open_file(t)) return TRM_SHORT_WRITE;
  n.rec.saved = now32();
  trm_record r = record_of(t, n);
  std::string bytes(TRM_RECORD_BASE, '\0');
  trm_encode_record(r, reinterpret_cast<uint8_t*>(bytes.data()));
  bytes += data;
  bytes += name;
  bytes += extra;
  // If the write fails, append and the node's offset stay as they were, so a later attempt writes
  // over the same place.
  if (!trm_pwrite(t.fd, bytes.data(), static_cast<uint32_t>(bytes.size()), t.append)) return TRM_SHORT_WRITE;
  n.offset = static_cast<uint32_t>(t.append);
  t.append += bytes.size();
  n.flags = 0;
  return 0;
}

int disable_record(Tree& t, uint32_t offset) {
  if (t.memory_only) return 0;
  // Offset 0 belongs to a node that was never written; without this test the zeros would land in
  // the file header.
  if (offset < TRM_HEADER_SIZE) return TRM_NO_NODE;
  if (!open_file(t)) return TRM_SHORT_WRITE;
  // Only the two bytes of the valid field are cleared. The length behind them survives, and scans
  // need it to step over the disabled record.
  uint8_t zero[2] = {0, 0};
  return trm_pwrite(t.fd, zero, 2, offset) ? 0 : TRM_SHORT_WRITE;
}

// Parts follow the fixed record as data, name, extra without gaps, and skip counts from the start
// of data. With 10 bytes of data and 4 of name, the name is read at skip 10 and extra at skip 14.
int read_part(Tree& t, const Node& n, uint32_t skip, uint32_t length, std::string* out) {
  out->assign(length, '\0');
  if (length == 0) return 0;
  if (!open_file(t) || n.offset < TRM_HEADER_SIZE) return TRM_SHORT_READ;
  return trm_pread(t.fd, out->data(), length, uint64_t{n.offset} + TRM_RECORD_BASE + skip) ? 0 : TRM_SHORT_READ;
}

int node_data(Tree& t, const Node& n, std::string* out) {
  // A held node may carry changes that are not in the file yet, so memory takes precedence.
  if (n.held) {
    *out = n.data;
    return 0;
  }
  return read_part(t, n, 0, n.rec.data_length, out);
}

int node_name(Tree& t, const Node& n, std::string* out) {
  if (n.held) {
    *out = n.name;
    return 0;
  }
  return read_part(t, n, n.rec.data_length, n.rec.name_length, out);
}

int node_extra(Tree& t, const Node& n, std::string* out) {
  if (n.held) {
    *out = n.extra;
    return 0;
  }
  return read_part(t, n, n.rec.data_length + n.rec.name_length, n.rec.extra_length, out);
}

// Writes a changed node: in place, or, when a length changed, appended anew
// before the old record is disabled.
int save_node(Tree& t, Node& n) {
  if (!n.flags) return 0;
  if (t.memory_only) {
    n.flags = 0;
    return 0;
  }
  // A record whose length changed no longer fits its slot, as the next record starts right behind
  // it. A node without an offset has no slot at all and takes the same path.
  if ((n.flags & kLength) || n.offset < TRM_HEADER_SIZE) {
    std::string data, name, extra;
    if (n.held) {
      data = n.data;
      name = n.name;
      extra = n.extra;
    } else if (n.offset >= TRM_HEADER_SIZE) {
      // Only a held node's lengths change; the parts come from the old record.
      int rc = node_data(t, n, &data);
      if (!rc) rc = node_name(t, n, &name);
      if (!rc) rc = node_extra(t, n, &extra);
      if (rc) return rc;
    }
    // append_record overwrites the node's offset, so the old place has to be remembered first.
    uint32_t old = n.offset;
    if (int rc = append_record(t, n, data, name, extra)) return rc;
    // The new copy is already whole at this point. A stop between the two writes leaves two valid
    // copies of one id, which scan_file sorts out, whereas the reverse order could lose the node.
    if (old >= TRM_HEADER_SIZE) return disable_record(t, old);
    return 0;
  }
  if (!open_file(t)) return TRM_SHORT_WRITE;
  n.rec.saved = now32();
  uint8_t head[TRM_RECORD_BASE];
  trm_encode_record(record_of(t, n), head);
  if ((n.flags & (kData | kName | kExtra)) && n.held) {
    // The parts and the hashes that cover them in one write.
    std::string bytes(reinterpret_cast<const char*>(head), TRM_RECORD_BASE);
    bytes += n.data;
    bytes += n.name;
    bytes += n.extra;
    if (!trm_pwrite(t.fd, bytes.data(), static_cast<uint32_t>(bytes.size()), n.offset)) return TRM_SHORT_WRITE;
    n.flags = 0;
    return 0;
  }
  // Only links or the child count changed, so the fixed part is enough and the bytes behind it
  // stay as they are.
  if (!trm_pwrite(t.fd, head, TRM_RECORD_BASE, n.offset)) return TRM_SHORT_WRITE;
  if ((n.flags & kData) && n.held &&
      !trm_pwrite(t.fd, n.data.data(), static_cast<uint32_t>(n.data.size()), uint64_t{n.offset} + TRM_RECORD_BASE)) {
    return TRM_SHORT_WRITE;
  }
  if ((n.flags & kName) && n.held &&
      !trm_pwrite(t.fd, n.name.data(), static_cast<uint32_t>(n.name.size()),
                  uint64_t{n.offset} + TRM_RECORD_BASE + n.rec.data_length)) {
    return TRM_SHORT_WRITE;
  }
  if ((n.flags & kExtra) && n.held &&
      !trm_pwrite(t.fd, n.extra.data(), static_cast<uint32_t>(n.extra.size()),
                  uint64_t{n.offset} + TRM_RECORD_BASE + n.rec.data_length + n.rec.name_length)) {
    return TRM_SHORT_WRITE;
  }
  n.flags = 0;
  return 0;
}

// Reads every record head and matches it against the nodes in memory.
int check_file(Tree& t) {
  if (t.memory_only) return 0;
  if (!open_file(t)) return TRM_SHORT_READ;
  uint64_t size = trm_file_size(t.fd);
  uint64_t offset = TRM_HEADER_SIZE;
  size_t valid = 0;
  // Less than one fixed record left ends the walk, which also covers the single filler byte of a
  // file without records.
  while (offset + TRM_RECORD_BASE <= size) {
    uint8_t head[TRM_RECORD_BASE];
    if (!trm_pread(t.fd, head, TRM_RECORD_BASE, offset)) return TRM_SHORT_READ;
    trm_record r;
    trm_decode_record(head, &r);
    if (r.valid == 1) {
      Node* n = find_node(t, r.id);
      // The offset must match too: a valid record elsewhere under the same id is a stale copy that
      // should have been disabled.
      if (!n || n->offset != offset) return TRM_NO_NODE;
      for (uint32_t link : {r.parent, r.prev, r.next, r.first_child, r.last_child}) {
        if (link && !find_node(t, link)) return TRM_NO_NODE;
      }
      ++valid;
    } else if (r.valid != 0) {
      return TRM_NOT_FOUND;
    }
    offset += TRM_HEAD_SIZE + uint64_t{r.length};
  }
  // The extra one is the root, which has a record but no entry in nodes. Nodes missing from the
  // file show up here as a count that is too low.
  return valid == t.nodes.size() + 1 ? 0 : TRM_NO_NODE;
}

void backup(Tree& t) {
  // Runs only after a save whose check succeeded, so ".bak" is not replaced by a file that failed
  // it. Every eleventh such save makes a copy; the ten between only raise save_count.
  if (t.busy || t.memory_only) return;
  if (++t.save_count < kBackupEvery) return;
  t.save_count = 0;
  flush(t);
  t.busy = true;
  // The copy replaces the backup only once it is whole.
  kx_copy_file(t.path.c_str(), (t.path + ".bak").c_str());
  t.busy = false;
}

int save_tree(Tree& t) {
  if (!t.changed) return 0;
  int rc = save_node(t, t.root);
  for (auto& [id, n] : t.nodes) {
    // A failure does not stop the loop: the other nodes are still written, and the first error is
    // the one returned. Nodes that were written have lost their flags, so a retry touches only the
    // rest.
    if (int r = save_node(t, *n); r && !rc) rc = r;
  }
  // Leaving here keeps changed set, which makes the scheduler or the next operation try again.
  if (rc) return rc;
  t.changed = false;
  flush(t);
  auto start = std::chrono::steady_clock::now();
  int checked = check_file(t);
  g_check_ns += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (checked != 0) {
    report(t, TRM_CHECK_FAILED, "check after save failed");
    em_set_critical_error(TRM_CHECK_FAILED);
    return TRM_CHECK_FAILED;
  }
  backup(t);
  return 0;
}

// ---- loading ----

// Keeps a copy of the file beside it as ".old" (the file itself stays), once
// per opening, so that ".old" holds the file as it was found.
void keep_old(Tree& t) {
  // Without this guard a second repair during the same opening would replace the file as found
  // with one already altered.
  if (t.old_kept) return;
  flush(t);
  kx_copy_file(t.path.c_str(), (t.path + ".old").c_str());
  t.old_kept = true;
}

// Whether stored bytes still have the hash stored with them. Files of other
// writers may have hashed bytes above 0x7F as signed: both forms are taken.
bool hash_matches(uint64_t stored, const uint8_t* p, uint32_t n) {
  if (trm_hash(p, n) == stored) return true;
  bool high = false;
  // For bytes below 0x80 the signed and unsigned readings agree, so a second computation could not
  // change the answer.
  for (uint32_t i = 0; i < n && !high; ++i) high = p[i] >= 0x80;
  if (!high) return false;
  // Only the upper half of the hash is computed anew with signed bytes; the lower half still comes
  // from trm_hash. For a first byte 0x80 the sum is 0xFFFFFFF0 + 0xFFFFFF80 = 0xFFFFFF70, which
  // folds to 0x0FFFFF80. Read as unsigned, the same byte would give 0x70.
  uint32_t h = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; ++i) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
    if (uint32_t g = h & 0xF0000000u) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return (uint64_t{h} << 32 | (trm_hash(p, n) & 0xFFFFFFFFu)) == stored;
}

// Puts the backup in place of the file, keeping the file as ".old".
bool restore_backup(Tree& t) {
  std::string bak = t.path + ".bak";
  if (t.busy || !kx_file_exist(bak.c_str())) return false;
  // Pending writes have to reach the file before it is copied to ".old". The file stays closed
  // afterwards, so the caller opens it again before loading.
  close_file(t);
  keep_old(t);
  t.busy = true;
  bool ok = kx_copy_file(bak.c_str(), t.path.c_str()) == 0;
  t.busy = false;
  t.append = TRM_HEADER_SIZE;
  return ok;
}

int create_new_file(Tree& t) {
  close_file(t);
  if (int rc = trm_replace_file(t.path, trm_new_file_bytes())) return rc;
  t.append = TRM_HEADER_SIZE;
  t.counter = 1;
  return open_file(t) ? 0 : TRM_SHORT_WRITE;
}

// Brings the root back to an unlinked, unwritten state but leaves its id alone, because the tree
// keeps its id when it is loaded again.
void reset_root(Tree& t) {
  t.root.parent = t.root.prev = t.root.next = t.root.first = t.root.last = nullptr;
  t.root.child_count = 0;
  t.root.held = true;
  t.root.offset = 0;
  t.root.flags = 0;
  t.root.rec = trm_record{};
  t.root.rec.created = now32();
}

struct Loaded {
  trm_record rec;
  uint32_t offset;
};

// What one pass over the file found. Nothing is altered during the scan; load_nodes acts on the
// result. At most one of damage and cut is set, since either ends the pass.
struct Scan {
  std::map<uint32_t, Loaded> latest;  // valid records by id, the later one kept
  std::vector<uint32_t> superseded;   // offsets of earlier copies
  std::vector<uint32_t> damaged;      // whole records whose contents or id fail their checks
  std::map<uint32_t, std::vector<Loaded>> rivals;  // copies of one id that are not the same node
  bool have_root = false;
  Loaded root{};
  uint32_t max_id = 0;
  uint64_t damage = 0;             // offset of a damaged record in the middle, 0 none
  uint64_t cut = 0;                // offset of an unfinished append at the end, 0 none
  uint64_t end = TRM_HEADER_SIZE;  // after the last whole record
};

bool same_node(const trm_record& a, const trm_record& b) {
  // Root ids change from one opening to the next, so two different ids above 0x80000000 still name
  // the same parent. Data is left out of the comparison because new data is a usual reason for a
  // second copy of a node.
  bool same_parent = a.parent == b.parent || (a.parent > 0x80000000u && b.parent > 0x80000000u);
  return same_parent && a.name_hash == b.name_hash;
}

// Of the copies that claim one id but are not the same node, the one whose
// place the other records agree with (parent, neighbours' links) is the node;
// the others carry a damaged id.
void resolve_rivals(Scan* s) {
  // Looks a record up among those the scan kept, with any root id leading to the root record.
  auto rec_of = [s](uint32_t id) -> const trm_record* {
    if (id > 0x80000000u) return s->have_root ? &s->root.rec : nullptr;
    auto it = s->latest.find(id);
    return it == s->latest.end() ? nullptr : &it->second.rec;
  };
  for (auto& [id, list] : s->rivals) {
    size_t best = 0;
    // A copy earns one point for an existing parent and one for each side that agrees, so 3 at
    // most. Take id 7 with parent 2, no prev and next 8: if node 2 exists, names 7 as first child,
    // and node 8 names 7 as prev, the score is 3. A copy with a damaged id seldom finds such
    // agreement.
    int best_score = -1;
    for (size_t k = 0; k < list.size(); ++k) {
      const trm_record& r = list[k].rec;
      const trm_record* parent = rec_of(r.parent);
      int score = parent ? 1 : 0;
      const trm_record* prev = r.prev ? rec_of(r.prev) : nullptr;
      const trm_record* next = r.next ? rec_of(r.next) : nullptr;
      if (r.prev ? prev && prev->next == id : parent && parent->first_child == id) ++score;
      if (r.next ? next && next->prev == id : parent && parent->last_child == id) ++score;
      // On equal scores the copy later in the file wins, because changed records are appended.
      if (score >= best_score) {
        best = k;
        best_score = score;
      }
    }
    // Until now latest held the copy read last, which need not be the best one.
    s->latest[id] = list[best];
    for (size_t k = 0; k < list.size(); ++k) {
      if (k == best) continue;
      if (same_node(list[k].rec, list[best].rec)) {
        s->superseded.push_back(list[k].offset);
      } else {
        s->damaged.push_back(list[k].offset);
      }
    }
  }
}

// Walks the file record by record and sorts what it finds into s. Returns an error only when
// reading fails; damage is a finding and returns 0. Where the length of a record cannot be relied
// on the walk must stop, since that length is the only way to the next record.
int scan_file(Tree& t, Scan* s) {
  uint64_t size = trm_file_size(t.fd);
  uint64_t offset = TRM_HEADER_SIZE;
  uint8_t counter_bytes[4] = {};
  if (!trm_pread(t.fd, counter_bytes, 4, 8)) return TRM_SHORT_READ;
  uint32_t counter = uint32_t{counter_bytes[0]} | uint32_t{counter_bytes[1]} << 8 | uint32_t{counter_bytes[2]} << 16 |
                     uint32_t{counter_bytes[3]} << 24;
  t.disabled_seen = 0;
  while (offset < size) {
    // The head alone is read first because a disabled record needs no more than its valid field
    // and length.
    if (size - offset < TRM_HEAD_SIZE) {
      // A new file's single zero byte where the first record goes is no
      // damage; any other short tail is an append a crash cut short.
      if (!(offset == TRM_HEADER_SIZE && size == TRM_HEADER_SIZE + 1)) s->cut = offset;
      break;
    }
    uint8_t head[TRM_RECORD_BASE] = {};
    if (!trm_pread(t.fd, head, TRM_HEAD_SIZE, offset)) return TRM_SHORT_READ;
    trm_record r;
    trm_decode_record(head, &r);
    if (r.valid > 1) {
      s->damage = offset;
      return 0;
    }
    uint64_t end = offset + TRM_HEAD_SIZE + uint64_t{r.length};
    // The record claims more bytes than the file has, which is what an append stopped half-way
    // looks like.
    if (end > size) {
      s->cut = offset;
      break;
    }
    if (r.valid == 0) {
      // Disabled records are stepped over without checking their contents.
      ++t.disabled_seen;
      offset = end;
      continue;
    }
    if (r.length < TRM_FIXED_SIZE || !trm_pread(t.fd, head, TRM_RECORD_BASE, offset)) {
      s->damage = offset;
      return 0;
    }
    trm_decode_record(head, &r);
    if (!trm_record_lengths_ok(r)) {
      s->damage = offset;
      return 0;
    }
    // The record is whole: damage inside it costs this node only.
    uint64_t parts = uint64_t{r.data_length} + r.name_length;
    std::vector<uint8_t> bytes(parts);
    if (parts && !trm_pread(t.fd, bytes.data(), static_cast<uint32_t>(parts), offset + TRM_RECORD_BASE)) {
      return TRM_SHORT_READ;
    }
    bool sound = r.root_flag <= 1 && hash_matches(r.data_hash, bytes.data(), r.data_length) &&
                 hash_matches(r.name_hash, bytes.data() + r.data_length, r.name_length);
    // Ids are given out after the counter is written (one more for a counter
    // write that storage lost); an id beyond that was never given out.
    if (r.root_flag == 0 && (r.id < 2 || r.id >= 0x80000000u || r.id > counter + 1)) sound = false;
    if (r.root_flag == 1 && r.id <= 0x80000000u) sound = false;
    if (!sound) {
      // The lengths are consistent here, so the walk can go on behind this record, unlike the
      // cases above that set damage.
      s->damaged.push_back(static_cast<uint32_t>(offset));
      offset = end;
      continue;
    }
    Loaded l{r, static_cast<uint32_t>(offset)};
    if (r.root_flag == 1) {
      // A root needs no rival check: the later copy is taken and the earlier one gets disabled.
      if (s->have_root) s->superseded.push_back(s->root.offset);
      s->have_root = true;
      s->root = l;
    } else {
      // try_emplace leaves an existing entry alone, so the earlier copy can still be compared with
      // the new one.
      auto [it, fresh] = s->latest.try_emplace(r.id, l);
      if (!fresh) {
        // A later copy replaces an earlier one only when it is plausibly the
        // same node; otherwise one of them carries a damaged id.
        if (same_node(it->second.rec, r) && !s->rivals.count(r.id)) {
          s->superseded.push_back(it->second.offset);
        } else {
          auto& list = s->rivals[r.id];
          // The first conflict brings the earlier copy into the list as well. From then on all
          // further copies of this id join the list, even those that match the last one.
          if (list.empty()) list.push_back(it->second);
          list.push_back(l);
        }
        it->second = l;
      }
      if (r.id > s->max_id) s->max_id = r.id;
    }
    offset = end;
  }
  // For a new file this is the header size, so the first record overwrites the filler byte.
  s->end = s->cut ? s->cut : std::min<uint64_t>(offset, size);
  if (t.disabled_seen >= kClearUpDisabled) t.need_clear_up = true;
  // Must wait for the end of the walk, since the neighbours that settle a dispute may stand later
  // in the file.
  resolve_rivals(s);
  return 0;
}

// Links every loaded node; sibling chains and child counts are rebuilt from
// the parent ids, so a change cut short by a crash leaves a sound tree.
// Returns the ids of nodes whose parent is missing.
std::vector<uint32_t> link_nodes(Tree& t) {
  std::map<Node*, std::vector<Node*>> children;
  std::vector<uint32_t> orphans;
  for (auto& [id, n] : t.nodes) {
    Node* p = find_node(t, n->rec.parent);
    // A node that names itself as parent is treated like one whose parent is missing, as it could
    // not be reached from the root.
    if (!n->rec.parent || !p || p == n.get()) {
      orphans.push_back(id);
      continue;
    }
    children[p].push_back(n.get());
  }
  // Follows the stored chain as far as it is believable, then adds the children it missed in order
  // of id. If 3, 5 and 9 name this parent and the chain runs 5, 3 and ends, the result is 5, 3, 9.
  // A node that was appended just before a stop, and that no sibling points at yet, comes back
  // this way.
  auto relink = [&](Node* p) {
    std::vector<Node*>& list = children[p];
    std::vector<Node*> order;
    std::set<Node*> seen;
    Node* cur = p->rec.first_child ? find_node(t, p->rec.first_child) : nullptr;
    // Stops the chain at a node that belongs to another parent, is already linked or was met
    // before, so a loop in the stored links cannot hold it.
    while (cur && cur != &t.root && cur->parent == nullptr && find_node(t, cur->rec.parent) == p && !seen.count(cur)) {
      seen.insert(cur);
      order.push_back(cur);
      cur = cur->rec.next ? find_node(t, cur->rec.next) : nullptr;
    }
    for (Node* c : list) {
      if (!seen.count(c)) order.push_back(c);
    }
    p->first = order.empty() ? nullptr : order.front();
    p->last = order.empty() ? nullptr : order.back();
    p->child_count = static_cast<uint32_t>(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      order[i]->parent = p;
      order[i]->prev = i ? order[i - 1] : nullptr;
      order[i]->next = i + 1 < order.size() ? order[i + 1] : nullptr;
    }
  };
  relink(&t.root);
  for (auto& [id, n] : t.nodes) relink(n.get());
  // What differs from the stored records is written back.
  auto compare = [&](Node& n) {
    trm_record want = record_of(t, n);
    uint32_t f = 0;
    if (want.parent != n.rec.parent && !(want.parent > 0x80000000u && n.rec.parent > 0x80000000u)) f |= kParent;
    // Two root ids count as equal. Otherwise every reopening would flag the records that name the
    // root, merely because the tree id is new.
    auto differ = [](uint32_t a, uint32_t b) { return a != b && !(a > 0x80000000u && b > 0x80000000u); };
    if (differ(want.prev, n.rec.prev)) f |= kPrev;
    if (differ(want.next, n.rec.next)) f |= kNext;
    if (differ(want.first_child, n.rec.first_child)) f |= kFirst;
    if (differ(want.last_child, n.rec.last_child)) f |= kLast;
    if (want.child_count != n.rec.child_count) f |= kCount;
    if (f) {
      n.flags |= f;
      t.changed = true;
    }
  };
  compare(t.root);
  for (auto& [id, n] : t.nodes) compare(*n);
  return orphans;
}

void free_nodes(Tree& t) {
  t.nodes.clear();
  reset_root(t);
}

// Loads the file's records into the tree. Damage in the middle, or a node
// whose parent is missing, falls back to the backup, or without one keeps
// what stands before the damage.
int load_nodes(Tree& t, bool second_try = false) {
  Scan s;
  if (int rc = scan_file(t, &s)) return rc;
  if (s.cut) {
    // An append that a crash cut short: nothing points at it yet.
    report(t, TRM_DAMAGED_RECORD, "unfinished record cut off");
    // cut and damage exclude each other, so after this truncation the scan result still holds and
    // no second scan is needed.
    flush(t);
    keep_old(t);
    if (::ftruncate(t.fd, static_cast<off_t>(s.cut)) != 0) return TRM_SHORT_WRITE;
  }
  if (s.damage) {
    report(t, TRM_DAMAGED_RECORD, "damaged record");
    // second_try limits this to one restore per load: if the backup is damaged as well, the code
    // below cuts it instead of copying it again.
    if (!second_try && restore_backup(t)) {
      if (!open_file(t)) return TRM_SHORT_READ;
      return load_nodes(t, true);
    }
    keep_old(t);
    if (::ftruncate(t.fd, static_cast<off_t>(s.damage)) != 0) return TRM_SHORT_WRITE;
    // The scan ended at the damage without settling rivals, so its result is dropped and the
    // shortened file is read anew.
    return load_nodes(t, true);
  }
  if (!s.damaged.empty()) {
    // Left out and disabled, so that file and memory agree; the file as it
    // was found stays in ".old".
    report(t, TRM_DAMAGED_RECORD, "damaged records left out, kept in .old");
    keep_old(t);
    for (uint32_t off : s.damaged) disable_record(t, off);
  }
  free_nodes(t);
  // Each node may have just one valid record, or check_file would refuse the file after the next
  // save.
  for (uint32_t off : s.superseded) disable_record(t, off);
  if (s.have_root) {
    t.root.rec = s.root.rec;
    t.root.offset = s.root.offset;
    t.root.held = true;
  }
  for (auto& [id, l] : s.latest) {
    auto n = std::make_unique<Node>();
    n->id = id;
    n->rec = l.rec;
    n->offset = l.offset;
    t.nodes[id] = std::move(n);
  }
  // The scan accepts an id one above the stored counter. Raising the counter here keeps that id
  // from being the next one tried.
  if (s.max_id > t.counter) t.counter = s.max_id;
  std::vector<uint32_t> orphans = link_nodes(t);
  if (!orphans.empty()) {
    report(t, TRM_NO_PARENT, "node without parent");
    if (!second_try && restore_backup(t)) {
      if (!open_file(t)) return TRM_SHORT_READ;
      return load_nodes(t, true);
    }
    keep_old(t);
    // Without a backup the orphans (and what hangs below them) are dropped.
    for (uint32_t id : orphans) disable_record(t, t.nodes[id]->offset);
    flush(t);
    return load_nodes(t, true);
  }
  t.append = std::max<uint64_t>(s.end, TRM_HEADER_SIZE);
  if (!s.have_root) {
    // A file without a root record gets one at the next save: the flag makes save_node append it,
    // and changed makes trm_open_tree_impl save at once.
    t.root.flags = kLength;
    t.changed = true;
  }
  return 0;
}

// Returns an empty string on failure, so callers recognise it by testing the size.
std::string read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes(trm_file_size(fd), '\0');
  bool ok = trm_pread(fd, bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  ::close(fd);
  return ok ? bytes : std::string();
}

// Does not check the range: the caller makes sure that four bytes exist from at onwards.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(b[at + 3])} << 24;
}

// Version 1 to 2, through a temporary file. The old file stays untouched on failure.
int convert_v1(Tree& t) {
  // The whole result is built in memory and the file replaced at the end, so an early return
  // leaves the old file as it was.
  std::string old = read_whole(t.path);
  if (old.size() < 12) return TRM_SHORT_READ;
  std::string out = trm_new_file_bytes();
  out.resize(TRM_HEADER_SIZE);
  // The id counter keeps its place at bytes 8 to 11; the rest of the header is that of a new file.
  for (int i = 0; i < 4; ++i) out[8 + i] = old[8 + i];
  size_t at = 12;
  uint32_t stamp = static_cast<uint32_t>(t.last_access);
  while (at < old.size()) {
    // The reads below reach byte 43 of the record, so TRM_V1_FIXED_SIZE must not be less than 44.
    if (old.size() - at < TRM_V1_FIXED_SIZE) return TRM_SHORT_READ;
    uint16_t valid = static_cast<uint16_t>(static_cast<uint8_t>(old[at]) | static_cast<uint8_t>(old[at + 1]) << 8);
    trm_record r;
    r.id = le32(old, at + 8);
    r.parent = le32(old, at + 12);
    r.prev = le32(old, at + 16);
    r.next = le32(old, at + 20);
    r.first_child = le32(old, at + 24);
    r.last_child = le32(old, at + 28);
    r.child_count = le32(old, at + 32);
    r.data_length = le32(old, at + 36);
    r.name_length = le32(old, at + 40);
    at += TRM_V1_FIXED_SIZE;
    // Comparing with the bytes that remain, in 64 bits, keeps two large lengths from wrapping
    // around to a small sum.
    if (r.name_length > TRM_MAX_NAME || old.size() - at < uint64_t{r.data_length} + r.name_length) {
      return TRM_SHORT_READ;
    }
    std::string data = old.substr(at, r.data_length);
    std::string name = old.substr(at + r.data_length, r.name_length);
    at += r.data_length + r.name_length;
    if (valid == 0) continue;
    // Version 1 calls the root 1. It becomes a tree id both in its own record and in the links to
    // it; 0 stays 0 and still means no link.
    auto root = [](uint32_t id) { return id == 1 ? kFirstTreeId : id; };
    r.root_flag = r.id == 1 ? 1 : 0;
    r.id = root(r.id);
    r.parent = root(r.parent);
    r.prev = root(r.prev);
    r.next = root(r.next);
    r.first_child = root(r.first_child);
    r.last_child = root(r.last_child);
    // The old records bring no hashes into this conversion, but scan_file and the searches depend
    // on them.
    r.data_hash = trm_hash(data.data(), r.data_length);
    r.name_hash = trm_hash(name.data(), r.name_length);
    r.created = r.saved = stamp;
    r.length = TRM_FIXED_SIZE + r.data_length + r.name_length;
    uint8_t head[TRM_RECORD_BASE];
    trm_encode_record(r, head);
    out.append(reinterpret_cast<char*>(head), TRM_RECORD_BASE);
    out += data;
    out += name;
  }
  // Gives a file without records the same shape as a newly made one, which scan_file does not take
  // for damage.
  if (out.size() == TRM_HEADER_SIZE) out += '\0';
  t.busy = true;
  int rc = trm_replace_file(t.path, out);
  t.busy = false;
  return rc;
}

// Opens (or makes) the tree's file and loads it.
int open_store(Tree& t) {
  t.old_kept = false;
  // A repair changes the file and goes round again, so its result is examined like any other file.
  // An unreadable header, for instance, costs one pass; the next one finds either the copied
  // backup or no file, and then makes a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!kx_file_exist(t.path.c_str())) {
      if (int rc = create_new_file(t)) return rc;
      break;
    }
    if (!open_file(t)) return TRM_SHORT_READ;
    uint8_t head[12] = {};
    if (!trm_pread(t.fd, head, 12, 0)) {
      report(t, TRM_SHORT_READ, "header unreadable");
      // Closed before the rename, because an open descriptor would follow the file to its new
      // name.
      close_file(t);
      // Moved aside whole, never deleted.
      ::rename(t.path.c_str(), (t.path + ".old").c_str());
      if (kx_file_exist((t.path + ".bak").c_str())) {
        kx_copy_file((t.path + ".bak").c_str(), t.path.c_str());
      }
      continue;
    }
    uint16_t version = static_cast<uint16_t>(head[2] | head[3] << 8);
    if (version < 2) {
      close_file(t);
      if (int rc = convert_v1(t)) {
        // Kept for a later attempt; this run works on an empty tree in memory.
        report(t, rc, "version 1 file not converted");
        t.memory_only = true;
        t.counter = 1;
        return 0;
      }
      continue;
    }
    t.counter = uint32_t{head[8]} | uint32_t{head[9]} << 8 | uint32_t{head[10]} << 16 | uint32_t{head[11]} << 24;
    break;
  }
  if (t.memory_only) return 0;
  if (!open_file(t)) return TRM_SHORT_READ;
  // With a counter of 0 the first node would get id 1, which scan_file refuses.
  if (t.counter == 0) t.counter = 1;
  return load_nodes(t);
}

// Compacts the file through a temporary file, dropping disabled records.
int compact(Tree& t) {
  // Expects the tree's file to be closed. Records keep their order but move to lower offsets, so
  // offsets held in memory are void afterwards and the nodes have to be dropped or loaded again.
  std::string old = read_whole(t.path);
  if (old.size() < TRM_HEADER_SIZE) return TRM_SHORT_READ;
  std::string out = old.substr(0, TRM_HEADER_SIZE);
  size_t at = TRM_HEADER_SIZE;
  while (at + TRM_RECORD_BASE <= old.size()) {
    trm_record r;
    trm_decode_record(reinterpret_cast<const uint8_t*>(old.data() + at), &r);
    size_t end = at + TRM_HEAD_SIZE + r.length;
    if (end > old.size() || r.valid > 1) break;
    if (r.valid == 1) out.append(old, at, end - at);
    at = end;
  }
  if (out.size() == TRM_HEADER_SIZE) out += '\0';
  t.busy = true;
  int rc = trm_replace_file(t.path, out);
  t.busy = false;
  if (!rc) t.need_clear_up = false;
  return rc;
}

// Unlinks n and flags the parent and the neighbours that pointed at it. The flags of n stay
// unchanged and its own children remain attached; the caller either links it elsewhere or erases
// it.
Node* take_child(Node* parent, Node* n) {
  if (n->prev) {
    n->prev->next = n->next;
    n->prev->flags |= kNext;
  } else {
    parent->first = n->next;
    parent->flags |= kFirst;
  }
  if (n->next) {
    n->next->prev = n->prev;
    n->next->flags |= kPrev;
  } else {
    parent->last = n->prev;
    parent->flags |= kLast;
  }
  --parent->child_count;
  parent->flags |= kCount;
  n->prev = n->next = nullptr;
  n->parent = nullptr;
  return n;
}

// Expects n to be unlinked already, otherwise its old siblings would go on pointing at it.
void append_child(Node* parent, Node* n) {
  n->parent = parent;
  n->prev = parent->last;
  n->next = nullptr;
  if (parent->last) {
    parent->last->next = n;
    parent->last->flags |= kNext;
  } else {
    parent->first = n;
    parent->flags |= kFirst;
  }
  parent->last = n;
  ++parent->child_count;
  parent->flags |= kLast | kCount;
  n->flags |= kParent | kPrev | kNext;
}

bool is_below(const Node* candidate, const Node* n) {
  // Walks upwards and counts the node itself as below, so this one test also refuses making a node
  // its own parent.
  for (const Node* p = candidate; p; p = p->parent) {
    if (p == n) return true;
  }
  return false;
}

std::string tree_path(const char* path) {
  std::string p(path);
  // A path with a separator is used as given, up to 512 characters; a bare name goes into the
  // system directory. An empty result means there is no such directory, and the callers return
  // EM_NO_PATH.
  if (p.find('/') != std::string::npos || p.find('\\') != std::string::npos) return p.substr(0, 512);
  std::string dir = em_get_system_path();
  if (dir.empty()) return {};
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + p;
}

Tree* tree_by_path(const std::string& path) {
  for (auto& [id, t] : g_trees) {
    // Case is ignored, so paths that differ only in case share one open tree.
    if (strcasecmp(t->path.c_str(), path.c_str()) == 0) return t.get();
  }
  return nullptr;
}

int close_tree(Tree& t, bool compaction) {
  write_counter(t);
  save_tree(t);
  close_file(t);
  t.nodes.clear();
  // Comes after the last save and the close, so the compacted file holds the final state. No
  // reload is needed, as the nodes are already gone.
  if (compaction && t.need_clear_up && !t.memory_only) compact(t);
  // Destroys the tree that t refers to; callers must not use it after this call.
  g_trees.erase(t.id);
  return 0;
}

void delete_subtree(Tree& t, Node* n) {
  while (n->first) delete_subtree(t, n->first);
  // By now the children are gone, so a deletion that stops part-way leaves no valid child below a
  // disabled parent. The root must not be passed in, since it has no parent to be taken from.
  disable_record(t, n->offset);
  take_child(n->parent, n);
  t.nodes.erase(n->id);
}

// The name as a search compares it: cut at 255, a leading "*" dropped, any
// other "*" ends it.
std::string search_text(const char* name, uint32_t length) {
  std::string text(name ? name : "", name ? std::min<uint32_t>(length, TRM_MAX_NAME) : 0);
  // "*ab*cd" becomes "ab". The result is compared for equality with whole names, so the star does
  // not act as a wildcard.
  if (!text.empty() && text[0] == '*') text.erase(0, 1);
  text = text.substr(0, text.find('*'));
  return text;
}

Node* search_from(Tree& t, Node* start, const char* name, uint32_t name_length, const void* data,
                  uint32_t data_length) {
  // Tries three passes over the siblings from start onwards: name hash, data hash, then name text.
  // The first two need only what is in memory; the last may read names from the file. A name with
  // a star skips the first pass, because its hash would cover the star as well.
  bool star = name && std::memchr(name, '*', name_length) != nullptr;
  uint64_t data_hash = trm_hash(data, data ? data_length : 0);
  if (!star) {
    uint64_t name_hash = trm_hash(name, name ? name_length : 0);
    for (Node* c = start; c; c = c->next) {
      // A hash of 0 counts as nothing to look for, here as in the data pass.
      if (name_hash && c->rec.name_hash == name_hash) return c;
    }
  }
  if (data_hash) {
    for (Node* c = start; c; c = c->next) {
      if (c->rec.data_hash == data_hash) return c;
    }
  }
  std::string text = search_text(name, name_length);
  for (Node* c = start; c; c = c->next) {
    std::string child;
    if (node_name(t, *c, &child) == 0 && child == text) return c;
  }
  return nullptr;
}

void touch(Tree& t) { t.last_access = now(); }

}  // namespace

// ---- module ----

int init_tree_manager_module() {
  g_trees.clear();
  return 0;
}

int uninit_tree_manager_module() {
  trm_clear();
  return 0;
}

void trm_reset_tree_ids_for_test() {
  // Does nothing while a tree is open, so ids in use are not handed out again.
  if (g_trees.empty()) g_last_tree_id = 0;
}

void trm_clear() {
  while (!g_trees.empty()) close_tree(*g_trees.begin()->second, false);
}

void trm_scheduler() {
  // The ids are copied first, and each tree is looked up again by its id before use.
  std::vector<uint32_t> ids;
  for (auto& [id, t] : g_trees) ids.push_back(id);
  for (uint32_t id : ids) {
    Tree* t = find_tree(id);
    if (!t) continue;
    // Also the retry for a save that failed, and the save for moves among siblings, which only
    // mark the tree as changed.
    save_tree(*t);
    // If the clock went backwards, the plain difference would wrap to a huge value and close the
    // file at once; this gives 0 instead.
    auto idle = [&] { return now() >= t->last_access ? now() - t->last_access : 0; };
    if (t->fd >= 0) {
      if (idle() > kIdleCloseMs) {
        close_file(*t);
        // Restarts the idle time. Compaction thus comes more than 5 minutes after the close, which
        // itself comes more than 10 minutes after the last access.
        t->last_access = now();
      }
      continue;
    }
    if (!t->memory_only && idle() > kClearUpMs && t->need_clear_up && !t->busy) {
      // Compact, then load again: the record offsets have moved.
      t->nodes.clear();
      reset_root(*t);
      if (compact(*t) == 0 && open_file(*t)) {
        load_nodes(*t);
        save_tree(*t);
      }
      close_file(*t);
      t->last_access = now();
    }
  }
}

int trm_load_default_tree() { return 0; }

uint64_t trm_check_nanoseconds() { return g_check_ns; }

// ---- operations ----

int trm_open_tree_impl(const char* path, int32_t mode, uint32_t* tree_id) {
  std::string full = tree_path(path);
  if (full.empty()) return EM_NO_PATH;
  // An open tree is shared and its users are not counted: all get the same id, and a single close
  // ends it for them all.
  if (Tree* open = tree_by_path(full)) {
    *tree_id = open->id;
    return 0;
  }
  auto t = std::make_unique<Tree>();
  t->path = full;
  t->mode = mode;
  t->last_access = now();
  reset_root(*t);
  // The id has to be set before loading, because link_nodes compares links through link_id, which
  // uses it.
  t->id = next_tree_id();
  t->root.id = t->id;
  if (int rc = open_store(*t)) {
    // Tree closes nothing when it is destroyed, so each failing exit has to close the file itself.
    close_file(*t);
    return rc;
  }
  // Repairs made during loading are written before the caller gets the id.
  if (t->changed) {
    if (int rc = save_tree(*t)) {
      close_file(*t);
      return rc;
    }
  }
  *tree_id = t->id;
  g_trees[t->id] = std::move(t);
  return 0;
}

int trm_close_tree_by_id(uint32_t tree_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  return close_tree(*t, true);
}

int trm_destroy_tree_impl(const char* path) {
  std::string full = tree_path(path);
  if (full.empty()) return EM_NO_PATH;
  // The tree is closed before its file is removed, so no later save can come from memory. The
  // ".old" copy is left in place.
  if (Tree* t = tree_by_path(full)) close_tree(*t, false);
  ::unlink((full + ".bak").c_str());
  return ::unlink(full.c_str()) == 0 ? 0 : errno;
}

int trm_tree_exist_impl(const char* path) {
  std::string full = tree_path(path);
  return !full.empty() && kx_file_exist(full.c_str()) ? 1 : 0;
}

int trm_create_node_impl(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length, const void* data,
                         uint32_t data_length, uint32_t* node_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  if (name_length > TRM_MAX_NAME) return EM_INVALID_ARGUMENT;
  Node* parent = find_node(*t, parent_id);
  if (!parent) return TRM_NO_PARENT;
  touch(*t);
  // Ids run from 2 to 0x7FFFFFFF. After the last one the search starts at 2 again and skips ids
  // that are still in use.
  uint32_t id = t->counter + 1 > 0x7FFFFFFFu ? 2 : t->counter + 1;
  while (t->nodes.count(id)) id = id + 1 > 0x7FFFFFFFu ? 2 : id + 1;
  uint32_t old_counter = t->counter;
  t->counter = id;
  // The counter goes to the file before the record, because scan_file refuses ids too far beyond
  // the stored counter.
  if (int rc = write_counter(*t)) {
    t->counter = old_counter;
    return rc;
  }
  auto n = std::make_unique<Node>();
  n->id = id;
  n->held = true;
  if (data && data_length) n->data.assign(static_cast<const char*>(data), data_length);
  if (name && name_length) n->name.assign(name, name_length);
  n->rec.data_length = static_cast<uint32_t>(n->data.size());
  n->rec.name_length = static_cast<uint32_t>(n->name.size());
  n->rec.data_hash = trm_hash(n->data.data(), n->rec.data_length);
  n->rec.name_hash = trm_hash(n->name.data(), n->rec.name_length);
  n->rec.created = now32();
  Node* raw = n.get();
  // Set early so that the appended record already names its parent and previous sibling. Neither
  // of them points back yet, so a failed append leaves the tree in memory as it was.
  raw->parent = parent;
  raw->prev = parent->last;
  // The record goes to the file whole before anything points at it.
  if (int rc = append_record(*t, *raw, raw->data, raw->name, raw->extra)) {
    t->counter = old_counter;
    write_counter(*t);
    return rc;
  }
  // Cleared because append_child does the linking itself, this time on both sides.
  raw->parent = nullptr;
  raw->prev = nullptr;
  t->nodes[id] = std::move(n);
  append_child(parent, raw);
  // The record in the file already has these links. What remains to be saved is the parent and the
  // sibling that used to be last.
  raw->flags &= ~(kParent | kPrev | kNext);
  t->changed = true;
  *node_id = id;
  return save_tree(*t);
}

int trm_delete_node_impl(uint32_t tree_id, uint32_t node_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  // The root is refused since it has no parent to be unlinked from; trm_delete_all_children can
  // empty it instead.
  if (!n || n == &t->root) return TRM_NO_NODE;
  touch(*t);
  delete_subtree(*t, n);
  t->changed = true;
  return save_tree(*t);
}

int trm_delete_all_children(uint32_t tree_id, uint32_t node_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  while (n->first) delete_subtree(*t, n->first);
  t->changed = true;
  return save_tree(*t);
}

namespace {
// Replaces a held or loaded part; a new length rewrites the record.
int set_part(Tree& t, Node& n, bool name_part, const void* bytes, uint32_t length) {
  std::string data, name, extra;
  // All parts are loaded, not just the one that changes: save_node writes a changed held node from
  // memory as a whole, and its record may move.
  if (!n.held) {
    int rc = node_data(t, n, &data);
    if (!rc) rc = node_name(t, n, &name);
    if (!rc) rc = node_extra(t, n, &extra);
    if (rc) return rc;
    n.data = data;
    n.name = name;
    n.extra = extra;
    n.held = true;
  }
  std::string& part = name_part ? n.name : n.data;
  uint32_t& stored = name_part ? n.rec.name_length : n.rec.data_length;
  uint64_t& hash = name_part ? n.rec.name_hash : n.rec.data_hash;
  if (!bytes || length == 0) {
    // Clearing a part that is already empty is no change and causes no write.
    if (part.empty()) return 0;
    part.clear();
  } else {
    part.assign(static_cast<const char*>(bytes), length);
  }
  // Must come before the stored length is updated. Changing "ab" to "cd" rewrites the record in
  // place, while "ab" to "abc" sets kLength and moves it.
  if (stored != part.size()) n.flags |= kLength;
  stored = static_cast<uint32_t>(part.size());
  hash = trm_hash(part.data(), stored);
  n.flags |= name_part ? kName : kData;
  t.changed = true;
  return 0;
}
}  // namespace

int trm_set_data_impl(uint32_t tree_id, uint32_t node_id, const void* data, uint32_t length) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  if (int rc = set_part(*t, *n, false, data, length)) return rc;
  return save_tree(*t);
}

int trm_set_name_impl(uint32_t tree_id, uint32_t node_id, const char* name, uint32_t length) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  if (length > TRM_MAX_NAME) return EM_INVALID_ARGUMENT;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  if (int rc = set_part(*t, *n, true, name, length)) return rc;
  return save_tree(*t);
}

int trm_get_data_impl(uint32_t tree_id, uint32_t node_id, void* buffer, uint32_t* length) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  uint32_t need = n->rec.data_length;
  if (need == 0) {
    *length = 0;
    return 0;
  }
  // length is the buffer size on entry and the data size on return. A call with a null buffer
  // therefore just asks for the size.
  if (!buffer || *length < need) {
    *length = need;
    return EM_BUFFER_TOO_SMALL;
  }
  std::string data;
  if (int rc = node_data(*t, *n, &data)) return rc;
  std::memcpy(buffer, data.data(), need);
  *length = need;
  return 0;
}

int trm_get_name_impl(uint32_t tree_id, uint32_t node_id, char* name) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  std::string text;
  if (n == &t->root) {
    // The root answers with its file path, so name needs room for 255 characters and the closing
    // zero.
    text = t->path.substr(0, 255);
  } else {
    if (n->rec.name_length == 0) return TRM_NO_NAME;
    if (int rc = node_name(*t, *n, &text)) return rc;
  }
  std::memcpy(name, text.c_str(), text.size() + 1);
  return 0;
}

int trm_set_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t parent_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n || n == &t->root) return TRM_NO_NODE;
  Node* p = find_node(*t, parent_id);
  // Naming the present parent leaves the node where it is among its siblings; any other parent
  // gets it as last child.
  if (p == n->parent) return 0;
  // Moving a node below itself would cut the whole branch off from the root and close a loop.
  if (!p || is_below(p, n)) return TRM_NO_PARENT;
  touch(*t);
  take_child(n->parent, n);
  append_child(p, n);
  t->changed = true;
  return save_tree(*t);
}

int trm_move_up_impl(uint32_t tree_id, uint32_t node_id, uint32_t steps) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n || n == &t->root) return TRM_NO_NODE;
  Node* parent = n->parent;
  if (steps == 0 || !n->prev) return 0;
  Node* target = n->prev;
  // Too many steps end at the first sibling. With children A B C D, moving D up by 2 stops at B
  // and gives A D B C.
  for (uint32_t i = 1; i < steps && target->prev; ++i) target = target->prev;
  take_child(parent, n);
  n->parent = parent;
  n->next = target;
  n->prev = target->prev;
  if (target->prev) {
    target->prev->next = n;
    target->prev->flags |= kNext;
  } else {
    parent->first = n;
  }
  target->prev = n;
  // Makes up for the decrement in take_child, so the count ends as it began.
  ++parent->child_count;
  n->flags |= kPrev | kNext;
  target->flags |= kPrev;
  parent->flags |= kFirst | kLast | kCount;
  // Moves do not save: the new order reaches the file with the next save_tree, from another
  // operation, the scheduler or the close.
  t->changed = true;
  return 0;
}

int trm_move_down_impl(uint32_t tree_id, uint32_t node_id, uint32_t steps) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n || n == &t->root) return TRM_NO_NODE;
  Node* parent = n->parent;
  if (steps == 0 || !n->next) return 0;
  Node* target = n->next;
  // The mirror of moving up: with A B C D, moving A down by 2 stops at C and gives B C A D.
  for (uint32_t i = 1; i < steps && target->next; ++i) target = target->next;
  take_child(parent, n);
  n->parent = parent;
  n->prev = target;
  n->next = target->next;
  if (target->next) {
    target->next->prev = n;
    target->next->flags |= kPrev;
  } else {
    parent->last = n;
  }
  target->next = n;
  ++parent->child_count;
  n->flags |= kPrev | kNext;
  target->flags |= kNext;
  parent->flags |= kFirst | kLast | kCount;
  t->changed = true;
  return 0;
}

int trm_get_children_impl(uint32_t tree_id, uint32_t node_id, uint32_t* ids, uint32_t* count) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  if (n->child_count == 0) {
    *count = 0;
    return 0;
  }
  // count is the room in ids on entry and the number of children on return. If the room is too
  // small no id is written, and count tells how much is needed.
  if (!ids || *count < n->child_count) {
    *count = n->child_count;
    return EM_BUFFER_TOO_SMALL;
  }
  uint32_t i = 0;
  for (Node* c = n->first; c; c = c->next) ids[i++] = c->id;
  *count = i;
  return 0;
}

int trm_find_first_node_impl(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length,
                             const void* data, uint32_t data_length, uint32_t* node_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* p = find_node(*t, parent_id);
  if (!p) return TRM_NO_PARENT;
  touch(*t);
  Node* hit = search_from(*t, p->first, name, name_length, data, data_length);
  if (!hit) return TRM_NOT_FOUND;
  *node_id = hit->id;
  return 0;
}

int trm_find_next_node_impl(uint32_t tree_id, uint32_t parent_id, uint32_t current_id, const char* name,
                            uint32_t name_length, const void* data, uint32_t data_length, uint32_t* node_id) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* p = find_node(*t, parent_id);
  if (!p) return TRM_NO_PARENT;
  Node* cur = find_node(*t, current_id);
  if (!cur) return TRM_NO_NODE;
  // The search goes on along the siblings of the current node, so that node has to be a child of
  // the given parent. The root, having no parent, always ends here.
  if (cur->parent != p) return TRM_NOT_BELOW;
  touch(*t);
  // Starts behind the current node, so passing each hit back in as current_id steps through the
  // later matches.
  Node* hit = search_from(*t, cur->next, name, name_length, data, data_length);
  if (!hit) return TRM_NOT_FOUND;
  *node_id = hit->id;
  return 0;
}

// ---- posted work of the public calls ----

int trm_open_tree(const char* path, int32_t mode, uint32_t* tree_id) { return trm_open_tree_impl(path, mode, tree_id); }
int trm_close_tree(uint32_t tree_id) { return trm_close_tree_by_id(tree_id); }
int trm_destroy_tree(const char* path) { return trm_destroy_tree_impl(path); }
int trm_tree_exist(const char* path) { return trm_tree_exist_impl(path); }
int trm_create_node(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length, const void* data,
                    uint32_t data_length, uint32_t* node_id) {
  return trm_create_node_impl(tree_id, parent_id, name, name_length, data, data_length, node_id);
}
int trm_delete_node(uint32_t tree_id, uint32_t node_id) { return trm_delete_node_impl(tree_id, node_id); }
int trm_get_name(uint32_t tree_id, uint32_t node_id, char* name) { return trm_get_name_impl(tree_id, node_id, name); }
int trm_set_data(uint32_t tree_id, uint32_t node_id, const void* data, uint32_t length) {
  return trm_set_data_impl(tree_id, node_id, data, length);
}
int trm_get_data(uint32_t tree_id, uint32_t node_id, void* buffer, uint32_t* length) {
  return trm_get_data_impl(tree_id, node_id, buffer, length);
}
int trm_get_children(uint32_t tree_id, uint32_t node_id, uint32_t* ids, uint32_t* count) {
  return trm_get_children_impl(tree_id, node_id, ids, count);
}

namespace {
// One link of a node; 0 when there is none.
int get_link(uint32_t tree_id, uint32_t node_id, uint32_t* out, Node* Node::*link) {
  Tree* t = find_tree(tree_id);
  if (!t) return TRM_NO_TREE;
  Node* n = find_node(*t, node_id);
  if (!n) return TRM_NO_NODE;
  touch(*t);
  *out = link_id(*t, n->*link);
  return 0;
}
}  // namespace

int trm_get_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out) {
  // The five link queries differ only in the member pointer they pass. A top-level node gets the
  // tree id as its parent, and the root itself gets 0.
  return get_link(tree_id, node_id, out, &Node::parent);
}
int trm_get_first_child_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out) {
  return get_link(tree_id, node_id, out, &Node::first);
}
int trm_get_last_child_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out) {
  return get_link(tree_id, node_id, out, &Node::last);
}
int trm_get_next_brother_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out) {
  return get_link(tree_id, node_id, out, &Node::next);
}
int trm_get_prev_brother_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out) {
  return get_link(tree_id, node_id, out, &Node::prev);
}
