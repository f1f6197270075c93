/*
 * Serves a player's streaming reads from a window of file units held in memory around the play
 * position. A read is answered at once when its units are held; otherwise it is parked in the
 * task's record, and a repeating dispatch moves the window, drops and fills buffers, tells the
 * data manager which units are urgent and answers the read when it can. Units come in by push from
 * the data manager, by copy from its memory, or by asynchronous reads of the data file. A task
 * already complete on disk skips all this and is read straight from its file. Module init must
 * come first, since timers and read completions do nothing while the module flag is down.
 */
#include "engine/vod_data_manager/vod_data_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_manager/data_manager.h"
#include "engine/index_parser/index_parser.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/reporter/reporter.h"
#include "engine/task_manager/engine_state.h"
#include "engine/task_manager/task_manager.h"
#include "engine/vod_data_manager/vdm_buffer_pool.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/log.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"

namespace {

constexpr uint64_t kUnit = VDM_UNIT_SIZE;
constexpr uint32_t kMaxWaitingUnits = 10;
// Answered as the bitrate of a directly read task, for which no index is ever parsed here.
constexpr uint32_t kDirectBitrate = 524288;

// A read of written units from the data file into a node's buffer.
struct waiting_read {
  vod_data_manager* _vdm;
  // Identifies the node this read fills. The node may be dropped while the read is under way, so
  // it is looked up by serial on completion and never kept as a pointer.
  uint32_t _serial;
  // Kept here with its capacity so that the buffer can go back to the pool even when its node no
  // longer exists.
  char* _buffer;
  uint32_t _capacity;
};

ev_vod_data_manager_state& S() { return ev_g().vod_data_manager; }

uint64_t now_ms() { return kx_clock_ms(); }
uint64_t now_s() {
  uint32_t s = 0;
  kx_time(&s);
  return s;
}

uint64_t unit_start(uint64_t index) { return index * kUnit; }
uint64_t range_end_bytes(const kx_range& r, uint64_t size) {
  // The file's last unit may be short: with a size of 20000, the range of units 0 and 1 ends at
  // 20000, not at 32768.
  return std::min<uint64_t>((uint64_t(r._index) + r._num) * kUnit, size);
}
bool empty(const kx_range_list* l) { return range_list_size(l) == 0; }

data_manager* dm_of(vod_data_manager* v) { return &v->_task->_data_manager; }
uint64_t file_size_of(p2sp_task* t) { return dm_get_file_size(&t->_data_manager); }

// Units touched by [position, position + length), cut at the file end.
kx_range units_of(uint64_t position, uint64_t length, uint64_t size) {
  kx_range r{0, 0};
  pos_length_to_range(&r, position, length, size);
  return r;
}

// End (bytes) of the run of `list` holding the unit at `position`; the
// position itself when no run holds it.
uint64_t run_end(const kx_range_list* list, uint64_t position, uint64_t size) {
  const uint64_t unit = position / kUnit;
  for (const kx_range_node* n = list->_head_node; n; n = n->_next_node) {
    // Stopping early relies on the runs being in ascending order. For a run of units 2 to 4,
    // position 40000 lies in unit 2 and the result is 81920. The `max` keeps the result from
    // falling behind a position that lies past the file end.
    if (unit < n->_index) break;
    if (unit < uint64_t(n->_index) + n->_num) return std::max(position, range_end_bytes(*n, size));
  }
  return position;
}

vod_data_manager* find_vdm(p2sp_task* t) {
  // A free record has a null task, so without this test a null argument would match one.
  if (!t) return nullptr;
  for (vod_data_manager* v : S().records) {
    if (v->_task == t) return v;
  }
  return nullptr;
}

vdm_download_position_entry* position_entry(uint32_t task_id) {
  for (auto& e : S().positions) {
    if (e._used && e._task_id == task_id) return &e;
  }
  return nullptr;
}

// The task with this id, still in the task manager's list.
bool task_alive(vod_data_manager* v) {
  p2sp_task* t = nullptr;
  // The stored pointer is compared but not followed, since the task it named may be gone; the
  // lookup by id decides.
  return v->_task && tm_get_task_by_id(v->_task_id, &t) == 0 && t == v->_task;
}

// --- nodes ---------------------------------------------------------------------

vdm_buffer_node* node_at(t_list_node* n) { return static_cast<vdm_buffer_node*>(n->_data); }

void insert_node(vod_data_manager* v, vdm_buffer_node* node) {
  // Keeps the list in ascending order of first unit, which copy_out depends on to walk the bytes
  // in one pass.
  t_list_node* at = list_begin(&v->_buffer_list);
  while (at != list_end(&v->_buffer_list) && node_at(at)->_range._index < node->_range._index) at = at->_nxt_node;
  list_insert(&v->_buffer_list, node, at);
}

// The data manager forgets units that only the VOD buffers held, so that a
// later window fetches them again (no-disk mode keeps nothing else).
void forget_no_disk_units(vod_data_manager* v, const kx_range& r) {
  data_manager* dm = dm_of(v);
  if (!dm->_no_disk) return;
  kx_range_list gone;
  range_list_init(&gone);
  range_list_add_range(&gone, &r, nullptr, nullptr);
  // Units the receiver still has in its own buffers stay recorded; what remains in `gone` was held
  // by the VOD buffers alone and is erased.
  range_list_delete_range_list(&gone, &dm->_file._data_receiver._buffer_range_list);
  for (kx_range_node* n = gone._head_node; n; n = n->_next_node) {
    data_receiver_erase_range(&dm->_file._data_receiver, n);
  }
  range_list_clear(&gone);
}

// Removes a node from the list. A kind-1 node's buffer goes back to the pool
// and its units leave the buffered ranges; a kind-2 node's buffer is still
// being filled and goes back when its read completes.
void drop_node(vod_data_manager* v, t_list_node* at) {
  vdm_buffer_node* node = node_at(at);
  // The list entry is gone after this, so a caller walking the list must fetch the next entry
  // before it calls.
  list_erase(&v->_buffer_list, at);
  if (node->_kind == 1) {
    range_list_delete_range(&v->_buffered_ranges, &node->_range, nullptr, nullptr);
    if (v->_task) forget_no_disk_units(v, node->_range);
    vdm_free_data_buffer(node->_buffer_length, &node->_buffer);
  } else {
    // The buffer is left alone here because the file read may still write to it. on_file_read then
    // finds no node with its serial and returns the buffer to the pool itself.
    range_list_delete_range(&v->_waiting_ranges, &node->_range, nullptr, nullptr);
  }
  delete node;
}

void free_lent(vod_data_manager* v) {
  void* p = nullptr;
  // The lent descriptors point into buffers owned by held nodes. They last until the next lend or
  // the end of the record, whichever comes first.
  while (list_size(&v->_lent) && list_pop(&v->_lent, &p) == 0) {
    free_range_data_buffer(static_cast<range_data_buffer*>(p), false);
  }
}

// A buffer for at most `*bytes` (ten units or fewer): the class that fits,
// else, once the arena is used up and that class has no free buffer, a
// smaller class (`*bytes` shrinks to it), else a larger one (room to spare).
// The pool never moves a free buffer between classes: without this a window
// waits for ever on one class while the others hold the free memory.
int take_buffer(uint32_t* bytes, uint32_t* capacity, char** buffer) {
  const uint32_t units = uint32_t((uint64_t(*bytes) + kUnit - 1) / kUnit);
  uint32_t length = *bytes;
  const int rc = vdm_get_data_buffer(&length, buffer);
  // Only a lack of memory makes another class worth trying; any other code goes back at once.
  if (rc == 0 || (rc != VDM_ERR_NO_MEMORY && rc != VDM_ERR_BUFFER_LIMIT)) {
    *capacity = length;
    return rc;
  }
  // Smaller classes first. A request for 50000 bytes needs four units; if a three-unit buffer is
  // free, `*bytes` becomes 49152 and the caller has to fetch the remainder with another buffer.
  // For a one-unit request this loop does not run.
  for (uint32_t c = units - 1; c >= VDM_MIN_CLASS && c < units; --c) {
    length = c * uint32_t(kUnit);
    if (vdm_get_data_buffer(&length, buffer) == 0) {
      *bytes = c * uint32_t(kUnit);
      *capacity = length;
      return 0;
    }
  }
  // A larger class leaves `*bytes` as it was, so the capacity exceeds the data and must be
  // remembered separately for the free call.
  for (uint32_t c = units + 1; c <= VDM_MAX_CLASS; ++c) {
    length = c * uint32_t(kUnit);
    if (vdm_get_data_buffer(&length, buffer) == 0) {
      *capacity = length;
      return 0;
    }
  }
  return rc;
}

// Copies the units of `src` (data of `src_range` starting at its first unit)
// that are wanted, neither held nor waiting, into new VOD buffers of at most
// ten units. 0 when everything wanted was copied.
int copy_units(vod_data_manager* v, const kx_range& src_range, const char* src, uint32_t src_length,
               const kx_range_list* wanted) {
  kx_range_list todo;
  range_list_init(&todo);
  range_list_add_range(&todo, &src_range, nullptr, nullptr);
  if (wanted) range_list_adjust(&todo, wanted);
  // A null `wanted` means no filter, while an empty one means that nothing is wanted. The explicit
  // clear makes the second case certain whatever the adjust does with an empty list.
  if (wanted && empty(wanted)) range_list_clear(&todo);
  // Taking away held and waiting units here is what keeps a unit from being in two nodes, so
  // overlapping sources can be offered one after another.
  range_list_delete_range_list(&todo, &v->_buffered_ranges);
  range_list_delete_range_list(&todo, &v->_waiting_ranges);
  // When the pool gives out midway, the nodes made so far stay held and recorded, and the caller
  // gets the pool's code.
  int rc = 0;
  for (kx_range_node* n = todo._head_node; n && rc == 0; n = n->_next_node) {
    for (uint64_t u = n->_index; u < uint64_t(n->_index) + n->_num;) {
      // A run of 23 units becomes nodes of 10, 10 and 3 units as long as the pool can supply those
      // classes.
      const uint64_t count = std::min<uint64_t>(VDM_MAX_CLASS, uint64_t(n->_index) + n->_num - u);
      const uint64_t offset = (u - src_range._index) * kUnit;
      // The source may hold less data than its range promises; units beyond its data are left out.
      if (offset >= src_length) break;
      uint32_t bytes = uint32_t(std::min<uint64_t>(count * kUnit, src_length - offset));
      uint32_t capacity = 0;
      char* buffer = nullptr;
      if ((rc = take_buffer(&bytes, &capacity, &buffer)) != 0) break;
      std::memcpy(buffer, src + offset, bytes);
      auto* node = new vdm_buffer_node{};
      // The range is computed from the bytes actually copied, because take_buffer may have shrunk
      // them. `u` then advances by that count, so the next round picks up the units that did not
      // fit.
      node->_range = kx_range{uint32_t(u), uint32_t((bytes + kUnit - 1) / kUnit)};
      node->_data_length = bytes;
      node->_buffer_length = capacity;
      node->_buffer = buffer;
      node->_kind = 1;
      node->_serial = ++S().serial;
      insert_node(v, node);
      range_list_add_range(&v->_buffered_ranges, &node->_range, nullptr, nullptr);
      u += node->_range._num;
    }
  }
  range_list_clear(&todo);
  return rc;
}

// Copies what the data manager holds in memory for the wanted units.
void copy_from_data_manager(vod_data_manager* v, const kx_range_list* wanted) {
  data_manager* dm = dm_of(v);
  for (const kx_range_node* w = wanted->_head_node; w; w = w->_next_node) {
    tagLIST nodes;
    list_init(&nodes);
    dm_get_range_data_buffer(dm, w, &nodes);
    for (t_list_node* n = list_begin(&nodes); n != list_end(&nodes); n = n->_nxt_node) {
      auto* b = static_cast<range_data_buffer*>(n->_data);
      // The wanted list is passed on because a buffer the data manager returns may reach beyond
      // the range asked for. A failed copy is not reported: the units stay missing and the next
      // dispatch tries again.
      if (b->_data_buffer) copy_units(v, b->_range, b->_data_buffer, b->_data_length, wanted);
    }
    list_clear(&nodes);
  }
}

// Copies [position, position + length) out of the held nodes.
bool copy_out(vod_data_manager* v, uint64_t position, uint64_t length, uint8_t* out) {
  uint64_t at = position;
  const uint64_t end = position + length;
  // Walks the nodes in unit order. For 20000 bytes at position 20000, a node of units 0 and 1
  // gives 12768 bytes and the node of unit 2 gives the other 7232.
  for (t_list_node* n = list_begin(&v->_buffer_list); n != list_end(&v->_buffer_list) && at < end;
       n = n->_nxt_node) {
    const vdm_buffer_node* node = node_at(n);
    if (node->_kind != 1) continue;
    const uint64_t start = unit_start(node->_range._index);
    const uint64_t stop = start + node->_data_length;
    if (stop <= at) continue;
    // A gap before the next node means the bytes are not all held. Part of `out` may have been
    // written by then, so its content counts only when the result is true.
    if (start > at) return false;
    const uint64_t take = std::min(stop, end) - at;
    std::memcpy(out + (at - position), node->_buffer + (at - start), take);
    at += take;
  }
  return at >= end;
}

// --- reads ---------------------------------------------------------------------

void complete_read(vod_data_manager* v, int32_t result) {
  vdm_read_request& r = v->_read;
  // Makes a second completion harmless: whichever path comes first answers the read, and later
  // ones find nothing pending.
  if (!r._pending) return;
  r._pending = 0;
  vdm_read_callback callback = r._callback;
  void* call = r._call;
  // The request is cleared before the callback runs, so the callback finds the record ready for
  // another read. Position and first request time stay, because the next read compares itself with
  // them.
  r._callback = nullptr;
  r._call = nullptr;
  r._buffer = nullptr;
  if (callback) callback(call, result);
}

bool range_checked(vod_data_manager* v, const kx_range& units) {
  data_manager* dm = dm_of(v);
  if (!dm_vod_is_check_data_mode(dm)) return true;
  // Units touching the index are served without verification, even when just part of them overlaps
  // it. Everything else must lie wholly in the checked ranges.
  if (range_list_is_relevant(&v->_index_ranges, &units)) return true;
  return range_list_is_include(dm_get_checked_range_list(dm), &units) != 0;
}

bool read_units_held(vod_data_manager* v) {
  // Tells whether the units are in memory, not whether they may be served: verification is left to
  // try_answer. The dispatch uses this to decide if its urgent range has to move for the read.
  const kx_range units = units_of(v->_read._position, v->_read._length, file_size_of(v->_task));
  return units._num != 0 && range_list_is_include(&v->_buffered_ranges, &units);
}

// Answers the pending read when its bytes are all held and verified.
void try_answer(vod_data_manager* v) {
  vdm_read_request& r = v->_read;
  // During start-up buffering a read waits even when its bytes are held, so that playback begins
  // with data in reserve.
  if (!r._pending || v->_start_up_buffering) return;
  const kx_range units = units_of(r._position, r._length, file_size_of(v->_task));
  if (units._num == 0 || !range_list_is_include(&v->_buffered_ranges, &units) || !range_checked(v, units)) return;
  // If the copy finds a gap, the read simply stays pending and a later dispatch or arrival tries
  // again.
  if (copy_out(v, r._position, r._length, r._buffer)) complete_read(v, 0);
}

// --- waiting reads -----------------------------------------------------------------

void on_file_read(fm_handle*, void* user_data, range_data_buffer* node, int32_t result, uint32_t data_length) {
  auto* w = static_cast<waiting_read*>(user_data);
  vod_data_manager* v = w->_vdm;
  vdm_buffer_node* held = nullptr;
  t_list_node* at = nullptr;
  // The module flag is tested before the record is followed, because shutdown lowers the flag and
  // then deletes the records.
  if (S().module_up && v->_task) {
    for (at = list_begin(&v->_buffer_list); at != list_end(&v->_buffer_list); at = at->_nxt_node) {
      if (node_at(at)->_serial == w->_serial) {
        held = node_at(at);
        break;
      }
    }
  }
  // The node turns into held data only if it is still the one this read was started for and the
  // read succeeded. In all other cases the buffer goes back to the pool below.
  if (held && held->_buffer == w->_buffer && held->_kind == 2 && result == 0 && v->_task->_task_type == 0) {
    held->_kind = 1;
    // A completion that reports zero bytes falls back on the length that was asked for.
    held->_data_length = data_length ? data_length : node->_data_length;
    range_list_delete_range(&v->_waiting_ranges, &held->_range, nullptr, nullptr);
    range_list_add_range(&v->_buffered_ranges, &held->_range, nullptr, nullptr);
    try_answer(v);
  } else {
    if (held) {
      // A failed read: the units are fetched again at a later dispatch.
      range_list_delete_range(&v->_waiting_ranges, &held->_range, nullptr, nullptr);
      list_erase(&v->_buffer_list, at);
      delete held;
    }
    char* buffer = w->_buffer;
    vdm_free_data_buffer(w->_capacity, &buffer);
  }
  // The buffer now belongs to the held node or to the pool, so it is detached before the
  // descriptor is freed.
  node->_data_buffer = nullptr;
  free_range_data_buffer(node, false);
  delete w;
}

// Reads written units of `wanted` from the data file into new nodes of kind 2.
void alloc_buffer_for_waiting_range(vod_data_manager* v, const kx_range_list* wanted) {
  data_manager* dm = dm_of(v);
  const uint64_t size = file_size_of(v->_task);
  kx_range_list todo;
  range_list_init(&todo);
  range_list_cp_range_list(wanted, &todo);
  range_list_adjust(&todo, &dm->_file._writed_range_list);
  // With nothing written to the file there is nothing to read back, whatever the adjust above
  // makes of an empty list.
  if (empty(&dm->_file._writed_range_list)) range_list_clear(&todo);
  range_list_delete_range_list(&todo, &v->_buffered_ranges);
  range_list_delete_range_list(&todo, &v->_waiting_ranges);
  for (kx_range_node* n = todo._head_node; n; n = n->_next_node) {
    for (uint64_t u = n->_index; u < uint64_t(n->_index) + n->_num; ++u) {
      // The test comes before the add and uses `>`, so with ten units waiting one more read is
      // issued and with eleven the loop stops. The break leaves just this run, but later runs meet
      // the same test.
      if (range_list_get_total_num(&v->_waiting_ranges) > kMaxWaitingUnits) break;
      const kx_range one{uint32_t(u), 1};
      uint32_t bytes = uint32_t(range_end_bytes(one, size) - unit_start(u));
      uint32_t capacity = 0;
      char* buffer = nullptr;
      // A single unit cannot shrink in take_buffer, so it gets either its own class or a larger
      // one; the range therefore stays one unit wide.
      if (bytes == 0 || take_buffer(&bytes, &capacity, &buffer) != 0) break;
      range_data_buffer* rd = nullptr;
      if (alloc_range_data_buffer(&rd) != 0) {
        vdm_free_data_buffer(capacity, &buffer);
        break;
      }
      rd->_range = one;
      rd->_data_length = bytes;
      rd->_buffer_length = capacity;
      rd->_data_buffer = buffer;
      auto* node = new vdm_buffer_node{one, bytes, capacity, buffer, 2, ++S().serial};
      auto* w = new waiting_read{v, node->_serial, buffer, capacity};
      // The node and its waiting range are in place before the read starts, so that the completion
      // can find them by serial.
      insert_node(v, node);
      range_list_add_range(&v->_waiting_ranges, &one, nullptr, nullptr);
      if (dm_asyn_read_data_buffer(dm, rd, on_file_read, w) != 0) {
        // Takes back all that was set up for this unit: the waiting range, the list entry, the
        // node, the completion record, the descriptor and the buffer. The list has to be searched
        // because insert_node does not return its position.
        range_list_delete_range(&v->_waiting_ranges, &one, nullptr, nullptr);
        for (t_list_node* at = list_begin(&v->_buffer_list); at != list_end(&v->_buffer_list); at = at->_nxt_node) {
          if (node_at(at) == node) {
            list_erase(&v->_buffer_list, at);
            break;
          }
        }
        delete node;
        delete w;
        rd->_data_buffer = nullptr;
        free_range_data_buffer(rd, false);
        vdm_free_data_buffer(capacity, &buffer);
        break;
      }
    }
  }
  range_list_clear(&todo);
}

// --- the index -------------------------------------------------------------------

int process_index_parser(vod_data_manager* v) {
  // Parsing goes on in later dispatches until both the ranges and the bitrate are known, since one
  // may be found without the other. The dispatch ignores the result.
  if (!empty(&v->_index_ranges) && v->_bitrate != 0) return VDM_ERR_INDEX_KNOWN;
  data_manager* dm = dm_of(v);
  std::string name = dm->_file._file_name;
  if (name.empty()) name = dm->_file._user_file_name;
  if (name.empty()) return VDM_ERR_BLOCK_TIME;
  const uint64_t size = file_size_of(v->_task);
  const kx_range head = units_of(0, uint64_t(S().head_units) * kUnit, size);
  // The head must be in the VOD buffers already; until then this returns 0 and changes nothing.
  if (head._num == 0 || !range_list_is_include(&v->_buffered_ranges, &head)) return 0;
  const uint64_t length = range_end_bytes(head, size);
  std::vector<uint8_t> bytes(length);
  if (!copy_out(v, 0, length, bytes.data())) return 0;
  int kind = 5;
  // The test finds the text anywhere in the name, so ".rm" also covers ".rmvb". Names come before
  // content: the FLV signature is looked at only when neither name test matched.
  if (name.find(".RM") != std::string::npos || name.find(".rm") != std::string::npos) {
    kind = IP_KIND_RMVB;
  } else if (name.find(".WMV") != std::string::npos || name.find(".wmv") != std::string::npos) {
    kind = IP_KIND_WMV;
  } else if (length >= 3 && bytes[0] == 'F' && bytes[1] == 'L' && bytes[2] == 'V') {
    kind = IP_KIND_FLV;
  }
  uint32_t bitrate = 0;
  const int rc = ip_get_index_range_list_by_file_head(reinterpret_cast<const char*>(bytes.data()), length, size,
                                                      kind, &v->_index_ranges, &bitrate);
  // A parse that finds no bitrate leaves an earlier one in place.
  if (bitrate != 0) v->_bitrate = bitrate;
  // Each time the parser asks for more, the head grows by three units: 1, 4, 7 and so on up to 31.
  // At 31 the test fails and the next try starts again from one unit, as it does after any other
  // result.
  if (rc == VDM_ERR_MORE_HEAD && S().head_units <= 29) {
    S().head_units += 3;
  } else {
    S().head_units = 1;
  }
  return rc;
}

// --- CDN ---------------------------------------------------------------------------

uint64_t window_rate(vod_data_manager* v, uint64_t size) {
  // Converts bits to bytes, rounding up: 524288 bits per second give 65536 bytes. Without a
  // bitrate, files above 200 MiB are assumed to play at 262144 bytes per second and smaller ones
  // at 65536.
  if (v->_bitrate) return (uint64_t(v->_bitrate) + 7) / 8;
  return size > 209715200 ? 262144 : 65536;
}

void cdn_use_dispatch(vod_data_manager* v) {
  p2sp_task* t = v->_task;
  const uint64_t size = file_size_of(t);
  const uint64_t rate = window_rate(v, size);
  const uint64_t cdn = pt_get_cdn_speed(t);
  const uint64_t whole = t->_speed;
  // The CDN is used while the rest of the task's speed is at most one and a half times the play
  // rate, for instance 98304 bytes per second at a rate of 65536. The first comparison also keeps
  // the unsigned subtraction from wrapping.
  bool use = cdn >= whole || (whole - cdn) * 2 <= rate * 3;
  const uint64_t e = run_end(dm_get_recved_range_list(dm_of(v)), v->_play_position, size);
  // However slow the other sources are, the CDN is turned off once more than 70 seconds of
  // playback are received without a gap ahead of the player.
  if (e > v->_play_position) use = use && e - v->_play_position <= 70 * rate;
  const int32_t mode = use ? 1 : 0;
  if (mode != v->_cdn_mode) {
    tm_pause_download_except_task(t, mode);
    // Counts switches from on to off for the stop report. The initial mode is -1, so a first
    // dispatch that chooses 0 applies it without counting.
    if (v->_cdn_mode == 1 && mode == 0) ++v->_cdn_switches;
    v->_cdn_mode = mode;
  } else if (v->_dispatch_count % 35 == 0) {
    // An unchanged mode is applied again at each 35th dispatch, which also brings in downloads
    // that started since the last time.
    tm_pause_download_except_task(t, mode);
  }
  pt_set_cdn_mode(t, mode);
}

// --- the dispatch --------------------------------------------------------------------

// Bytes per second of playback: the bitrate's, or 65536 while it is unknown.
uint64_t read_rate(const vod_data_manager* v) { return v->_bitrate ? (uint64_t(v->_bitrate) + 7) / 8 : 65536; }

// Where the data the player needs starts: its position, taken back to its
// block's start when only verified data may be served.
uint64_t served_from(vod_data_manager* v) {
  data_manager* dm = dm_of(v);
  const uint64_t block = uint64_t(dm_get_block_size(dm));
  const uint64_t s = v->_play_position;
  // With 262144-byte blocks, a play position of 300000 is taken back to 262144.
  return dm_vod_is_check_data_mode(dm) && block != 0 ? s / block * block : s;
}

void end_start_up(vod_data_manager* v) {
  v->_start_up_buffering = 0;
  v->_start_up_time_s = (now_ms() - v->_read._first_request_ms) / 1000;
  v->_play_state = VDM_PLAY_PLAYING;
  v->_play_state_time_s = now_s();
}

bool block_time_passed(vod_data_manager* v) {
  const vdm_read_request& r = v->_read;
  // A block time of zero or less means the read may wait without limit.
  return r._pending && r._block_time_ms > 0 && now_ms() - r._request_ms >= uint64_t(r._block_time_ms);
}

// One full pass over a record: place the window, choose the urgent range, parse the index, drop
// and fill buffers, publish the urgent range if it moved, then try to answer the read. A non-zero
// result leaves a pending read unanswered, so the caller must end it with that code. A forced pass
// skips the time limit and always publishes.
int period_dispatch(vod_data_manager* v, bool forced) {
  if (!task_alive(v)) return VDM_ERR_TASK_GONE;
  if (!forced && block_time_passed(v)) return VDM_ERR_BLOCK_TIME;
  p2sp_task* t = v->_task;
  if (t->_state == P2SP_TASK_FAILED) return VDM_ERR_TASK_GONE;
  const uint64_t size = file_size_of(t);
  if (t->_task_type != 0 || size == 0) return VDM_ERR_NOT_P2SP;
  data_manager* dm = dm_of(v);
  ++v->_dispatch_count;

  // Window and emergency range.
  const uint64_t rate = read_rate(v);
  // Sixty seconds of playback, capped by the arena. One unit is taken off because a window that
  // starts inside a unit touches one more: at 65536 bytes per second, 3932160 bytes are 240 units,
  // and a window of 239 units' length touches no more than 240.
  const uint64_t window = std::min<uint64_t>(60 * window_rate(v, size), vdm_get_vod_buffer_size()) - kUnit;
  const uint64_t block = uint64_t(dm_get_block_size(dm));
  const bool check_data = dm_vod_is_check_data_mode(dm) && block != 0;
  uint64_t s = served_from(v);
  const uint64_t e = run_end(&v->_buffered_ranges, s, size);
  const kx_range& last = v->_last_emergency_range;
  // The window stays at the last emergency range while the player reads in
  // it; once the player has read past the window that start would give (it
  // read data held beyond it), that window lies behind the read, and its drop
  // below would throw away the very units the read waits for.
  const uint64_t reading_to = v->_play_position + v->_last_read_length;
  if (last._num != 0 && s >= unit_start(last._index) && reading_to <= unit_start(last._index) + window) {
    s = unit_start(last._index);
  }
  v->_buffering_window = units_of(s, window, size);
  const uint64_t window_end = range_end_bytes(v->_buffering_window, size);
  // Signed because the start may have been taken back to a block boundary: the held run can then
  // end before the play position and the distance is negative.
  const int64_t d = int64_t(e) - int64_t(v->_play_position);
  const uint64_t ahead = 35 * rate;
  uint64_t emergency_start = e;
  uint64_t emergency_end = e + ahead;
  // With a moderate reserve, up to 35 seconds or the configured buffer time if that is longer, the
  // urgent range may run past the window. With more held, or with a negative distance, it is cut
  // at the window's end. At 65536 bytes per second, 35 seconds are 2293760 bytes.
  if (!(d >= 0 &&
        (uint64_t(d) < 10 * rate || uint64_t(d) < uint64_t(S().buffer_time) * rate || uint64_t(d) <= ahead))) {
    emergency_end = std::min(emergency_end, window_end);
  }
  if (check_data) {
    // Data is verified by whole blocks, so the range starts at a block boundary and covers at
    // least one block; part of a block could never be checked and served.
    emergency_start = e / block * block;
    emergency_end = std::max(emergency_end, emergency_start + block);
  }
  emergency_end = std::min(emergency_end, size);
  // When nothing is left to fetch, the range has no units but keeps its start index, which the
  // decision to keep or move still compares.
  kx_range next{uint32_t(std::min<uint64_t>(emergency_start / kUnit, 0xFFFFFFFFull)), 0};
  if (emergency_start < emergency_end) next = units_of(emergency_start, emergency_end - emergency_start, size);

  // Runs before the drop below, so that an index found now already protects its units in this same
  // pass.
  process_index_parser(v);
  if (!empty(&v->_index_ranges)) copy_from_data_manager(v, &v->_index_ranges);

  // Drop what is outside the window, the index and the waiting reads.
  kx_range_list x;
  range_list_init(&x);
  // `x` is what may stay in memory: the window plus the index, which players return to from far
  // away.
  if (v->_buffering_window._num) range_list_add_range(&x, &v->_buffering_window, nullptr, nullptr);
  range_list_add_range_list(&x, &v->_index_ranges);
  for (t_list_node* n = list_begin(&v->_buffer_list); n != list_end(&v->_buffer_list);) {
    t_list_node* after = n->_nxt_node;
    const kx_range r = node_at(n)->_range;
    // One touching unit is enough to keep a whole node. Nodes still being filled are kept too,
    // even outside the window.
    if (!range_list_is_relevant(&x, &r) && !range_list_is_relevant(&v->_waiting_ranges, &r)) drop_node(v, n);
    n = after;
  }
  if (dm_vod_is_no_disk_mode(dm)) dm_drop_buffer_not_in_emerge_windows(dm);

  // Fill the window: memory first, then the data file.
  kx_range_list missing;
  range_list_init(&missing);
  range_list_cp_range_list(&x, &missing);
  range_list_delete_range_list(&missing, &v->_buffered_ranges);
  range_list_delete_range_list(&missing, &v->_waiting_ranges);
  if (!empty(&missing)) {
    // Without a data file there is nothing to read back, so the units can come only from the data
    // manager's memory.
    if (dm_vod_is_no_disk_mode(dm)) {
      dm_flush_data_to_vod_cache(dm);
    } else {
      copy_from_data_manager(v, &missing);
      // The same list serves both steps because this one subtracts again what the copy has just
      // filled.
      alloc_buffer_for_waiting_range(v, &missing);
    }
  }
  range_list_clear(&missing);

  // Keep or move the window.
  const uint32_t k = last._num;
  bool index_all_buffered = range_list_is_contained(&v->_buffered_ranges, &v->_index_ranges) != 0;
  if (empty(&v->_index_ranges)) index_all_buffered = true;
  // True when a known index is neither fully held nor part of the ranges last published, so the
  // data manager has yet to be asked for it.
  const bool index_needed = !empty(&v->_index_ranges) && !index_all_buffered &&
                            !range_list_is_contained(&v->_emergency_ranges, &v->_index_ranges);
  const bool read_held = !v->_read._pending || read_units_held(v);
  bool keep = false;
  if (next._num != 0) {
    uint32_t not_held = 0;
    kx_range overlap{0, 0};
    // Counts the units shared by the old and the new range that are still missing; they show how
    // much of the old request remains to be done.
    if (relevant_range(&overlap, &next, &last) && overlap._num) {
      kx_range_list o;
      range_list_init(&o);
      range_list_add_range(&o, &overlap, nullptr, nullptr);
      range_list_delete_range_list(&o, &v->_buffered_ranges);
      not_held = range_list_get_total_num(&o);
      range_list_clear(&o);
    }
    // The settings are tenths of the last range. With the defaults 5 and 2 and a last range of 40
    // units from unit 100, the new range counts as near while it starts before unit 120 and at
    // least 8 shared units are missing.
    const bool near = uint64_t(next._index) < uint64_t(last._index) + uint64_t(k) * S().window_num_to_move / 10 &&
                      uint64_t(not_held) >= uint64_t(k) * S().min_down_window / 10;
    // Keeping the range avoids disturbing downloads under way. It is given up for a jump
    // backwards, an index not yet asked for, a forced pass or a pending read whose units are not
    // held.
    keep = (near || (k > 0 && !index_all_buffered)) && next._index >= last._index && !index_needed && !forced &&
           read_held;
  } else {
    keep = next._index >= last._index && !index_needed && !forced && read_held;
  }
  // An identical range has nothing new to say, so it is kept even while a read waits; a forced
  // pass publishes it all the same.
  if (next._index == last._index && next._num == last._num && !forced) keep = true;
  if (!keep) {
    // `last` refers to this very field, so everything derived from the old range has to be
    // computed before this assignment.
    v->_last_emergency_range = next;
    range_list_clear(&v->_emergency_ranges);
    if (next._num) range_list_add_range(&v->_emergency_ranges, &next, nullptr, nullptr);
    range_list_add_range_list(&v->_emergency_ranges, &v->_index_ranges);
    // The index is added first and held units are removed last, so held parts of the index are not
    // requested again.
    range_list_delete_range_list(&v->_emergency_ranges, &v->_buffered_ranges);
    dm_set_emerge_rangelist(dm, &v->_emergency_ranges);
  }
  range_list_clear(&x);

  // Start-up buffering ends once enough is ahead of the read.
  if (v->_read._pending && v->_start_up_buffering) {
    const uint64_t p = v->_read._position;
    const int64_t ahead_of_read = int64_t(e) - int64_t(p);
    const bool index_ready = p == 0 && !empty(&v->_index_ranges) && index_all_buffered;
    // Start-up ends in four cases: a read at the file start with its whole index held, a read
    // beyond the held run, ten seconds of data ahead of it (655360 bytes at a rate of 65536), or
    // data held to the file end.
    if (index_ready || ahead_of_read < 0 || uint64_t(ahead_of_read) >= 10 * rate || e >= size) end_start_up(v);
  }

  // The clock is read again here, so a read whose time ran out during this pass ends with the
  // time-out even if its bytes have just come in.
  if (!forced && block_time_passed(v)) return VDM_ERR_BLOCK_TIME;
  cdn_use_dispatch(v);
  try_answer(v);
  return 0;
}

int on_timer(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != 0 && code != -1) return 0;  // cancelled
  auto* v = static_cast<vod_data_manager*>(info->_user_data);
  // Records are reused, so a message left over from an earlier timer could reach one that now
  // serves another task; comparing the message id turns it away.
  if (!S().module_up || !v || v->_timer != msg_id || !v->_task) return 0;
  const int rc = period_dispatch(v, false);
  if (rc != 0 && v->_read._pending) complete_read(v, rc);
  return 0;
}

int on_forced_dispatch(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != 0 && code != -1) return 0;
  auto* v = static_cast<vod_data_manager*>(info->_user_data);
  if (!S().module_up || !v || v->_forced_timer != msg_id || !v->_task) return 0;
  // Cleared before the dispatch because the timer fires once: a check failure reported from now on
  // can then schedule a new one.
  v->_forced_timer = 0;
  const int rc = period_dispatch(v, true);
  if (rc != 0 && v->_read._pending) complete_read(v, rc);
  return 0;
}

// --- life of a record ---------------------------------------------------------------

void release_position_entry(uint32_t task_id) {
  for (auto& e : S().positions) {
    if (e._used && e._task_id == task_id) e = vdm_download_position_entry{};
  }
}

void uninit_data_manager(vod_data_manager* v) {
  if (v->_timer) cancel_timer(v->_timer);
  if (v->_forced_timer) cancel_timer(v->_forced_timer);
  v->_timer = 0;
  v->_forced_timer = 0;
  // The reader is answered before anything is torn down, while the record still has its task.
  complete_read(v, VDM_ERR_SUPERSEDED);
  v->_last_emergency_range = kx_range{0, 0};
  while (list_size(&v->_buffer_list)) drop_node(v, list_begin(&v->_buffer_list));
  for (kx_range_list* l : {&v->_buffered_ranges, &v->_index_ranges, &v->_waiting_ranges, &v->_emergency_ranges}) {
    range_list_clear(l);
  }
  free_lent(v);
  release_position_entry(v->_task_id);
  // Cleared only after the nodes are dropped, since drop_node needs the task to make the data
  // manager forget units in no-disk mode. A null task also marks the record as free for
  // new_record.
  v->_task = nullptr;
  v->_task_id = 0;
  v->_buffering_window = kx_range{0, 0};
  v->_play_position = 0;
  v->_last_read_length = 0;
  v->_read = vdm_read_request{};
  v->_start_up_buffering = 0;
  v->_bitrate = 0;
  // Matches no real mode, so the first dispatch for the next task applies its choice straight
  // away.
  v->_cdn_mode = -1;
  v->_dispatch_count = 0;
  v->_play_state = 0;
  v->_play_state_time_s = 0;
  v->_start_time_s = 0;
  v->_start_up_time_s = 0;
  std::memset(v->_report, 0, sizeof v->_report);
  v->_cdn_switches = 0;
}

vod_data_manager* new_record() {
  for (vod_data_manager* v : S().records) {
    // Records are never deleted while the module runs. A free one was reset by uninit_data_manager
    // and can be taken as it is.
    if (!v->_task) return v;
  }
  auto* v = new (std::nothrow) vod_data_manager{};
  if (!v) return nullptr;
  list_init(&v->_buffer_list);
  list_init(&v->_lent);
  for (kx_range_list* l : {&v->_buffered_ranges, &v->_index_ranges, &v->_waiting_ranges, &v->_emergency_ranges}) {
    range_list_init(l);
  }
  v->_cdn_mode = -1;
  S().records.push_back(v);
  return v;
}

// Ends the task's VOD: the stop report, the record, VOD mode and the pause
// of the other downloads.
int end_vod(p2sp_task* t) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  uint32_t words[18];
  // Must come before the record is reset, which wipes the times, the bitrate and the player's
  // figures the report is made of.
  vdm_build_stop_report(t, words);
  emb_reporter_common_stop_task(t, words);
  uninit_data_manager(v);
  dm_set_vod_mode(&t->_data_manager, 0);
  tm_pause_download_except_task(t, 0);
  return 0;
}

// --- direct reads ------------------------------------------------------------------

bool task_complete(p2sp_task* t) {
  const uint64_t size = file_size_of(t);
  // A size of zero means the size is not known yet, so an empty task does not pass as complete.
  return size != 0 && size == dm_get_download_data_size(&t->_data_manager);
}

// A finished task with a data file (a no-disk task has none: however
// complete, its data is read from memory).
bool complete_on_disk(p2sp_task* t) { return task_complete(t) && !dm_vod_is_no_disk_mode(&t->_data_manager); }

// Whether the task's calls go straight to its data file; decided at the
// first streaming call for a task and kept until its VOD ends.
bool check_if_syn_read(p2sp_task* t) {
  // Both id and address have to match, so a new task that reuses an old one's address is judged
  // afresh. One decision for the read, query and report handlers keeps them from mixing the two
  // ways of serving a task.
  if (S().direct._state == -1 || S().direct._task_id != t->_task_id || S().direct._task != t) {
    S().direct = vdm_direct_read_state{};
    S().direct._state = complete_on_disk(t) ? 1 : 0;
    S().direct._task_id = t->_task_id;
    S().direct._task = t;
    S().direct._dm = &t->_data_manager;
  } else if (S().direct._state == 0 && !find_vdm(t) && complete_on_disk(t)) {
    // Completed after the first question but before the first read: without
    // VOD mode its file was closed, so only the direct read can serve it.
    S().direct._state = 1;
  }
  return S().direct._state == 1;
}

// Opens the task's data file for reading under its current name, the final
// one or the unfinished one; -1 when none is there.
int open_data_file(file_info* info) {
  const std::string name = info->_file_name;
  std::vector<std::string> names{name};
  // For "a.mp4.vd" the second name tried is "a.mp4", and for "a.mp4" it is "a.mp4.vd", so a rename
  // that the stored name does not show yet is covered.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".vd") == 0) {
    names.push_back(name.substr(0, name.size() - 3));
  } else {
    names.push_back(name + ".vd");
  }
  for (const std::string& n : names) {
    if (n.empty() || n == ".vd") continue;
    int fd = -1;
    const std::string path = std::string(info->_path) + n;
    if (kx_open_ex(path.c_str(), KX_OPEN_READ, &fd) == 0 && fd >= 0) return fd;
  }
  return -1;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A complete block-order file whose handle is closed: the block slots come
// from the block index at the end of its config record.
int read_closed_block_file(file_info* info, uint64_t position, uint64_t length, uint8_t* out) {
  const uint64_t block = info->_block_size;
  const uint64_t size = info->_file_size;
  if (block == 0 || size == 0) return VDM_ERR_BLOCK_TIME;
  const uint64_t slots = (size + block - 1) / block;
  char cfg[512];
  if (file_info_get_cfg_path(info, cfg, sizeof cfg) != 0) return VDM_ERR_BLOCK_TIME;
  int fd = -1;
  if (kx_open_ex(cfg, KX_OPEN_READ, &fd) != 0 || fd < 0) return VDM_ERR_BLOCK_TIME;
  uint64_t record = 0;
  kx_filesize(fd, &record);
  // The index is a 16-byte header, whose first word is the number of blocks, followed by eight
  // bytes per slot. It sits at the very end of the record and is read from there.
  const uint64_t index_bytes = 16 + slots * 8;
  std::vector<uint8_t> index(index_bytes);
  uint32_t got = 0;
  // The first comparison keeps `record - index_bytes` from wrapping for a short record.
  const bool read_ok = record >= index_bytes && record < (64u << 20) &&
                       kx_pread_full(fd, index.data(), uint32_t(index_bytes), record - index_bytes, &got) == 0 &&
                       got == index_bytes;
  kx_close_ex(fd);
  // A count that differs from the one derived from file and block size means the index does not
  // describe this file.
  if (!read_ok || le32(index.data()) != slots) return VDM_ERR_BLOCK_TIME;
  std::vector<int64_t> slot_of(slots, -1);
  for (uint64_t k = 0; k < slots; ++k) {
    const uint8_t* item = index.data() + 16 + k * 8;
    // Turns the index round: item k tells which block lies in slot k, while the read below needs
    // the slot for a given block. Items whose second word is not 1 are ignored, and their blocks
    // keep -1.
    if (le32(item + 4) == 1 && le32(item) < slots) slot_of[le32(item)] = int64_t(k);
  }
  const int data = open_data_file(info);
  if (data < 0) return VDM_ERR_BLOCK_TIME;
  int rc = 0;
  // Neighbouring blocks may lie in distant slots, so each read stops at a block end. With
  // 262144-byte blocks, 300 bytes at position 262000 are read as 144 and 156 bytes. The block
  // number stays within the table because direct_read has checked the range against the file size.
  for (uint64_t at = position; at < position + length && rc == 0;) {
    const uint64_t b = at / block;
    const uint64_t piece = std::min(position + length, (b + 1) * block) - at;
    if (slot_of[b] < 0) {
      kx_log_debug("vod direct read: block %llu has no slot\n", (unsigned long long)b);
      rc = FM_ERR_REFUSED;
      break;
    }
    got = 0;
    rc = kx_pread_full(data, out + (at - position), uint32_t(piece), uint64_t(slot_of[b]) * block + at % block, &got);
    if (rc == 0 && got != piece) rc = FM_ERR_SHORT_TRANSFER;
    at += piece;
  }
  kx_close_ex(data);
  return rc;
}

int direct_read(p2sp_task* t, uint64_t position, uint64_t length, uint8_t* out) {
  const uint64_t size = file_size_of(t);
  if (length == 0) return VDM_ERR_ZERO_LENGTH;
  // Written as a subtraction so that a huge length cannot overflow the sum and pass.
  if (position >= size || length > size - position) return VDM_ERR_BAD_RANGE;
  if (length > 0xFFFFFFFFull) return VDM_ERR_BAD_RANGE;
  file_info* info = &t->_data_manager._file;
  if (info->_write_mode == 1 && !info->_file_handle) return read_closed_block_file(info, position, length, out);
  if (info->_write_mode == 1) {
    // Whole units through the block slots, then the bytes asked for.
    const kx_range units = units_of(position, length, size);
    const uint64_t first = unit_start(units._index);
    // The read works in whole units, so the staging buffer begins at or before the position asked
    // for; the copy below skips that lead.
    const uint64_t bytes = range_end_bytes(units, size) - first;
    std::vector<char> staging(bytes);
    range_data_buffer node{units, uint32_t(bytes), uint32_t(bytes), staging.data()};
    const int rc = fm_file_syn_read_buffer(info->_file_handle, &node);
    if (rc == FM_ERR_REFUSED) kx_log_debug("vod direct read: a block of [%llu, %llu) has no slot\n",
                                          (unsigned long long)position, (unsigned long long)(position + length));
    if (rc != 0) return rc;
    std::memcpy(out, staging.data() + (position - first), length);
    return 0;
  }
  // Write mode 0: bytes at their own offsets.
  const int fd = open_data_file(info);
  if (fd < 0) return VDM_ERR_BLOCK_TIME;
  uint32_t got = 0;
  const int rc = kx_pread_full(fd, out, uint32_t(length), position, &got);
  kx_close_ex(fd);
  if (rc != 0) return rc;
  return got == length ? 0 : FM_ERR_SHORT_TRANSFER;
}

// --- handler plumbing ----------------------------------------------------------------

posted_call_block* blk(void* p) { return static_cast<posted_call_block*>(p); }

int finish(posted_call_block* b, int rc) {
  // The result is stored before the signal because the waiting caller may read it as soon as it
  // wakes. The handlers fill their output fields before calling this for the same reason.
  b->_result = rc;
  tm_signal_block(b);
  return rc;
}

// Fits the read callback: the block itself travels as `call`, so a parked read ends by waking the
// caller that posted it.
void complete_call(void* call, int32_t result) { finish(static_cast<posted_call_block*>(call), result); }

// The block's task, or a code.
int task_of(posted_call_block* b, p2sp_task** t) {
  if (!tm_get_task_manager()) return -1;
  return tm_get_task_by_id(b->_task_id, t);
}

}  // namespace

// --- module ----------------------------------------------------------------------------

int init_vod_data_manager_module() {
  int value = 0;
  // Both settings are tenths of the urgent range, used when the dispatch decides whether to move
  // it.
  S().window_num_to_move = settings_get_int_item("vod.window_num_to_move", &value) == 0 ? value : 5;
  S().min_down_window = settings_get_int_item("vod.min_down_window", &value) == 0 ? value : 2;
  if (int rc = vdm_data_buffer_init()) return rc;
  for (auto& e : S().positions) e = vdm_download_position_entry{};
  S().direct = vdm_direct_read_state{};
  S().head_units = 1;
  S().buffer_time = 10;
  S().module_up = true;
  // The current hooks are fetched and put back with one field changed, so hooks set by other
  // modules survive.
  engine_upcall_hooks hooks = get_engine_upcall_hooks();
  hooks.vdm_get_vod_task_num = vdm_get_vod_task_num;
  set_engine_upcall_hooks(&hooks);
  return 0;
}

int uninit_vod_data_manager_module() {
  engine_upcall_hooks hooks = get_engine_upcall_hooks();
  hooks.vdm_get_vod_task_num = nullptr;
  set_engine_upcall_hooks(&hooks);
  for (vod_data_manager* v : S().records) {
    if (v->_task) end_vod(v->_task);
  }
  // Lowered before the records are deleted: a late timer message or file read sees the flag and
  // does not follow its record pointer.
  S().module_up = false;
  for (vod_data_manager* v : S().records) delete v;
  S().records.clear();
  for (auto& e : S().positions) e = vdm_download_position_entry{};
  S().direct = vdm_direct_read_state{};
  // Comes last, because ending the tasks above returns their buffers to the pool and that needs
  // the pool in place.
  return vdm_data_buffer_uninit();
}

// --- reads -------------------------------------------------------------------------------

int vdm_vod_async_read_file(uint32_t task_id, uint64_t position, uint64_t length, uint8_t* buffer,
                            int32_t block_time_ms, void* call, vdm_read_callback callback) {
  p2sp_task* t = nullptr;
  if (!tm_get_task_manager()) return -1;
  if (int rc = tm_get_task_by_id(task_id, &t)) return rc;
  const uint64_t size = file_size_of(t);
  // A zero length passes this test and is refused further down, after it has replaced any pending
  // read. An unknown size cannot be checked against at all.
  if (length != 0 && size != 0 && (position >= size || length > size - position)) return VDM_ERR_BAD_RANGE;
  vod_data_manager* v = find_vdm(t);
  if (!v) {
    // The arena is taken at the first streamed read and reused by later tasks.
    if (!vdm_is_buffer_alloced()) {
      if (int rc = vdm_vod_malloc_vod_buffer()) return rc;
    }
    v = new_record();
    if (!v) return VDM_ERR_NO_MEMORY;
    uint32_t id = 0;
    // The task is attached only after the timer has started, so a failure here leaves the record
    // free for reuse.
    if (int rc = start_timer(on_timer, -1, VDM_DISPATCH_MS, 0, v, &id)) return rc;
    v->_timer = id;
    v->_task = t;
    v->_task_id = t->_task_id;
    v->_start_time_s = now_s();
    if (t->_task_type == 0) {
      dm_set_vod_mode(&t->_data_manager, 1);
      pt_set_cdn_mode(t, 1);
    }
    // One task streams at a time: starting this one ends the other. Since this is done at each
    // start, there is at most one to end, hence the break. Its pointer is saved first because
    // end_vod clears it in the record.
    for (vod_data_manager* other : S().records) {
      if (other != v && other->_task) {
        p2sp_task* o = other->_task;
        end_vod(o);
        o->_vod_end_time = uint32_t(now_s());
        break;
      }
    }
  }
  if (vdm_download_position_entry* e = position_entry(task_id)) e->_play_position = position;

  vdm_read_request& r = v->_read;
  if (r._pending) {
    // Superseding would signal the very block that is being submitted again, so a repeat with the
    // same block is refused instead.
    if (r._call == call) return VDM_ERR_SAME_CALL;
    complete_read(v, VDM_ERR_SUPERSEDED);
  }
  if (length == 0) return VDM_ERR_ZERO_LENGTH;

  // A read counts as contiguous when it starts where the last one ended: after 65536 bytes at
  // position 0, the next is expected at 65536. On a fresh record a read at 0 is contiguous as
  // well, so the second test sends it to the start-up branch.
  const bool contiguous = position == v->_play_position + v->_last_read_length;
  const bool head_again = position == 0 && v->_play_position == 0;
  if (contiguous && !head_again) {
    v->_play_position = position;
  } else {
    bool in_index = false;
    kx_range units = units_of(position, length, size ? size : position + length);
    for (const kx_range_node* n = v->_index_ranges._head_node; n && units._num; n = n->_next_node) {
      if (units._index >= n->_index && uint64_t(units._index) + units._num <= uint64_t(n->_index) + n->_num) {
        in_index = true;
      }
    }
    // A jump into the index leaves the play position alone. Otherwise a look at an index near the
    // file end would drag the window away from the data being played.
    if (!in_index) {
      if (head_again) {
        v->_start_up_buffering = 1;
        v->_play_state = VDM_PLAY_STARTUP;
        v->_play_state_time_s = now_s();
      }
      v->_play_position = position;
    }
  }
  v->_last_read_length = length;

  // Held and verified bytes are answered on the spot, without a dispatch; the callback then runs
  // before this function returns.
  if (!v->_start_up_buffering && size != 0) {
    const kx_range units = units_of(position, length, size);
    if (range_list_is_include(&v->_buffered_ranges, &units) && range_checked(v, units) &&
        copy_out(v, position, length, buffer)) {
      r._position = position;
      if (callback) callback(call, 0);
      return 0;
    }
  }
  const uint64_t now = now_ms();
  // Asking again for the same position keeps the first request time, so the wait is measured over
  // all tries. A read at position 0 starts the measurement anew.
  if (position != r._position || position == 0 || r._first_request_ms == 0) r._first_request_ms = now;
  r._request_ms = now;
  r._pending = 1;
  r._position = position;
  r._length = length;
  r._buffer = buffer;
  r._callback = callback;
  r._block_time_ms = block_time_ms;
  r._call = call;
  const int rc = period_dispatch(v, false);
  // The read is withdrawn without its callback because the returned code is the answer; doing both
  // would finish the caller's block twice.
  if (rc != 0 && r._pending) {
    r._pending = 0;
    r._callback = nullptr;
    r._call = nullptr;
    return rc;
  }
  return 0;
}

int vdm_vod_stop_task(p2sp_task* t) {
  if (!t) return VDM_ERR_TASK_GONE;
  const bool decided_here = S().direct._state != -1 && S().direct._task == t && S().direct._task_id == t->_task_id;
  // Stopping a task that never streamed must not touch the decision or the record of another one.
  if (!decided_here && !find_vdm(t)) return VDM_ERR_NO_VDM;  // no streaming on this task
  int rc = 0;
  if (decided_here && S().direct._state == 1) {
    uint32_t words[18];
    // The report takes its figures from the direct state, so that state is reset only after it has
    // been sent.
    vdm_build_stop_report(t, words);
    emb_reporter_common_stop_task(t, words);
    dm_set_vod_mode(&t->_data_manager, 0);
    tm_pause_download_except_task(t, 0);
    S().direct = vdm_direct_read_state{};
  } else {
    // Forgetting the decision lets the next streaming call judge the task again, as it may have
    // completed meanwhile.
    if (decided_here) S().direct = vdm_direct_read_state{};
    if (t->_task_type != 0) return VDM_ERR_NOT_P2SP;
    rc = end_vod(t);
  }
  t->_vod_end_time = uint32_t(now_s());
  return rc;
}

int vdm_vod_get_buffer_percent(p2sp_task* t, int32_t* percent) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  const uint64_t size = file_size_of(t);
  if (size == 0) return VDM_ERR_NOT_P2SP;
  const uint64_t rate = window_rate(v, size);
  // Full means the configured number of seconds held ahead. At 65536 bytes per second and 10
  // seconds that is 655360 bytes, so 327680 held bytes give 50.
  const uint64_t full = rate * uint64_t(S().buffer_time);
  const uint64_t e = run_end(&v->_buffered_ranges, v->_play_position, size);
  uint64_t value = (e - v->_play_position) * 100 / full;
  // Near the file end less than a full reserve may remain; holding all of it counts as 100.
  if (e >= size && value < 100) value = 100;
  if (value > 100) {
    // Above 100 the figure follows the data received without a gap, which can reach beyond the
    // memory window, so callers may see values over 100.
    const uint64_t position = run_end(dm_get_recved_range_list(dm_of(v)), v->_play_position, size);
    if (position > e) value = (position - v->_play_position) * 100 / full;
  }
  *percent = int32_t(std::min<uint64_t>(value, 0x7FFFFFFF));
  return 0;
}

int vdm_vod_get_download_position(p2sp_task* t, uint64_t* position) {
  vdm_download_position_entry* e = position_entry(t->_task_id);
  if (!e) {
    for (auto& slot : S().positions) {
      if (!slot._used) {
        e = &slot;
        break;
      }
    }
    // The table has a fixed number of slots; a new task gets -1 when all are in use.
    if (!e) return -1;
    vod_data_manager* v = find_vdm(t);
    *e = vdm_download_position_entry{1, t->_task_id, v ? v->_play_position : 0, file_size_of(t),
                                     dm_get_recved_range_list(&t->_data_manager)};
  }
  // Refreshed at each call because the size may have become known since the entry was made. The
  // play position in the entry is kept up to date by the read function.
  e->_file_size = file_size_of(t);
  e->_received = dm_get_recved_range_list(&t->_data_manager);
  *position = run_end(e->_received, e->_play_position, e->_file_size ? e->_file_size : ~0ull);
  return 0;
}

int vdm_vod_get_bitrate(p2sp_task* t, uint32_t* bitrate) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  if (!v->_bitrate) return VDM_ERR_BITRATE_UNKNOWN;
  *bitrate = v->_bitrate;
  return 0;
}

int vdm_vod_is_download_finished(p2sp_task* t, int32_t* finished) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  const uint64_t size = file_size_of(t);
  *finished = size != 0 && run_end(&v->_buffered_ranges, v->_play_position, size) >= size ? 1 : 0;
  return 0;
}

int vdm_vod_report(p2sp_task* t, const vod_play_report* report) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  // The player's own start values replace those measured here. Word 0 is ignored, and words 3 to
  // 17 are kept under the same index for the stop report.
  v->_start_time_s = report->_words[1];
  v->_start_up_time_s = report->_words[2];
  for (int i = 3; i < 18; ++i) v->_report[i] = report->_words[i];
  return 0;
}

int vdm_build_stop_report(p2sp_task* t, uint32_t words[18]) {
  std::memset(words, 0, 18 * sizeof(uint32_t));
  // A directly read task has no record, so only the words the player reported are filled in; words
  // 3 to 6, 16 and 17 stay zero.
  if (S().direct._state == 1 && S().direct._task == t) {
    const uint32_t* c = S().direct._report._words;
    words[0] = c[0];
    words[1] = c[2];
    words[2] = c[6];
    words[7] = c[7];
    words[8] = c[4];
    words[9] = c[3];
    for (int i = 0; i < 6; ++i) words[10 + i] = c[9 + i];
    return 0;
  }
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  const uint32_t* w = v->_report;
  const uint64_t now = now_s();
  // A start time later than the clock, which a player's report can bring about, gives zero instead
  // of a wrapped difference.
  words[0] = now > v->_start_time_s ? uint32_t(now - v->_start_time_s) : 0;
  words[1] = uint32_t(v->_start_up_time_s);
  words[2] = w[7];
  words[3] = w[10];
  words[4] = w[9];
  // Guards the average against a division by zero when the reported count is zero.
  words[5] = w[7] ? w[8] / w[7] : 0;
  words[6] = v->_bitrate;
  words[7] = w[8];
  words[8] = w[4];
  words[9] = w[3];
  for (int i = 0; i < 6; ++i) words[10 + i] = w[11 + i];
  words[16] = v->_cdn_switches;
  words[17] = w[17];
  return 0;
}

uint32_t vdm_get_vod_task_num() {
  uint32_t n = 0;
  // Counts download position entries, not records: a task enters the count once its download
  // position is asked for, and leaves when its VOD ends.
  for (const auto& e : S().positions) n += e._used ? 1 : 0;
  return n;
}

// --- from the data manager -------------------------------------------------------------

int vdm_dm_notify_buffer_recved(p2sp_task* t, range_data_buffer* node) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  if (!node || !node->_data_buffer) return -1;
  // No filter is passed, so units outside the window are taken too; the next dispatch drops what
  // it has no use for.
  return copy_units(v, node->_range, node->_data_buffer, node->_data_length, nullptr);
}

int vdm_dm_get_data_buffer_by_range(p2sp_task* t, const kx_range* range, tagLIST* out) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  // Ends the loans of the previous call, even if this one then finds nothing, so descriptors
  // handed out before must no longer be in use.
  free_lent(v);
  if (!range_list_is_relevant(&v->_buffered_ranges, range)) return VDM_ERR_NOT_BUFFERED;
  // Units held here are lent one by one; the rest of a block may still be
  // in the data manager's own buffers.
  uint32_t lent = 0;
  for (uint64_t u = range->_index; u < uint64_t(range->_index) + range->_num; ++u) {
    for (t_list_node* n = list_begin(&v->_buffer_list); n != list_end(&v->_buffer_list); n = n->_nxt_node) {
      const vdm_buffer_node* held = node_at(n);
      if (held->_kind != 1 || u < held->_range._index || u >= uint64_t(held->_range._index) + held->_range._num) {
        continue;
      }
      // A node may span up to ten units, so the lent piece points into the middle of its buffer.
      // The last unit's data length can be below a full unit.
      const uint64_t offset = (u - held->_range._index) * kUnit;
      if (offset >= held->_data_length) break;
      range_data_buffer* one = nullptr;
      if (alloc_range_data_buffer(&one) != 0) break;
      one->_range = kx_range{uint32_t(u), 1};
      one->_data_buffer = held->_buffer + offset;
      one->_data_length = uint32_t(std::min<uint64_t>(kUnit, held->_data_length - offset));
      one->_buffer_length = uint32_t(kUnit);
      // Kept in the record's own list as well, since that is where the descriptors are freed from,
      // not the caller's list.
      list_push(&v->_lent, one);
      list_push(out, one);
      ++lent;
      break;
    }
  }
  // One lent unit is enough for success, so the caller has to check for itself which units of its
  // range it received.
  return lent ? 0 : VDM_ERR_NOT_BUFFERED;
}

int vdm_dm_notify_check_error_by_range(p2sp_task* t, const kx_range* range) {
  vod_data_manager* v = find_vdm(t);
  if (!v) return VDM_ERR_NO_VDM;
  for (t_list_node* n = list_begin(&v->_buffer_list); n != list_end(&v->_buffer_list);) {
    t_list_node* after = n->_nxt_node;
    kx_range overlap{0, 0};
    // A node that overlaps the failed range is dropped whole, including its units outside that
    // range; those are fetched again if the window needs them.
    if (node_at(n)->_kind == 1 && relevant_range(&overlap, &node_at(n)->_range, range) && overlap._num) {
      drop_node(v, n);
    }
    n = after;
  }
  range_list_delete_range(&v->_buffered_ranges, range, nullptr, nullptr);
  // The data manager is in the middle of its check: the forced dispatch runs
  // right after it, not inside it.
  if (!v->_forced_timer) {
    uint32_t id = 0;
    if (start_timer(on_forced_dispatch, 1, 1, 0, v, &id) == 0) v->_forced_timer = id;
  }
  return 0;
}

namespace {

// A start-up read ends as the data that puts ten seconds (or the rest of the
// file) ahead of it arrives, by the dispatch's own measure, instead of at the
// next tick. Only that step: the window and emergency range stay for the
// dispatch, and a read whose data found no room in the arena waits for it.
void end_start_up_on_arrival(vod_data_manager* v) {
  const uint64_t size = file_size_of(v->_task);
  if (size == 0) return;
  const uint64_t p = v->_read._position;
  // Ten seconds past the read, or the file end if that is nearer: 655360 bytes for a read at 0
  // with a rate of 65536.
  const uint64_t enough = std::min(size, p + 10 * read_rate(v));
  // The received ranges are tested first, so the flush is done just when it can finish the
  // start-up.
  if (run_end(dm_get_recved_range_list(dm_of(v)), p, size) < enough) return;
  dm_flush_data_to_vod_cache(dm_of(v));
  const uint64_t s = served_from(v);
  // Measured again on what the VOD buffers hold, since the arena may have had no room for all that
  // was flushed. The run must also begin at or before the read.
  if (s > p || run_end(&v->_buffered_ranges, s, size) < enough) return;
  end_start_up(v);
  try_answer(v);
}

}  // namespace

int vdm_dm_notify_data_arrived(p2sp_task* t) {
  vod_data_manager* v = find_vdm(t);
  if (!v || !v->_read._pending || !task_alive(v)) return 0;
  if (v->_start_up_buffering) {
    end_start_up_on_arrival(v);
    return 0;
  }
  const kx_range units = units_of(v->_read._position, v->_read._length, file_size_of(t));
  // If the units are held already, the read waits for something other than data, such as
  // verification, and a flush would not help.
  if (units._num == 0 || range_list_is_include(&v->_buffered_ranges, &units)) return 0;
  // Waits until the whole read has been received, so a partial arrival costs no flush.
  if (!range_list_is_include(dm_get_recved_range_list(dm_of(v)), &units)) return 0;
  dm_flush_data_to_vod_cache(dm_of(v));
  try_answer(v);
  return 0;
}

vod_data_manager* vdm_get_vod_data_manager(p2sp_task* t) { return find_vdm(t); }
uint32_t vdm_get_index_head_units() { return S().head_units; }
int32_t vdm_get_vod_buffer_time() { return S().buffer_time; }

// --- handlers ------------------------------------------------------------------------------

int vdm_vod_read_file_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  if (check_if_syn_read(t)) return finish(b, direct_read(t, b->_position, b->_read_length, b->_read_buffer));
  const int rc = vdm_vod_async_read_file(b->_task_id, b->_position, b->_read_length, b->_read_buffer,
                                         b->_block_time, b, complete_call);
  // The block has to be signalled exactly once. A zero result means complete_call has done so or
  // will do so later; any other code means it will not, so it is done here.
  if (rc != 0) return finish(b, rc);
  return 0;
}

int vdm_stop_vod_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  const int rc = vdm_vod_stop_task(t);
  // Applied whatever the stop returned, so CDN use is switched back on even for a task that was
  // not streaming.
  if (t->_task_type == 0) pt_set_cdn_mode(t, 1);
  return finish(b, rc);
}

int vdm_set_vod_buffer_time_handle(void* p) {
  posted_call_block* b = blk(p);  // a copy made for the message: ours to free
  // Values outside 10 to 60 seconds are ignored without a message, and the previous setting stays.
  if (b->_number >= 10 && b->_number <= 60) S().buffer_time = int32_t(b->_number);
  delete b;
  return 0;
}

int vdm_set_vod_buffer_size_handle(void* p) {
  posted_call_block* b = blk(p);
  bool running = false;
  for (vod_data_manager* v : S().records) running = running || v->_task != nullptr;
  const int32_t size = int32_t(b->_number);
  // The size setter refuses as well while an arena is held. As the arena outlives the tasks, a new
  // size takes effect only before the first streamed read of an engine run.
  if (!running && S().module_up && size > 0) vdm_set_vod_buffer_size(uint64_t(size));
  delete b;
  return 0;
}

int vdm_get_vod_buffer_percent_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  if (check_if_syn_read(t)) {
    // A complete file needs no buffering, so the answer is 100 without a record being looked up.
    b->_out_value = 100;
    return finish(b, 0);
  }
  int32_t percent = 0;
  const int rc = vdm_vod_get_buffer_percent(t, &percent);
  b->_out_value = percent;
  return finish(b, rc);
}

int vdm_get_vod_download_position_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  if (check_if_syn_read(t)) {
    // Everything is on disk, so the position reached is the file's end.
    b->_out_position = file_size_of(t);
    return finish(b, 0);
  }
  uint64_t position = 0;
  const int rc = vdm_vod_get_download_position(t, &position);
  b->_out_position = position;
  return finish(b, rc);
}

int vdm_get_vod_bitrate_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  if (check_if_syn_read(t)) {
    b->_out_value = int32_t(kDirectBitrate);
    return finish(b, 0);
  }
  uint32_t bitrate = 0;
  const int rc = vdm_vod_get_bitrate(t, &bitrate);
  b->_out_value = int32_t(bitrate);
  return finish(b, rc);
}

int vdm_vod_is_download_finished_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  if (check_if_syn_read(t)) {
    b->_out_value = 1;
    return finish(b, 0);
  }
  int32_t finished = 0;
  const int rc = vdm_vod_is_download_finished(t, &finished);
  // Stored even when the query failed, so the caller reads 0 then and not a leftover value.
  b->_out_value = finished;
  return finish(b, rc);
}

int vdm_vod_report_handle(void* p) {
  posted_call_block* b = blk(p);
  p2sp_task* t = nullptr;
  if (int rc = task_of(b, &t)) return finish(b, rc);
  if (check_if_syn_read(t)) {
    // Copied into the direct state because no record exists to take it; the stop report reads it
    // from there.
    S().direct._report = *b->_report;
    return finish(b, 0);
  }
  return finish(b, vdm_vod_report(t, b->_report));
}
