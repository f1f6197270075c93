/*
 * Shares out the missing units of one download among its server, peer and CDN pipes. A full pass
 * starts from a timer or from ds_start_dispatcher, and ds_do_dispatch picks one of four strategies
 * by file size, origin-only use and streaming mode. The multi-source strategy sorts the pipes by
 * what they can do, places failed blocks, extends working pipes along a map keyed by unit index,
 * feeds idle pipes and finally fetches some parts twice. It leaves its allocation lists and head
 * claim in the dispatcher, and ds_dispatch_at_pipe trims and extends them when a single pipe needs
 * work between full passes. Settings, node pool, connection hooks and random generator sit in
 * engine-wide state, so init_dispatcher_module has to load the settings first.
 */
#include "engine/dispatcher/dispatcher.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "engine/connect_manager/connect_manager.h"
#include "engine/data_manager/correct_manager.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

// Passed to start_timer as the device id, by which on_timer tells a one-shot run from the periodic
// one.
constexpr uint32_t kTimerPeriodic = 10;
constexpr uint32_t kTimerImmediate = 11;
// Bytes in one unit; speed_cap divides by it to turn a byte budget into units.
constexpr uint32_t kUnit = 16384;
constexpr uint32_t kSlowSpeed = 2048;
constexpr uint32_t kCdnLevel = 255;

// The state belongs to the engine, not to one dispatcher, so dispatchers share the settings, the
// slab, the hooks and the random generator.
ev_dispatcher_state& S() { return ev_g().dispatcher; }

// A range list that frees its nodes.
struct Ranges {
  kx_range_list l;
  Ranges() { range_list_init(&l); }
  ~Ranges() { range_list_clear(&l); }
  // Copying is barred because two objects would hold the same nodes and both destructors would
  // free them.
  Ranges(const Ranges&) = delete;
  Ranges& operator=(const Ranges&) = delete;
  // Taking the address of a Ranges yields the inner list, so it can be passed straight to the
  // range_list functions; a pointer to the wrapper itself needs std::addressof.
  kx_range_list* operator&() { return &l; }
  void add(const kx_range& r) {
    // Zero-length ranges are dropped here, so callers may pass the result of a subtraction without
    // testing it.
    if (r._num) range_list_add_range(&l, &r, nullptr, nullptr);
  }
  void add(const kx_range_list* o) { range_list_add_range_list(&l, o); }
  void sub(const kx_range_list* o) { range_list_delete_range_list(&l, o); }
  void sub(const kx_range& r) {
    if (r._num) range_list_delete_range(&l, &r, nullptr, nullptr);
  }
  // The old content is cleared first, so the source must not be this object's own list.
  void copy(const kx_range_list* o) {
    range_list_clear(&l);
    range_list_cp_range_list(o, &l);
  }
  uint32_t units() const { return range_list_get_total_num(&l); }
  bool empty() const { return l._node_size == 0; }
  // Returns a snapshot, which lets a caller loop over the runs while it changes the lists they
  // came from.
  std::vector<kx_range> runs() const {
    std::vector<kx_range> out;
    for (kx_range_node* n = l._head_node; n; n = n->_next_node) out.push_back(kx_range{n->_index, n->_num});
    return out;
  }
};

// Exclusive end in 64 bits, since index plus count can pass 32 bits: {4294967290, 10} ends at
// 4294967300 instead of wrapping to 4. Callers compare it with 0xFFFFFFFF before using it as a map
// key.
uint64_t end_of(const kx_range& r) { return uint64_t(r._index) + r._num; }
// Requires from <= to; otherwise the unsigned difference would wrap into a huge count.
kx_range make_range(uint64_t from, uint64_t to) { return kx_range{uint32_t(from), uint32_t(to - from)}; }

void add_list(kx_range_list* list, const kx_range& r) {
  if (r._num) range_list_add_range(list, &r, nullptr, nullptr);
}

// Copies the pointers out, so later calls that alter the manager's list cannot upset a loop over
// the result.
std::vector<data_pipe*> pipes_of(tagLIST* list) {
  std::vector<data_pipe*> out;
  if (!list) return out;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    out.push_back(static_cast<data_pipe*>(n->_data));
  }
  return out;
}

// A hook that is not set, or that returns non-zero, counts as having no pipes, so callers need no
// error path.
std::vector<data_pipe*> get_pipes(connect_manager* cm, int (*get)(connect_manager*, tagLIST**)) {
  tagLIST* list = nullptr;
  if (!get || get(cm, &list) != 0) return {};
  return pipes_of(list);
}

bool can_hold(data_pipe* pipe, const kx_range& r) {
  // An empty holdable list means no restriction, so the pipe passes for any range.
  return range_list_size(&pipe->_can_download_ranges) == 0 || range_list_is_include(&pipe->_can_download_ranges, &r);
}

bool can_hold_all(data_pipe* pipe, const kx_range_list* targets) {
  if (range_list_size(&pipe->_can_download_ranges) == 0) return true;
  // Every missing run must be held whole; one run held in part is enough to fail the pipe.
  for (kx_range_node* n = targets->_head_node; n; n = n->_next_node) {
    if (!range_list_is_include(&pipe->_can_download_ranges, n)) return false;
  }
  return true;
}

uint32_t file_units(dispatcher* ds) {
  const uint64_t size = ds->_data_info.get_file_size(ds->_data_info._user_data);
  return compute_unit_num(size);
}

// Streaming cap: at most vod_once_alloc_time seconds of the pipe's speed, at least one unit.
uint32_t speed_cap(data_pipe* pipe) {
  // The product is formed in 64 bits to avoid overflow. With 10 seconds and a speed of 32768 the
  // cap is 10 * 32768 / 16384 = 20 units; a speed of 0 gives 0, which the clamp raises to 1.
  const uint64_t units = uint64_t(S().cfg.vod_once_alloc_time) * pipe->_speed / kUnit;
  return uint32_t(std::clamp<uint64_t>(units, 1, 0xFFFFFFFFu));
}

// The end of the run of `list` holding unit o, 0 when none holds it.
uint64_t missing_run_end(const kx_range_list* list, uint64_t o) {
  // Runs are expected in ascending order, so the search can stop at the first one that starts
  // beyond o. Zero can stand for "none" because the end of a run is at least 1.
  for (kx_range_node* n = list->_head_node; n; n = n->_next_node) {
    if (o >= n->_index && o < end_of(*n)) return end_of(*n);
    if (n->_index > o) break;
  }
  return 0;
}

// Download map: unit index -> segment item.
struct dispatch_item {
  // Set to 1 when a working pipe's current range begins at this key.
  uint32_t starts = 0;
  // 1 when the segment from this key to the next is not to be handed out, because a pipe is on it
  // or because a missing run ended here.
  uint32_t taken = 0;
  // How many times the key was marked taken. The map walk treats a start with more than two marks
  // as shared.
  uint32_t count = 0;
  // Pipes whose range starts or ends at this key; the walk tells the two apart by comparing the
  // key with the pipe's range start.
  std::vector<data_pipe*> pipes;
};

// Block size of the slab and the size limit for pooling, so both uses must follow the same
// constant.
constexpr uint32_t kItemBlock = 96;

template <class T>
struct item_allocator {
  using value_type = T;
  item_allocator() = default;
  template <class U>
  item_allocator(const item_allocator<U>&) {}
  // The same test decides both where a node is allocated and where it is freed, so the slab must
  // not be created or destroyed while a download map exists. The maps are locals of a dispatch
  // call, which keeps this true.
  static bool pooled(size_t n) { return n == 1 && sizeof(T) <= kItemBlock && alignof(T) <= 8 && S().item_slab; }
  T* allocate(size_t n) {
    if (!pooled(n)) return std::allocator<T>().allocate(n);
    void* block = nullptr;
    // The map expects failure as an exception; returning null would make it build a node at
    // address zero.
    if (mpool_get_slip(S().item_slab, &block) != 0 || !block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) {
    if (pooled(n)) {
      mpool_free_slip(S().item_slab, p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const item_allocator<U>&) const {
    // The allocator has no state of its own, so memory obtained through one instance may be
    // released through another.
    return true;
  }
};
using download_map =
    std::map<uint32_t, dispatch_item, std::less<uint32_t>, item_allocator<std::pair<const uint32_t, dispatch_item>>>;

void download_map_update_item(download_map& map, uint32_t key, uint32_t starts, uint32_t taken, data_pipe* pipe,
                              uint32_t set_taken) {
  // A new key stores taken as given, whatever set_taken says. On an existing key, starts can only
  // be raised and taken changes only when set_taken is 1, so a later call can mention a key
  // without undoing an earlier mark.
  auto it = map.find(key);
  if (it == map.end()) {
    dispatch_item item;
    item.starts = starts;
    item.taken = taken;
    item.count = taken == 1 ? 1 : 0;
    if (pipe) item.pipes.push_back(pipe);
    map.emplace(key, std::move(item));
    return;
  }
  dispatch_item& item = it->second;
  if (starts == 1) item.starts = 1;
  if (set_taken == 1) {
    item.taken = taken;
    if (taken == 1) item.count += 1;
  }
  if (pipe) item.pipes.push_back(pipe);
}

// Used when a working pipe has been given a failed block: it must no longer be listed as waiting
// for the segment after its old range.
void download_map_erase_pipe(download_map& map, uint32_t key, data_pipe* pipe) {
  auto it = map.find(key);
  if (it == map.end()) return;
  auto& pipes = it->second.pipes;
  pipes.erase(std::remove(pipes.begin(), pipes.end(), pipe), pipes.end());
}

// Missing runs: their starts as free keys, their ends as taken keys.
void ds_build_uncomplete_map(download_map& map, const kx_range_list* targets) {
  for (kx_range_node* n = targets->_head_node; n; n = n->_next_node) {
    // Leaves an existing entry as it is, so a run start where a pipe is already working stays
    // taken.
    download_map_update_item(map, n->_index, 0, 0, nullptr, 0);
    // Closes the run: {10, 5} yields a free key 10 and a taken key 15. set_taken overrides a free
    // entry left by a pipe that ends exactly there, so that pipe is not extended into units that
    // are not missing. An end beyond 32 bits cannot be a key and is left out.
    if (end_of(*n) <= 0xFFFFFFFFu) download_map_update_item(map, uint32_t(end_of(*n)), 0, 1, nullptr, 1);
  }
}

struct pipe_classes {
  // The k lists and kept_peers hold pipes that go on with their current range; the i lists and
  // idle_peers hold pipes free for a new one. Server pipes are split by ability: 1 is range
  // capable and seekable, 2 range capable only, 3 neither required nor offered ranges. ip takes
  // servers and peers alike that hold only part of the targets.
  std::vector<data_pipe*> k1, k2, k3, kept_peers, i1, i2, i3, idle_peers, ip;
};

struct class_input {
  std::vector<data_pipe*> servers;
  std::vector<data_pipe*> peers;  // peer-side and CDN pipes
};

void ds_build_pipe_list_map(dispatcher* ds, const class_input& in, const kx_range_list* targets,
                            kx_range_list* corrections, bool allow_partial, bool streaming, download_map& map,
                            kx_range_list* kept, pipe_classes& c) {
  const uint32_t now = kx_clock_ms32();
  auto classify = [&](data_pipe* pipe, bool server) {
    // Pipes in another state get no class, so they neither receive work nor count in the chunk
    // size.
    if (pipe->_state != PIPE_STATE_WORKING) return;
    const kx_range dl = pipe->_download_range;
    const bool has_correction = pipe->_correction_range._num != 0;
    // A pipe keeps its range if it can hold it and it still matters to the targets; a pipe busy
    // with a correction keeps it regardless of the targets.
    const bool keep = dl._num != 0 && can_hold(pipe, dl) &&
                      (range_list_is_head_relevant(targets, &dl) != 2 || has_correction);
    if (keep) {
      // A streaming pipe silent for longer than max_wait_time seconds joins no class, and its
      // range is not added to kept, so others may fetch it. The unsigned difference survives a
      // wrap of the 32-bit clock: last 0xFFFFFFFB and now 5 gives 10 ms.
      if (streaming && pipe->_last_activity_time != PIPE_NO_ACTIVITY &&
          uint32_t(now - pipe->_last_activity_time) > S().cfg.max_wait_time * 1000u) {
        return;
      }
      pipe->_cancel_pending = 0;
      const bool seekable_class = server ? pipe->_range_capable != 0 : true;
      if (seekable_class) {
        // A range {100, 20} gives two entries: key 100 is started and taken, key 120 is free and
        // lists this pipe, so the walk offers it what follows.
        download_map_update_item(map, dl._index, 1, 1, pipe, 1);
        if (range_list_is_head_relevant(targets, &dl) == 0 || has_correction) {
          if (end_of(dl) <= 0xFFFFFFFFu) download_map_update_item(map, uint32_t(end_of(dl)), 0, 0, pipe, 0);
        } else {
          dp_clear_uncomplete_ranges_list(pipe);
        }
      }
      if (corrections && has_correction) {
        const kx_range cr = pipe->_correction_range;
        // The correction still counts while the current range lies inside it. Once the pipe has
        // moved elsewhere, the mark is removed so that the pipe is handled as an ordinary one
        // again.
        if (dl._index >= cr._index && end_of(dl) <= end_of(cr)) {
          add_list(corrections, cr);
        } else {
          pipe->_correction_range = kx_range{0, 0};
        }
      }
      // Has to follow the block above, which may have just cleared the correction. Ranges that
      // serve a correction stay out of kept, because place_corrections takes them off the targets
      // on its own.
      if (pipe->_correction_range._num == 0) add_list(kept, dl);
      if (!server) {
        c.kept_peers.push_back(pipe);
      } else if (!pipe->_range_capable) {
        c.k3.push_back(pipe);
      } else if (pipe->_seekable) {
        c.k1.push_back(pipe);
      } else {
        c.k2.push_back(pipe);
      }
      return;
    }
    dp_clear_uncomplete_ranges_list(pipe);
    pipe->_correction_range = kx_range{0, 0};
    // Remembers that the pipe still runs an outdated range; ds_assigned_range_to_pipe passes this
    // on as the cancel flag with the next assignment.
    pipe->_cancel_pending = dl._num != 0 && can_hold(pipe, dl) ? 1 : 0;
    // Peer pipes are not left running until new work arrives: the empty range is sent with the
    // cancel flag at once, and the pipe sits out the rest of this pass.
    if (!server && pipe->_cancel_pending) {
      const kx_range none{0, 0};
      if (S().connect_ops.p2p_change_ranges) S().connect_ops.p2p_change_ranges(pipe, &none, 1);
      pipe->_cancel_pending = 0;
      return;
    }
    // A pipe that cannot hold all targets must stay out of the idle lists, whose users hand out
    // any chunk. It is used only where the caller deals with partial holders.
    if (!can_hold_all(pipe, targets)) {
      if (allow_partial) c.ip.push_back(pipe);
      return;
    }
    if (!server) {
      c.idle_peers.push_back(pipe);
    } else if (!pipe->_range_capable) {
      c.i3.push_back(pipe);
    } else if (pipe->_seekable) {
      c.i1.push_back(pipe);
    } else {
      c.i2.push_back(pipe);
    }
  };
  (void)ds;
  // Servers go first, so they stand ahead of peers in the map entries and in ip, and are offered
  // work earlier.
  for (data_pipe* p : in.servers) classify(p, true);
  for (data_pipe* p : in.peers) classify(p, false);
}

// The targets: priority ranges when there are any, else the missing ones.
// Returns 1 when either list just changed under the dispatcher.
int get_targets(dispatcher* ds, kx_range_list* out, bool* from_priority) {
  void* user = ds->_data_info._user_data;
  const int emptied = ds->_data_info.get_priority_range(user, out);
  if (range_list_size(out) != 0) {
    if (from_priority) *from_priority = true;
    return emptied;
  }
  if (from_priority) *from_priority = false;
  const int moved = ds->_data_info.get_uncomplete_range(user, out);
  // A change of the priority list is reported even though the missing ranges were used in the end.
  return emptied || moved;
}

void set_head(dispatcher* ds, uint32_t index) {
  // Records which unit is the claimed play head and when, in milliseconds; -1 in _head_index means
  // that nobody has claimed it.
  ds->_head_index = int32_t(index);
  ds->_head_time = int64_t(kx_clock_ms());
}

void clear_head(dispatcher* ds) {
  ds->_head_index = -1;
  ds->_head_time = -1;
}

// Hands chunks of the runs to the idle pipes in turn; false when they ran out
// (with the chunk it could not place in *left).
struct idle_queue {
  std::vector<data_pipe*> pipes;
  size_t next = 0;
  bool empty() const { return next >= pipes.size(); }
  size_t size() const { return pipes.size() - next; }
  // Offers the range to the next pipes until one takes it.
  data_pipe* place(const kx_range& r, uint32_t cap_by_speed) {
    while (next < pipes.size()) {
      // The position moves on before the offer, so a pipe that refuses is passed over too and each
      // pipe gets at most one offer from the queue.
      data_pipe* p = pipes[next++];
      kx_range offer = r;
      // Only the copy is trimmed. A caller that records what was handed over must apply speed_cap
      // of the returned pipe itself.
      if (cap_by_speed) offer._num = std::min(offer._num, speed_cap(p));
      if (ds_assigned_range_to_pipe(p, &offer) == 1) return p;
    }
    return nullptr;
  }
};

void give_whole_file(dispatcher* ds, std::vector<data_pipe*>& i3, bool* taken) {
  *taken = false;
  // These pipes are not range capable, so the only thing they are offered is the full file from
  // unit 0; the first one to accept ends the search.
  const kx_range all{0, file_units(ds)};
  for (data_pipe* p : i3) {
    if (ds_assigned_range_to_pipe(p, &all) == 1) {
      *taken = true;
      return;
    }
  }
}

// Server pipes (working, then connecting) and the peer-side pipes of every manager.
class_input collect_pipes(dispatcher* ds, bool with_peers, std::vector<std::vector<data_pipe*>>* cdn_per_manager) {
  class_input in;
  std::vector<connect_manager*> managers;
  tagLIST list;
  list_init(&list);
  if (S().connect_ops.get_connect_manager_list &&
      S().connect_ops.get_connect_manager_list(ds->_connect_manager, &list) == 0) {
    for (t_list_node* n = list_begin(&list); n != list_end(&list); n = n->_nxt_node) {
      managers.push_back(static_cast<connect_manager*>(n->_data));
    }
  }
  // Only the list nodes are released here; the manager pointers were copied out above.
  list_clear(&list);
  // Without a manager list, the dispatcher's own manager is the single source of pipes.
  if (managers.empty()) managers.push_back(ds->_connect_manager);
  for (connect_manager* cm : managers) {
    for (data_pipe* p : get_pipes(cm, S().connect_ops.get_working_server_pipe_list)) in.servers.push_back(p);
    for (data_pipe* p : get_pipes(cm, S().connect_ops.get_connecting_server_pipe_list)) in.servers.push_back(p);
    if (!with_peers) continue;
    for (data_pipe* p : get_pipes(cm, S().connect_ops.get_working_peer_pipe_list)) in.peers.push_back(p);
    for (data_pipe* p : get_pipes(cm, S().connect_ops.get_connecting_peer_pipe_list)) in.peers.push_back(p);
    std::vector<data_pipe*> cdn = get_pipes(cm, S().connect_ops.get_cdn_pipe_list);
    // The grouping by manager is kept because the streaming pass treats a manager with exactly one
    // CDN pipe specially; the same pipes also join the peers below.
    if (cdn_per_manager) cdn_per_manager->push_back(cdn);
    for (data_pipe* p : cdn) in.peers.push_back(p);
  }
  return in;
}

// Step 1 of the multi-source dispatches: failed blocks to pipes that did not deliver them.
void place_corrections(dispatcher* ds, Ranges& targets, kx_range_list* corrections, pipe_classes& c,
                       download_map& map) {
  tagLIST* blocks = nullptr;
  ds->_data_info.get_error_range_block_list(ds->_data_info._user_data, &blocks);
  if (targets.empty() || !blocks || list_size(blocks) == 0) return;
  Ranges placed, unplaced;
  // Tells whether a pipe must not retry this block. A block reserved for the origin rules out
  // every other resource; any other block rules out the resources in its own list.
  auto blamed = [&](data_pipe* p, error_block* b) {
    if (b->_type == ERROR_BLOCK_ORIGIN_RES) {
      return !ds->_data_info.is_origin_resource(ds->_data_info._user_data, p->_resource);
    }
    for (t_list_node* n = list_begin(&b->_res_list); n != list_end(&b->_res_list); n = n->_nxt_node) {
      if (n->_data == p->_resource) return true;
    }
    return false;
  };
  auto try_class = [&](std::vector<data_pipe*>& cls, error_block* b, bool kept) {
    for (auto it = cls.begin(); it != cls.end(); ++it) {
      data_pipe* p = *it;
      // One pipe carries at most one correction, so a pipe that already has one is passed over.
      if (p->_correction_range._num != 0 || blamed(p, b)) continue;
      if (ds_assigned_range_to_pipe(p, &b->_range) != 1) continue;
      // The map lists a working pipe at the end of its range as ready for more. That entry is
      // removed so the walk does not give it the next segment on top of the block.
      if (kept && p->_download_range._num && end_of(p->_download_range) <= 0xFFFFFFFFu) {
        download_map_erase_pipe(map, uint32_t(end_of(p->_download_range)), p);
      }
      p->_correction_range = b->_range;
      // Taking the pipe out of its class keeps it from receiving ordinary work later in the pass.
      // The erase invalidates the iterator, so the function has to return right after it.
      cls.erase(it);
      return true;
    }
    return false;
  };
  for (t_list_node* n = list_begin(blocks); n != list_end(blocks); n = n->_nxt_node) {
    auto* b = static_cast<error_block*>(n->_data);
    // Skips blocks that a working pipe is already correcting and blocks that no longer touch the
    // targets.
    if (range_list_is_include(corrections, &b->_range) || !range_list_is_relevant(&targets, &b->_range)) continue;
    // The order is the preference: idle pipes are tried before working ones, and the chain stops
    // at the first that accepts.
    bool ok = try_class(c.i1, b, false) || try_class(c.idle_peers, b, false) || try_class(c.i2, b, false) ||
              try_class(c.k1, b, true) || try_class(c.kept_peers, b, true) || try_class(c.k2, b, true);
    // Partial holders are the last choice, and are not tried for blocks that must come from the
    // origin.
    if (!ok && b->_type != ERROR_BLOCK_ORIGIN_RES) ok = try_class(c.ip, b, false);
    if (ok) {
      placed.add(b->_range);
    } else {
      unplaced.add(b->_range);
    }
  }
  const bool any = range_list_size(corrections) != 0 || !placed.empty();
  targets.sub(corrections);
  targets.sub(&placed);
  if (unplaced.empty()) return;
  // While some correction is running or was just placed, the blocks nobody took are only withheld
  // from this pass, so ordinary work cannot hand them back to a ruled-out resource. With no
  // correction at all, they are reported as impossible to correct.
  if (any) {
    targets.sub(&unplaced);
  } else {
    // The error list is the first member of the correct manager.
    set_cannot_correct_error_block_list(reinterpret_cast<correct_manager*>(blocks), &unplaced);
  }
}

// Duplicate passes: idle pipes fetch again what others already fetch.
void duplicate_passes(dispatcher* ds, Ranges& kept, idle_queue& idle, bool streaming) {
  for (int pass = 0; pass < 2; ++pass) {
    // Prefers parts of kept ranges that carry no mark yet; the marks that mode uses are
    // subtracted, and only when nothing remains does the source fall back to the marked units
    // themselves.
    Ranges source;
    source.copy(&kept);
    if (streaming) {
      source.sub(&ds->_shared_head_list);
      source.sub(&ds->_vod_head_list);
    } else {
      source.sub(&ds->_alloc_list);
    }
    bool from_heads = false;
    if (source.empty()) {
      from_heads = true;
      if (streaming) {
        source.copy(&ds->_vod_head_list);
        source.sub(&ds->_shared_head_list);
      } else {
        range_list_delete_range_list(&ds->_alloc_list, &ds->_shared_head_list);
        source.copy(&ds->_alloc_list);
      }
    }
    if (source.empty() || idle.empty()) return;
    // Cannot be zero, because the line above returned if the queue was empty. With 100 source
    // units, 6 allocated units and 4 idle pipes, the chunk is 100 / 10 = 10.
    const uint64_t divisor = uint64_t(range_list_get_total_num(&ds->_alloc_list)) + idle.size();
    const uint32_t chunk2 = std::max<uint32_t>(S().cfg.min_dispatch_block_num, uint32_t(source.units() / divisor));
    bool ran_out = false;
    for (const kx_range& run : source.runs()) {
      // The opening chunk of a long run is left to the pipe already working there: with chunk 10,
      // run {0, 30} is duplicated as 10 to 20 and 20 to 30. A run no longer than the chunk is
      // repeated from its first unit.
      uint64_t o = run._num <= chunk2 ? run._index : uint64_t(run._index) + chunk2;
      while (o < end_of(run)) {
        const kx_range piece = make_range(o, std::min<uint64_t>(o + chunk2, end_of(run)));
        data_pipe* p = nullptr;
        while (!idle.empty()) {
          data_pipe* cand = idle.pipes[idle.next];
          // Single head units are urgent in streaming, so pipes below 2048 are dropped from the
          // queue instead of being given one.
          if (streaming && from_heads && cand->_speed < kSlowSpeed) {
            ++idle.next;
            continue;
          }
          p = idle.place(piece, streaming ? 1 : 0);
          break;
        }
        if (!p) {
          ran_out = true;
          break;
        }
        if (streaming) {
          // In streaming _alloc_list holds whole ranges, trimmed as place trimmed them; in normal
          // mode it holds only the first unit of each piece.
          add_list(&ds->_alloc_list, make_range(o, o + std::min(piece._num, speed_cap(p))));
        } else {
          add_list(&ds->_alloc_list, kx_range{piece._index, 1});
        }
        o = end_of(piece);
      }
      if (ran_out) break;
    }
    if (ran_out) return;
  }
}

int multi_source_dispatch(dispatcher* ds, bool streaming) {
  // The lists describe one full pass, so they start empty and are rebuilt here; the per-pipe
  // dispatch then works from the result.
  range_list_clear(&ds->_alloc_list);
  range_list_clear(&ds->_shared_head_list);
  range_list_clear(&ds->_dup_unit_list);
  range_list_clear(&ds->_vod_head_list);
  Ranges targets;
  bool from_priority = false;
  get_targets(ds, &targets, &from_priority);
  if (!streaming) {
    // Streaming keeps the head claim, with its time stamp, as long as the first target is still
    // the claimed unit. Restarting the clock on each pass would keep the waiting time in
    // dispatch_at_pipe from running out.
    clear_head(ds);
  } else if (targets.empty() || ds->_head_index < 0 || targets.l._head_node->_index != uint32_t(ds->_head_index)) {
    clear_head(ds);
  }
  std::vector<std::vector<data_pipe*>> cdn_lists;
  class_input in = collect_pipes(ds, true, &cdn_lists);
  if (streaming && from_priority && !targets.empty()) {
    // A manager with one CDN pipe points it at the play head.
    const uint32_t head = targets.l._head_node->_index;
    for (auto& cdn : cdn_lists) {
      if (cdn.size() != 1) continue;
      data_pipe* p = cdn[0];
      const kx_range dl = p->_download_range;
      const bool at_head = dl._num && dl._index == head;
      // A pipe one unit short of the head and faster than 2048 is left alone, as it is about to
      // reach it: with the head at 50, a range starting at 49 qualifies. Otherwise the pipe is
      // moved to the head with the cancel flag set.
      const bool just_before = dl._num && p->_speed > kSlowSpeed && uint64_t(dl._index) + 1 == head;
      if (!at_head && !just_before) {
        const kx_range r{head, 1};
        pi_pipe_change_range(p, &r, 1);
      }
      // The pipe has its orders, so it is kept out of the classes, where it could be given other
      // work.
      in.peers.erase(std::remove(in.peers.begin(), in.peers.end(), p), in.peers.end());
    }
  }
  Ranges corrections, kept;
  download_map map;
  pipe_classes c;
  ds_build_pipe_list_map(ds, in, &targets, &corrections, true, streaming, map, &kept, c);
  place_corrections(ds, targets, &corrections, c, map);
  if (targets.empty()) return 0;
  // Read again after the corrections, which may have removed the first units from the targets.
  const uint32_t head = targets.l._head_node->_index;
  const uint32_t cap_flag = streaming ? 1 : 0;

  // Serves the pipes that hold only part of the targets, one range each. What they take goes into
  // kept, so the later steps do not hand it to idle pipes as missing work.
  auto serve_partial = [&] {
    for (data_pipe* p : c.ip) {
      Ranges covered;
      covered.copy(&targets);
      range_list_adjust(&covered, &p->_can_download_ranges);
      if (!streaming) {
        kx_range_node* node = nullptr;
        if (range_list_get_max_node(&covered, &node) == 0 || !node) continue;
        // Takes the back half of the largest run, leaving the front to pipes that work from the
        // start: {100, 9} has a half of 4 and gives {105, 4}. A single unit is taken whole, since
        // its half would be zero.
        const kx_range r = node->_num == 1 ? kx_range{node->_index, 1}
                                           : kx_range{uint32_t(end_of(*node) - node->_num / 2), node->_num / 2};
        if (ds_assigned_range_to_pipe(p, &r) == 1) {
          kept.add(r);
          add_list(&ds->_alloc_list, kx_range{r._index, 1});
          if (r._index == head) set_head(ds, head);
        }
        continue;
      }
      Ranges part;
      part.copy(&covered);
      // Streaming tries three choices in turn: the first part nobody keeps, then the back half of
      // a run without its marked units, then a single repeated unit.
      part.sub(&kept);
      kx_range r{0, 0};
      if (!part.empty()) {
        const kx_range first = *part.l._head_node;
        r = kx_range{first._index, std::min(first._num, speed_cap(p))};
      } else {
        part.copy(&covered);
        part.sub(&ds->_vod_head_list);
        if (!part.empty() && part.l._head_node->_num / 2) {
          const kx_range first = *part.l._head_node;
          r = kx_range{uint32_t(end_of(first) - first._num / 2), std::min(first._num / 2, speed_cap(p))};
        } else if (!covered.empty() && (p->_speed == 0 || p->_speed >= kSlowSpeed)) {
          r = kx_range{covered.l._head_node->_index, 1};
        }
      }
      if (r._num && ds_assigned_range_to_pipe(p, &r) == 1) {
        kept.add(r);
        add_list(&ds->_vod_head_list, kx_range{r._index, 1});
        if (r._index == head && ds->_head_index < 0) set_head(ds, head);
      }
    }
  };

  // Normal mode serves partial holders before the map walk. Streaming does it after the walk, when
  // kept already shows which segments the working pipes took over.
  if (!streaming) serve_partial();

  const uint64_t total = targets.units();
  const uint64_t n = c.k1.size() + c.k2.size() + c.i1.size() + c.i2.size() + c.kept_peers.size() + c.idle_peers.size();
  const size_t m = c.k3.size(), k = c.i3.size();
  if (n == 0 && k == 0) return 0;
  // With fewer than four range-capable pipes, an idle pipe that can only send the full file is put
  // to use and the pass ends. A pipe of that kind already at work rules this out.
  if (!streaming && k > 0 && m == 0 && n < 4) {
    bool taken = false;
    give_whole_file(ds, c.i3, &taken);
    return 0;
  }
  auto slow_last = [](std::vector<data_pipe*>& v) {
    // Moves pipes with speed 0 to the back; the partition is stable, so the order is otherwise
    // unchanged.
    std::stable_partition(v.begin(), v.end(), [](data_pipe* p) { return p->_speed != 0; });
  };
  slow_last(c.i1);
  slow_last(c.i2);
  slow_last(c.idle_peers);
  uint32_t chunk =
      n ? std::max<uint32_t>(S().cfg.min_dispatch_block_num, uint32_t(total / n)) : S().cfg.min_dispatch_block_num;
  // Runs after the corrections, so the keys match the remaining targets, and after the pipes' own
  // entries, which the run ends must be able to override.
  ds_build_uncomplete_map(map, &targets);

  // Map walk.
  bool head_set_once = false;
  // Each key opens a segment that reaches to the next key, or to the end of the file for the last
  // one.
  for (auto it = map.begin(); it != map.end(); ++it) {
    auto next = std::next(it);
    uint64_t o = it->first;
    const uint64_t e = next == map.end() ? file_units(ds) : next->first;
    dispatch_item& item = it->second;
    if (item.taken) {
      const kx_range first_unit{uint32_t(o), 1};
      // Marks the unit only if a kept range really covers it; a pipe working on a correction has
      // its start in the map but is not in kept.
      if (item.starts && range_list_is_relevant(&kept, &first_unit)) {
        add_list(streaming ? &ds->_vod_head_list : &ds->_alloc_list, kx_range{uint32_t(o), 1});
        if (item.count > 2) add_list(&ds->_shared_head_list, kx_range{uint32_t(o), 1});
        if (!streaming && !head_set_once && o == head) {
          set_head(ds, head);
          head_set_once = true;
        }
      }
      for (data_pipe* p : item.pipes) {
        // Pipes listed here by their end have no room to go on, since the next segment is taken,
        // so their queued ranges are cleared.
        if (p->_download_range._index == o) continue;  // the starts entry
        dp_clear_uncomplete_ranges_list(p);
      }
      continue;
    }
    for (data_pipe* p : item.pipes) {
      if (o >= e) break;
      if (streaming && ds->_head_index >= 0 && p->_download_range._index == uint32_t(ds->_head_index) &&
          p->_last_activity_time != PIPE_NO_ACTIVITY) {
        // Dates the head claim by the pipe's last activity: if it was heard from 4000 ms ago, the
        // claim is 4000 ms old. The head thus becomes free again when its pipe stalls, not merely
        // because time passes.
        ds->_head_time = int64_t(kx_clock_ms()) - int64_t(uint32_t(kx_clock_ms32() - p->_last_activity_time));
      }
      if (p->_correction_range._num) {
        // A correcting pipe first gets the rest of its block: correction 100 to 120 with current
        // range 100 to 105 yields 105 to 120. If nothing is left or the pipe refuses, the
        // correction ends and the pipe goes on as an ordinary one.
        const kx_range r = make_range(end_of(p->_download_range), std::max(end_of(p->_correction_range),
                                                                           end_of(p->_download_range)));
        if (r._num && ds_assigned_range_to_pipe(p, &r) == 1) {
          o = std::max<uint64_t>(o, end_of(p->_correction_range));
          continue;
        }
        p->_correction_range = kx_range{0, 0};
      }
      // A segment never runs past its missing run: a run cut short by a
      // correction leaves no key at its old end.
      const uint64_t run_end = missing_run_end(&targets, o);
      if (run_end == 0) continue;
      const uint64_t end = std::min(e, run_end);
      const uint64_t want = std::min<uint64_t>(chunk, end - o);
      uint64_t size = want;
      if (streaming) {
        size = std::min<uint64_t>(want, speed_cap(p));
        // The cap covers what the pipe still has in hand: a cap of 20 with 8 units in its current
        // range allows 12 more, and a pipe already at its cap is skipped.
        size = size > p->_download_range._num ? size - p->_download_range._num : 0;
        if (size == 0) continue;
      }
      const kx_range r = make_range(o, o + size);
      const bool rest = o + chunk >= end;
      if (ds_assigned_range_to_pipe(p, &r) == 1) {
        // In normal mode, a pipe whose current range is at least a chunk long, with more of the
        // segment to come, does not get this piece recorded. The piece then stays among the
        // remaining runs, where an idle pipe can fetch it sooner.
        if (streaming || rest || p->_download_range._num < chunk) kept.add(r);
        o = end_of(r);
      }
      // When a chunk would reach the end, the segment is closed whether or not the pipe accepted;
      // what was refused is still missing from kept and goes to the idle pipes.
      if (rest) o = end;
    }
  }

  if (streaming) serve_partial();

  // Remaining runs to idle pipes.
  Ranges rest;
  rest.copy(&targets);
  rest.sub(&kept);
  idle_queue idle;
  // The order sets the preference: seekable servers, then peers, then servers that cannot seek.
  for (data_pipe* p : c.i1) idle.pipes.push_back(p);
  for (data_pipe* p : c.idle_peers) idle.pipes.push_back(p);
  for (data_pipe* p : c.i2) idle.pipes.push_back(p);
  if (streaming) {
    // Streaming divides what is left among the idle pipes only, as the working ones have had their
    // share.
    chunk = idle.size() ? std::max<uint32_t>(S().cfg.min_dispatch_block_num, uint32_t(rest.units() / idle.size()))
                        : S().cfg.min_dispatch_block_num;
  }
  uint64_t unplaced = 0;
  for (const kx_range& run : rest.runs()) {
    uint64_t o = run._index;
    while (o < end_of(run)) {
      const kx_range piece = make_range(o, std::min<uint64_t>(o + chunk, end_of(run)));
      data_pipe* p = idle.place(piece, cap_flag);
      if (!p) {
        // Twice the size of the chunk that found no pipe. Being non-zero, it also stops the outer
        // loop.
        unplaced = 2ull * piece._num;
        break;
      }
      // Repeats the trim made by place, so that only units really handed over are recorded and the
      // loop resumes right behind them.
      const kx_range got{piece._index, streaming ? std::min(piece._num, speed_cap(p)) : piece._num};
      kept.add(got);
      add_list(streaming ? &ds->_vod_head_list : &ds->_alloc_list, kx_range{got._index, 1});
      o = end_of(got);
    }
    if (unplaced) break;
  }
  // From here the meaning differs by mode: streaming records all kept units as allocated, normal
  // mode only the start units added along the way.
  if (streaming) range_list_add_range_list(&ds->_alloc_list, &kept);
  if (idle.empty()) {
    Ranges left;
    left.copy(&targets);
    left.sub(&kept);
    // A whole-file pipe is worth starting only when little is left over: with a failed chunk of 10
    // units the limit is 20, so 15 units left qualify. If all chunks found a pipe, the limit is 0
    // and this cannot happen.
    if (left.units() < unplaced && k > 0) {
      bool taken = false;
      give_whole_file(ds, c.i3, &taken);
    }
    return 0;
  }
  duplicate_passes(ds, kept, idle, streaming);
  return 0;
}

int on_timer(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  // A cancelled timer also reports here, possibly after the dispatcher was stopped, so nothing is
  // touched.
  if (code == KX_MSG_CANCELLED) return 0;
  auto* ds = static_cast<dispatcher*>(info->_user_data);
  // Cleared before dispatching, so that work done in the pass can schedule another immediate run.
  if (info->_device_id == kTimerImmediate) ds->_immediate_timer_id = 0;
  ds_do_dispatch(ds);
  return 0;
}

uint32_t read_cfg(const char* key, uint32_t fallback) {
  int value = int(fallback);  // the default, stored by the read when missing
  // Read errors and negative values both yield the fallback, which keeps the cast to unsigned from
  // producing a huge setting.
  if (settings_get_int_item(key, &value) != 0 || value < 0) return fallback;
  return uint32_t(value);
}

// One random unit of a random run.
kx_range random_unit(const kx_range_list* list) {
  std::vector<kx_range> runs;
  for (kx_range_node* n = list->_head_node; n; n = n->_next_node) runs.push_back(*n);
  if (runs.empty()) return kx_range{0, 0};
  // Picks the run first and the unit second, so a unit in a short run is likelier than one in a
  // long run. With no runs, a zero-length range is returned, which callers must not treat as work.
  const kx_range run = runs[S().random() % runs.size()];
  return kx_range{uint32_t(run._index + S().random() % run._num), 1};
}

}  // namespace

int get_dispatcher_cfg_parameter(dispatcher_cfg* cfg) {
  cfg->dispatcher_time_interval_s = read_cfg("dispatcher.dispatcher_time_interval_s", 2);
  // At least 1, because a chunk of 0 would keep the loops that advance by chunk from moving
  // forward.
  cfg->min_dispatch_block_num = std::max<uint32_t>(1, read_cfg("dispatcher.min_dispatch_block_num", 1));
  cfg->min_alloc_dispatch_item_num = read_cfg("dispatcher.min_alloc_dispatch_item_num", 128);
  cfg->vod_once_alloc_time = read_cfg("dispatcher.vod_once_alloc_time", 10);
  cfg->vod_first_wait_time = read_cfg("dispatcher.vod_first_wait_time", 3);
  cfg->max_wait_time = read_cfg("dispatcher.max_wait_time", 15);
  return 0;
}

const dispatcher_cfg& ds_get_cfg() { return S().cfg; }

int init_dispatch_item_slab() {
  // A second call is harmless: the existing slab is kept.
  if (S().item_slab) return 0;
  return mpool_create_slab(kItemBlock, std::max<uint32_t>(1, S().cfg.min_alloc_dispatch_item_num), 0, &S().item_slab);
}

int init_dispatcher_module() {
  // The settings come first because the slab is sized from min_alloc_dispatch_item_num.
  const int rc = get_dispatcher_cfg_parameter(&S().cfg);
  return rc ? rc : init_dispatch_item_slab();
}
int uninit_dispatcher_module() {
  if (S().item_slab) mpool_destory_slab(S().item_slab);
  // Without a slab, item_allocator falls back to the standard allocator, so dispatching still
  // works after this call.
  S().item_slab = nullptr;
  return 0;
}

ds_connect_ops ds_real_connect_ops() {
  // Initialised by position, so the order here has to follow the fields of ds_connect_ops.
  return ds_connect_ops{cm_create_pipes,
                        cm_get_connect_manager_list,
                        cm_get_connecting_server_pipe_list,
                        cm_get_working_server_pipe_list,
                        cm_get_connecting_peer_pipe_list,
                        cm_get_working_peer_pipe_list,
                        cm_get_cdn_pipe_list,
                        p2p_pipe_change_ranges};
}
// A fixed seed makes the choices of random_unit repeatable.
void ds_seed_random(uint64_t seed) { S().random.seed(seed); }

int ds_init_dispatcher(dispatcher* ds, const ds_data_info* info, connect_manager* manager) {
  ds->_data_info = *info;
  // Only the pointer is kept, so the manager has to outlive the dispatcher.
  ds->_connect_manager = manager;
  range_list_init(&ds->_alloc_list);
  range_list_init(&ds->_shared_head_list);
  range_list_init(&ds->_dup_unit_list);
  range_list_init(&ds->_vod_head_list);
  clear_head(ds);
  ds->_timer_id = 0;
  ds->_immediate_timer_id = 0;
  return 0;
}

int ds_unit_dispatcher(dispatcher* ds) {
  // The timers carry a pointer to the dispatcher, so they have to be stopped before its state is
  // torn down.
  ds_stop_dispatcher(ds);
  range_list_clear(&ds->_alloc_list);
  range_list_clear(&ds->_shared_head_list);
  range_list_clear(&ds->_dup_unit_list);
  range_list_clear(&ds->_vod_head_list);
  clear_head(ds);
  return 0;
}

int ds_start_dispatcher(dispatcher* ds) {
  // Starting twice does not add a second periodic timer, but each call still runs a full pass at
  // once.
  if (!ds->_timer_id) {
    start_timer(on_timer, -1, S().cfg.dispatcher_time_interval_s * 1000u, kTimerPeriodic, ds, &ds->_timer_id);
  }
  return ds_do_dispatch(ds);
}

int ds_stop_dispatcher(dispatcher* ds) {
  if (ds->_timer_id) cancel_timer(ds->_timer_id);
  if (ds->_immediate_timer_id) cancel_timer(ds->_immediate_timer_id);
  ds->_timer_id = 0;
  ds->_immediate_timer_id = 0;
  return 0;
}

int ds_start_dispatcher_immediate(dispatcher* ds) {
  // Requests made before the timer fires are merged into one pass.
  if (ds->_immediate_timer_id) return 0;
  // A zero time-out is called back on the frame's next turn.
  start_timer(on_timer, 1, 0, kTimerImmediate, ds, &ds->_immediate_timer_id);
  return 0;
}

int ds_do_dispatch(dispatcher* ds) {
  // Runs before the strategy is chosen, so that pipes created now can already take part.
  if (S().connect_ops.create_pipes) S().connect_ops.create_pipes(ds->_connect_manager);
  void* user = ds->_data_info._user_data;
  if (ds->_data_info.get_file_size(user) == 0) return ds_dispatch_at_no_filesize(ds);
  // Tested before the streaming mode, so an origin-only task uses the origin strategy even when it
  // is streamed.
  if (ds->_data_info.is_only_using_origin_res(user)) return ds_dispatch_at_origin_res(ds);
  if (ds->_data_info.is_vod_mode(user)) return ds_dispatch_at_muti_res_vod(ds);
  return ds_dispatch_at_muti_res_nomal(ds);
}

int ds_dispatch_at_no_filesize(dispatcher* ds) {
  range_list_clear(&ds->_alloc_list);
  range_list_clear(&ds->_shared_head_list);
  clear_head(ds);
  std::vector<data_pipe*> pipes = get_pipes(ds->_connect_manager, S().connect_ops.get_working_server_pipe_list);
  if (pipes.empty()) pipes = get_pipes(ds->_connect_manager, S().connect_ops.get_connecting_server_pipe_list);
  for (data_pipe* p : pipes) {
    // One pipe with ranges outstanding is enough while the size is unknown; starting another would
    // fetch the same data.
    if (dp_get_uncomplete_ranges_list_size(p) != 0) return 0;
  }
  for (data_pipe* p : pipes) {
    if (p->_state == PIPE_STATE_FAILED) continue;
    // With no size to compute an end from, the range is open-ended in effect: from unit 0 with the
    // largest count. Only the first pipe that has not failed gets it.
    const kx_range all{0, 0xFFFFFFFFu};
    ds_assigned_range_to_pipe(p, &all);
    break;
  }
  return 0;
}

int ds_dispatch_at_origin_res(dispatcher* ds) {
  range_list_clear(&ds->_alloc_list);
  range_list_clear(&ds->_shared_head_list);
  clear_head(ds);
  Ranges targets;
  get_targets(ds, &targets, nullptr);
  if (targets.empty()) return 0;
  class_input all = collect_pipes(ds, false, nullptr);
  class_input in;
  for (data_pipe* p : all.servers) {
    if (ds->_data_info.is_origin_resource(ds->_data_info._user_data, p->_resource)) in.servers.push_back(p);
  }
  download_map map;
  pipe_classes c;
  Ranges kept;
  // Partial holders are not allowed and no corrections are gathered, so this strategy works only
  // with pipes that can hold all targets.
  ds_build_pipe_list_map(ds, in, &targets, nullptr, false, false, map, &kept, c);
  const uint64_t n = c.k1.size() + c.k2.size() + c.i1.size() + c.i2.size();
  const size_t m = c.k3.size(), k = c.i3.size();
  if (n == 0 && k == 0) return 0;
  // A whole-file pipe is the first choice here, however many range-capable pipes there are; the
  // split below follows only if none accepts.
  if (k > 0 && m == 0) {
    bool taken = false;
    give_whole_file(ds, c.i3, &taken);
    if (taken) return 0;
  }
  const uint32_t chunk = n ? std::max<uint32_t>(S().cfg.min_dispatch_block_num, uint32_t(targets.units() / n))
                           : S().cfg.min_dispatch_block_num;
  ds_build_uncomplete_map(map, &targets);
  idle_queue idle;
  for (data_pipe* p : c.i1) idle.pipes.push_back(p);
  for (data_pipe* p : c.i2) idle.pipes.push_back(p);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.taken) continue;
    auto next = std::next(it);
    uint64_t o = it->first;
    const uint64_t run_end = missing_run_end(&targets, o);
    if (run_end == 0) continue;
    const uint64_t e = std::min<uint64_t>(next == map.end() ? file_units(ds) : next->first, run_end);
    for (data_pipe* p : it->second.pipes) {
      if (o >= e) break;
      // Cuts the segment into chunks for the pipes that end at its start: 0 to 25 with chunk 10
      // gives 0 to 10, 10 to 20 and 20 to 25, the last piece taking the remainder.
      if (o + chunk < e) {
        const kx_range r = make_range(o, o + chunk);
        if (ds_assigned_range_to_pipe(p, &r) == 1) o += chunk;
      } else {
        const kx_range r = make_range(o, e);
        if (ds_assigned_range_to_pipe(p, &r) == 1) o = e;
        break;
      }
    }
    // What those pipes left of the segment goes to idle ones; if the queue runs dry, it waits for
    // a later pass.
    while (o < e && !idle.empty()) {
      const kx_range r = make_range(o, std::min<uint64_t>(o + chunk, e));
      if (!idle.place(r, 0)) break;
      kept.add(r);
      o = end_of(r);
    }
  }
  // Idle pipes left fetch the kept ranges again.
  for (const kx_range& r : kept.runs()) {
    if (idle.empty()) break;
    idle.place(r, 0);
  }
  return 0;
}

int ds_dispatch_at_muti_res_nomal(dispatcher* ds) { return multi_source_dispatch(ds, false); }
int ds_dispatch_at_muti_res_vod(dispatcher* ds) { return multi_source_dispatch(ds, true); }

int ds_assigned_range_to_pipe(data_pipe* pipe, const kx_range* range) {
  // Nothing to hand over counts as success, so a caller that goes on to record the range must
  // check its length first.
  if (!pipe || !range || range->_num == 0) return 1;
  // The range is refused as a whole if the pipe holds only part of it; trimming is left to the
  // caller.
  if (range_list_size(&pipe->_can_download_ranges) != 0 && !range_list_is_include(&pipe->_can_download_ranges, range)) {
    return 0;
  }
  // The flag is read and cleared together, so an outdated range is cancelled once only.
  const int cancel = pipe->_cancel_pending ? 1 : 0;
  pipe->_cancel_pending = 0;
  pi_pipe_change_range(pipe, range, cancel);
  return 1;
}

int ds_dispatch_at_pipe(dispatcher* ds, data_pipe* pipe) {
  if (ds->_data_info.is_vod_mode(ds->_data_info._user_data)) return ds_dispatch_at_pipe_vod(ds, pipe);
  return ds_dispatch_at_pipe_normal(ds, pipe);
}

namespace {

// The next range for one pipe; streaming adds the speed cap and the slow-pipe rules.
int dispatch_at_pipe(dispatcher* ds, data_pipe* pipe, bool streaming) {
  void* user = ds->_data_info._user_data;
  if (!pipe || ds->_data_info.get_file_size(user) == 0 || pipe->_state == PIPE_STATE_FAILED ||
      !pipe->_range_capable) {
    return 0;
  }
  bool slow = false;
  uint32_t cap = 0xFFFFFFFFu;
  if (streaming) {
    if (pipe->_resource && pipe->_resource->_level == kCdnLevel && pipe->_speed <= kSlowSpeed) {
      // Written back to the pipe, so a CDN pipe that is slow or not yet measured is treated as
      // fast. With 10 seconds the cap becomes 10 * 4096 / 16384 = 2 units.
      pipe->_speed = 4096;
    } else if (pipe->_speed <= kSlowSpeed) {
      slow = true;
    }
    cap = speed_cap(pipe);
  }
  Ranges targets;
  bool from_priority = false;
  if (get_targets(ds, &targets, &from_priority)) {
    // The last full pass no longer fits the targets, so a new one is scheduled and the head claim
    // dropped; this pipe is still served below from the fresh targets.
    ds_start_dispatcher_immediate(ds);
    clear_head(ds);
  }
  if (targets.empty()) return 0;
  tagLIST* blocks = nullptr;
  ds->_data_info.get_error_range_block_list(user, &blocks);
  if (blocks && list_size(blocks)) {
    for (t_list_node* n = list_begin(blocks); n != list_end(blocks); n = n->_nxt_node) {
      // Failed blocks need a pipe that is not ruled out, which only the full pass checks, so they
      // are withheld here. If nothing else is missing, that pass is requested.
      targets.sub(static_cast<error_block*>(n->_data)->_range);
    }
    if (targets.empty()) {
      ds_start_dispatcher_immediate(ds);
      return 0;
    }
  }
  {
    // The lists date from an earlier call and may name units that have arrived since, so each is
    // cut down to the present targets before use.
    Ranges cut;
    get_range_list_overlap_list(&ds->_shared_head_list, &targets, &cut);
    range_list_clear(&ds->_shared_head_list);
    range_list_cp_range_list(&cut, &ds->_shared_head_list);
    if (streaming) {
      Ranges cut_d;
      get_range_list_overlap_list(&ds->_vod_head_list, &targets, &cut_d);
      range_list_clear(&ds->_vod_head_list);
      range_list_cp_range_list(&cut_d, &ds->_vod_head_list);
    }
  }
  {
    Ranges cut_a;
    get_range_list_overlap_list(&ds->_alloc_list, &targets, &cut_a);
    range_list_clear(&ds->_alloc_list);
    range_list_cp_range_list(&cut_a, &ds->_alloc_list);
  }
  range_list_add_range_list(&ds->_alloc_list, &ds->_shared_head_list);

  auto offer = [&](kx_range r) {
    // The range comes by value, so the trim does not reach the caller; those that record it apply
    // the same minimum again.
    r._num = std::min(r._num, cap);
    return r._num && ds_assigned_range_to_pipe(pipe, &r) == 1;
  };
  const kx_range dl = pipe->_download_range;
  if (!pipe->_seekable) {
    for (kx_range_node* n = targets.l._head_node; n; n = n->_next_node) {
      // A pipe that cannot seek is extended where it stops. A missing run that starts one unit
      // later is accepted too, with the gap included: range {10, 5} and a run from 16 gives a
      // range from 15.
      if (dl._num && (n->_index == end_of(dl) || uint64_t(n->_index) == end_of(dl) + 1)) {
        offer(make_range(end_of(dl), end_of(*n)));
        return 0;
      }
    }
  } else if (dl._num) {
    // A seekable pipe still holding a range needs nothing now.
    return 0;
  }
  if (range_list_size(&pipe->_can_download_ranges) == 0) return 0;
  const kx_range first = *targets.l._head_node;

  if (streaming && from_priority && pipe->_resource && pipe->_resource->_level == kCdnLevel) {
    if (!(dl._num && dl._index == first._index)) {
      // Half of the first run, or one unit if the run has three or fewer: 8 units give 4, 3 units
      // give 1. A CDN pipe already starting at that unit is left alone.
      const kx_range r = first._num > 3 ? kx_range{first._index, first._num / 2} : kx_range{first._index, 1};
      offer(r);
    }
    return 0;
  }

  // With the defaults this is 3 * 2 * 1000 = 6000 ms. After that, streaming lets another pipe take
  // the head even though it is claimed.
  const int64_t hold_ms = int64_t(S().cfg.vod_first_wait_time) * S().cfg.dispatcher_time_interval_s * 1000;
  const bool head_free = ds->_head_index < 0 ||
                         (streaming && int64_t(kx_clock_ms()) - ds->_head_time > hold_ms);
  if (head_free && !slow) {
    kx_range overlap{0, 0};
    const bool whole = range_list_is_include(&pipe->_can_download_ranges, &first);
    kx_range_node* node = range_list_get_first_overlap_range(&overlap, &pipe->_can_download_ranges, &first);
    // A partial holder qualifies only if its overlap begins at the very first missing unit;
    // otherwise it would claim the head without fetching it.
    if (whole || (node && node->_index <= first._index)) {
      kx_range r = whole ? first : overlap;
      if (streaming) r = kx_range{first._index, std::min(first._num, cap)};
      if (offer(r)) {
        set_head(ds, first._index);
        if (streaming) {
          add_list(&ds->_alloc_list, r);
          add_list(&ds->_vod_head_list, kx_range{r._index, 1});
        }
        return 0;
      }
    }
  }

  Ranges covered;
  covered.copy(&targets);
  const bool all = can_hold_all(pipe, &targets);
  if (!all) {
    Ranges inside;
    get_range_list_overlap_list(&targets, &pipe->_can_download_ranges, &inside);
    covered.copy(&inside);
  }
  Ranges free_part;
  free_part.copy(&covered);
  // Leaves the units not marked as allocated. In normal mode only start units are marked, so the
  // rest of a run being fetched still counts as free and can be split.
  free_part.sub(&ds->_alloc_list);
  if (!streaming) {
    if (!free_part.empty()) {
      kx_range_node* node = nullptr;
      range_list_get_max_node(&free_part, &node);
      // The back half of the largest free run, so this pipe and the one working from the front
      // move apart until the run is done.
      const kx_range r = node->_num == 1 ? kx_range{node->_index, 1}
                                         : kx_range{uint32_t(end_of(*node) - node->_num / 2), node->_num / 2};
      if (offer(r)) add_list(&ds->_alloc_list, kx_range{r._index, 1});
      return 0;
    }
    Ranges dup;
    if (all) {
      // Units already shared are removed so that repeats spread over the others; _alloc_list
      // itself is changed, not just the copy.
      range_list_delete_range_list(&ds->_alloc_list, &ds->_shared_head_list);
      dup.copy(&ds->_alloc_list);
    } else {
      dup.copy(&covered);
      dup.sub(&ds->_shared_head_list);
    }
    // Everything is under way, so one random unit is repeated; the random choice keeps several
    // idle pipes from all picking the same one.
    offer(random_unit(&dup));
    return 0;
  }
  // Streaming.
  if (!free_part.empty()) {
    // Fast pipes take the earliest free run, which playback needs first.
    const kx_range run = slow ? *free_part.l._tail_node : *free_part.l._head_node;
    kx_range r = run;
    if (slow) {
      // A slow pipe works from the far end, away from where fast ones start.
      const uint32_t n = std::min(run._num, cap);
      r = kx_range{uint32_t(end_of(run) - n), n};
    }
    if (offer(r)) {
      add_list(&ds->_alloc_list, kx_range{r._index, std::min(r._num, cap)});
      add_list(&ds->_vod_head_list, kx_range{r._index, 1});
    }
    return 0;
  }
  Ranges again;
  // Nothing is free, so look for allocated units that are neither heads nor already repeated.
  again.copy(all ? &ds->_alloc_list : &covered);
  again.sub(&ds->_shared_head_list);
  again.sub(&ds->_vod_head_list);
  again.sub(&ds->_dup_unit_list);
  if (!again.empty()) {
    const kx_range run = slow ? *again.l._tail_node : *again.l._head_node;
    // The back half again, as the owner comes from the front: {40, 10} gives {45, 5}.
    const kx_range r = run._num == 1 ? run : kx_range{uint32_t(end_of(run) - run._num / 2), run._num / 2};
    if (offer(r)) {
      add_list(&ds->_alloc_list, kx_range{r._index, std::min(r._num, cap)});
      add_list(&ds->_vod_head_list, kx_range{r._index, 1});
    }
    return 0;
  }
  // The last resort repeats a single head unit and notes it in _dup_unit_list, so the search above
  // leaves it out next time. A speed of exactly 2048 counts both as slow and as fast enough, and
  // takes the last head instead of the first.
  if (pipe->_speed >= kSlowSpeed && range_list_size(&ds->_vod_head_list)) {
    const kx_range run = slow ? *ds->_vod_head_list._tail_node : *ds->_vod_head_list._head_node;
    const kx_range r{run._index, 1};
    if (offer(r)) add_list(&ds->_dup_unit_list, r);
  }
  return 0;
}

}  // namespace

int ds_dispatch_at_pipe_normal(dispatcher* ds, data_pipe* pipe) { return dispatch_at_pipe(ds, pipe, false); }
int ds_dispatch_at_pipe_vod(dispatcher* ds, data_pipe* pipe) { return dispatch_at_pipe(ds, pipe, true); }
