/*
 * Runs asynchronous reads, writes, flushes, resizes and closes on files, each through an fm_handle
 * with one read queue and one write queue. Public calls append Request objects and start the queue
 * runners; each runner posts the head request to the message frame, and the completion callback
 * retries, finishes or fails it before running the queue again. In plain mode a unit's place in
 * the file follows from its index, while in block mode blocks are stored in order of first write
 * and found through a slot index. A resize travels the write queue as a reopen. Once a handle is
 * closing, maybe_close waits until both queues are idle, and the handle is freed in the close
 * completion.
 */
#include "engine/data_manager/file_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"

namespace {

// Ranges count in units of this many bytes, so range index 3 starts at byte 49152.
constexpr uint32_t kUnit = 16384;
// These four values only tag a Request inside the queues. What goes to the frame is a KX_OP_*
// value, passed separately.
constexpr uint16_t kOpOpen = 520;
constexpr uint16_t kOpRead = 521;
constexpr uint16_t kOpWrite = 522;
constexpr uint16_t kOpFlush = 523;
// Counts posts in total: the first attempt and at most two retries.
constexpr uint16_t kTries = 3;
constexpr uint32_t kBlockModeTimeout = 10000;
// In plain mode, closing a file of at least this size (10 MiB) cancels its queued writes, while a
// smaller file's writes still run.
constexpr uint64_t kCancelWritesAtClose = 10485760;
// Limits the memory taken for merge buffers, whether in use or cached. At the default of 8 units a
// buffer has 131072 bytes, so eight of them reach the limit, and a further merge needs a cached
// one.
constexpr uint64_t kMaxMergeMemory = 1048576;
constexpr uint32_t kNoDevice = 0xFFFFFFFFu;
// Data writes are flushed about once a second; meanwhile their bytes go
// to storage as they are written, so the flush before the final rename
// waits for the last moments' writes only, not the last second's.
constexpr uint32_t kDataWrite = KX_FSRW_UNFLUSHED | KX_FSRW_WRITEBACK;

ev_file_manager_state& S() { return ev_g().file_manager; }

// One queued operation. A posted request stays at the head of its queue until its completion,
// except a flush with beside_writes, which leaves the queue when it is posted.
struct Request {
  fm_handle* handle = nullptr;
  uint16_t op = 0;
  range_data_buffer* node = nullptr;  // read into or write from
  fm_write_list* list = nullptr;      // writes
  fm_read_callback read_callback = nullptr;
  fm_result_callback result_callback = nullptr;  // reopen and flush
  void* user_data = nullptr;
  uint16_t tries = 0;
  // Set on the final request of a write list. It triggers the list's callback, so it must survive
  // merging and dropping.
  bool last_of_list = false;
  bool cancelled = false;
  bool merged = false;  // node and buffer made by a merge
  // Several block-mode pieces share one node; the one with this flag releases the write buffer or
  // calls the read callback, so both happen once per node.
  bool last_piece_of_node = false;
  bool beside_writes = false;  // a flush that later writes need not wait for
  // A retry starts this many bytes further into both the buffer and the file.
  uint32_t done = 0;  // bytes moved by earlier tries
  // Mode-1 pieces: a part of the node inside one block.
  uint32_t block_no = 0;
  uint32_t offset_in_block = 0;
  uint32_t length = 0;
  // Points into the node's buffer and is not owned by the request.
  char* data = nullptr;
};

// A negative setting means no time limit, so the fallback of -1 for opening files waits without
// end unless configured otherwise.
uint32_t timeout_setting(const char* key, int fallback) {
  int value = fallback;
  settings_get_int_item(key, &value);
  return value < 0 ? KX_NO_TIMEOUT : uint32_t(value);
}

}  // namespace

struct fm_handle {
  std::string name;
  std::string dir;
  uint64_t file_size = 0;
  // The size last asked for. It differs from file_size between a resize call and the start of the
  // reopen that applies it.
  uint64_t new_size = 0;
  int fd = -1;
  // Stays 0 in block mode until fm_init_file_info sets it; until then reads and writes are turned
  // down, since cut_pieces divides by it.
  uint32_t block_size = 0;
  fm_block_index index{};
  std::deque<Request*> read_queue;
  std::deque<Request*> write_queue;
  fm_result_callback create_callback = nullptr;
  void* create_user_data = nullptr;
  fm_result_callback close_callback = nullptr;
  void* close_user_data = nullptr;
  uint32_t open_msg_id = 0;
  // True while fd is usable. Both queues hold back posting while it is false, also during a
  // reopen.
  bool created = false;
  bool closing = false;
  bool open_pending = false;
  bool reopen_pending = false;
  bool read_in_flight = false;
  // Also set during a reopen, which keeps the write queue still until on_open_done.
  bool write_in_flight = false;
  // A flush runs beside the writes queued after it: it covers those before.
  bool flush_in_flight = false;
  bool close_posted = false;
  uint32_t write_mode = 0;

  std::string path() const { return dir + name; }
  bool block_mode() const { return write_mode != 0; }
};

namespace {

void run_write_queue(fm_handle* h);
void run_read_queue(fm_handle* h);
void maybe_close(fm_handle* h);

void free_index(fm_handle* h) {
  delete[] h->index._items;
  h->index = fm_block_index{};
}

// Gives a written (or dropped) request's buffer back.
void release_buffer(Request* r) {
  range_data_buffer* node = r->node;
  if (!node) return;
  if (r->merged) {
    S().merge_cache.push_back(node->_data_buffer);
    free_range_data_buffer(node, false);
    r->node = nullptr;
    return;
  }
  if (node->_data_buffer) dm_free_buffer_to_data_buffer(node->_buffer_length, &node->_data_buffer);
}

// The callback runs before the nodes are dropped, so it can still look at the list, but it must
// not keep the pointer: the list is deleted right after.
void finish_list(fm_handle* h, fm_write_list* list, int32_t result) {
  if (!list) return;
  if (list->_callback) list->_callback(h, list->_user_data, list, result);
  drop_buffer_list(&list->_buffer_list);
  delete list;
}

// Drops the head write and every queued write of its list; the list's
// callback gets `result`.
void fail_head_list(fm_handle* h, int32_t result) {
  fm_write_list* list = nullptr;
  while (!h->write_queue.empty()) {
    Request* r = h->write_queue.front();
    if (r->op != kOpWrite) break;
    h->write_queue.pop_front();
    release_buffer(r);
    const bool last = r->last_of_list;
    list = r->list;
    delete r;
    if (last) break;
  }
  finish_list(h, list, result);
}

uint32_t request_length(const Request* r) { return r->handle->block_mode() ? r->length : r->node->_data_length; }

// In block mode the slot, not the block number, decides the place: slot 2 with blocks of 1048576
// bytes and an offset of 16384 gives 2113536. In plain mode the slot is ignored.
uint64_t request_offset(const Request* r, uint32_t slot) {
  if (r->handle->block_mode()) return uint64_t(slot) * r->handle->block_size + r->offset_in_block;
  return uint64_t(r->node->_range._index) * kUnit;
}

char* request_buffer(const Request* r) { return r->handle->block_mode() ? r->data : r->node->_data_buffer; }

int on_rw_done(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t);

// Posts what is left of the transfer. After a first try that moved 16384 of 65536 bytes, the next
// one asks for 49152 bytes, 16384 further on in buffer and file. A flush passes no buffer and
// length 0.
int post_rw(Request* r, uint16_t operation, uint64_t offset, char* buffer, uint32_t length, uint32_t flags) {
  fm_handle* h = r->handle;
  kx_op_fsrw_para p{buffer ? buffer + r->done : nullptr, length - r->done, offset + r->done, 0, flags};
  const kx_msg_info info{uint32_t(h->fd), 2, KX_DEVICE_FILE, operation, 0, &p, r};
  const uint32_t timeout = h->block_mode() ? kBlockModeTimeout : S().settings.rw_timeout;
  uint32_t id = 0;
  return post_message(&info, on_rw_done, 1, timeout, &id);
}

int on_open_done(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t);

int post_open(fm_handle* h, uint64_t wanted) {
  const std::string path = h->path();
  kx_op_fso_para p{const_cast<char*>(path.c_str()), uint32_t(path.size() + 1), KX_OPEN_CREATE, wanted, 0};
  const kx_msg_info info{kNoDevice, 2, KX_DEVICE_FILE, KX_OP_FS_OPEN, 0, &p, h};
  // Set before posting and taken back if the post is refused. While it is set, maybe_close cancels
  // the open by its message id instead of closing.
  h->open_pending = true;
  int rc = post_message(&info, on_open_done, 1, S().settings.open_timeout, &h->open_msg_id);
  if (rc) h->open_pending = false;
  return rc;
}

// Cut to the file's end when the piece is in the last block.
uint32_t piece_length(const fm_handle* h, const Request* r) {
  const uint64_t block_start = uint64_t(r->block_no) * h->block_size;
  if (h->file_size == 0 || block_start + r->offset_in_block >= h->file_size) return h->file_size ? 0 : r->length;
  const uint64_t room = h->file_size - block_start - r->offset_in_block;
  return uint32_t(std::min<uint64_t>(r->length, room));
}

// Slots are handed out in order of first write: writing blocks 7, 2 and 7 again uses slots 0, 1
// and 0. The slot is recorded before the write is posted, so on_write_done can look it up again.
// False means that all slots are taken.
bool find_or_take_slot(fm_handle* h, uint32_t block_no, uint32_t* slot) {
  if (fm_get_cfg_disk_block_index(&h->index, block_no, slot)) return true;
  if (h->index._used_slots >= h->index._slot_count) return false;
  *slot = h->index._used_slots++;
  h->index._items[*slot] = fm_block_index_item{block_no, 1};
  return true;
}

// Completes a cancelled request that reached the head of its queue.
void complete_cancelled(fm_handle* h, Request* r) {
  switch (r->op) {
    case kOpRead:
      if (r->read_callback) r->read_callback(h, r->user_data, r->node, FM_ERR_READ_CANCELLED, 0);
      break;
    case kOpWrite:
      release_buffer(r);
      // Earlier writes of the list just give back their buffers; the list's callback waits for its
      // last request.
      if (r->last_of_list) finish_list(h, r->list, FM_ERR_WRITE_CANCELLED);
      break;
    case kOpFlush:
      if (r->result_callback) r->result_callback(h, r->user_data, FM_ERR_WRITE_CANCELLED);
      break;
    default:
      break;
  }
  delete r;
}

// Merges the head write with the writes after it into one run of at most
// max_merge_units units, in a buffer of its own.
void merge_write_range_list(fm_handle* h) {
  auto& q = h->write_queue;
  Request* head = q.front();
  // A head that ends its list is left alone, and the scan below stops at the end of the list. A
  // merge therefore stays inside one list, and one result can answer for it.
  if (head->op != kOpWrite || head->cancelled || head->last_of_list || head->merged) return;
  const uint64_t start = head->node->_range._index;
  uint64_t end = start + head->node->_range._num;
  std::deque<Request*> covered;
  size_t i = 1;
  while (i < q.size()) {
    Request* s = q[i];
    if (s->op != kOpWrite || s->cancelled || s->merged) break;
    const uint64_t s_start = s->node->_range._index;
    const uint64_t s_end = s_start + s->node->_range._num;
    if (s_start > end) break;
    if (s_end > end) {
      // With a limit of 8 units, a head covering units 4 and 5 followed by a write of unit 6 makes
      // a run of 3 units. A write ending after unit 11 would exceed 8 and ends the scan.
      if (s_end - start > S().settings.max_merge_units) break;
      covered.push_back(s);
      end = s_end;
      ++i;
      if (s->last_of_list) break;
    } else {
      // The last request is kept even when it lies inside the run, because without it the list
      // would never be finished.
      if (s->last_of_list) break;
      // Wholly inside the run: its data is there already.
      release_buffer(s);
      q.erase(q.begin() + long(i));
      delete s;
    }
  }
  if (covered.empty()) return;
  const uint64_t bytes = uint64_t(S().settings.max_merge_units) * kUnit;
  void* memory = nullptr;
  range_data_buffer* node = nullptr;
  // Failing to get a node or memory is no error: the head is then written on its own.
  if (alloc_range_data_buffer(&node)) return;
  if (!S().merge_cache.empty()) {
    memory = S().merge_cache.back();
    S().merge_cache.pop_back();
  } else if (S().merge_memory >= kMaxMergeMemory || kx_get_mem_from_os(size_t(bytes), &memory)) {
    free_range_data_buffer(node, false);
    return;
  } else {
    S().merge_memory += bytes;
  }
  node->_range = kx_range{uint32_t(start), uint32_t(end - start)};
  node->_buffer_length = uint32_t(bytes);
  node->_data_buffer = static_cast<char*>(memory);
  covered.push_front(head);
  uint32_t length = 0;
  // Copying in queue order lets later writes overwrite earlier ones where they overlap. In the
  // example of units 4, 5 and 6, the second copy lands at byte 32768 of the merged buffer.
  for (Request* r : covered) {
    const uint64_t at = (uint64_t(r->node->_range._index) - start) * kUnit;
    std::memcpy(node->_data_buffer + at, r->node->_data_buffer, r->node->_data_length);
    length = uint32_t(std::max<uint64_t>(length, at + r->node->_data_length));
  }
  Request* last = covered.back();
  auto* merged = new Request{};
  merged->handle = h;
  merged->op = kOpWrite;
  merged->node = node;
  merged->merged = true;
  // The merged request takes over the last one's role, so the list finishes when the merged write
  // does.
  merged->list = last->list;
  merged->last_of_list = last->last_of_list;
  node->_data_length = length;
  // The covered requests lead the queue: drop them, the merged one replaces them.
  for (size_t k = 0; k < covered.size(); ++k) {
    Request* r = q.front();
    q.pop_front();
    // Frees the data buffers only. The nodes still belong to the list and go when it is finished.
    release_buffer(r);
    delete r;
  }
  q.push_front(merged);
}

void start_reopen(fm_handle* h, Request* r) {
  // Blocks the write queue until on_open_done, which expects this reopen to be still at the head.
  h->write_in_flight = true;
  if (h->fd >= 0) kx_close_ex(h->fd);
  h->fd = -1;
  h->created = false;
  // Shrinking from 100 to 50 bytes deletes the file, and the open creates a new one; growing from
  // 50 to 100 reopens the existing file.
  if (h->new_size < h->file_size) kx_delete_file(h->path().c_str());
  // Read from new_size at this moment, so several resize calls made while the reopen was queued
  // end in one reopen with the last size.
  h->file_size = h->new_size;
  if (int rc = post_open(h, h->file_size)) {
    h->write_in_flight = false;
    h->reopen_pending = false;
    h->write_queue.pop_front();
    if (r->result_callback) r->result_callback(h, r->user_data, rc);
    delete r;
  }
}

// Fails every queued request with `result` (the file never opened).
void fail_all_queued(fm_handle* h, int32_t result) {
  while (!h->read_queue.empty()) {
    Request* r = h->read_queue.front();
    h->read_queue.pop_front();
    if (r->read_callback && (!h->block_mode() || r->last_piece_of_node)) {
      r->read_callback(h, r->user_data, r->node, result, 0);
    }
    delete r;
  }
  while (!h->write_queue.empty()) {
    Request* r = h->write_queue.front();
    if (r->op == kOpWrite) {
      fail_head_list(h, result);
      continue;
    }
    h->write_queue.pop_front();
    if (r->result_callback) r->result_callback(h, r->user_data, result);
    delete r;
  }
}

// Posts from the head until a write is in flight, the queue is empty or the head has to wait.
// Callbacks run inside the loop and may queue more work or start this function again, so each pass
// reads the head and the flags afresh.
void run_write_queue(fm_handle* h) {
  auto& q = h->write_queue;
  while (!h->write_in_flight && !h->close_posted) {
    if (q.empty()) {
      maybe_close(h);
      return;
    }
    Request* head = q.front();
    // Checked before created, so cancelled requests are answered even while no file is open.
    if (head->cancelled) {
      q.pop_front();
      complete_cancelled(h, head);
      continue;
    }
    if (head->op == kOpOpen) {
      // The descriptor goes away: wait for a read or a flush still using it.
      if (!h->read_in_flight && !h->flush_in_flight) start_reopen(h, head);
      return;
    }
    if (!h->created) return;
    int rc = 0;
    if (head->op == kOpFlush && head->beside_writes) {
      // Every write before it has completed. Writes after it need not wait
      // for the storage: the flush's caller saves only what came before.
      if (h->flush_in_flight) return;
      // Popped before it completes, because the next write becomes the head and a write in flight
      // must be the head. From here on only the posted message holds the request.
      q.pop_front();
      rc = post_rw(head, KX_OP_FS_WRITE, 0, nullptr, 0, KX_FSRW_FLUSH);
      if (rc) {
        if (head->result_callback) head->result_callback(h, head->user_data, rc);
        delete head;
      } else {
        h->flush_in_flight = true;
      }
      continue;
    }
    if (head->op == kOpFlush) {
      if (h->flush_in_flight) return;
      // An ordinary flush counts as a write in flight, so writes queued behind it wait for its
      // completion.
      h->write_in_flight = true;
      rc = post_rw(head, KX_OP_FS_WRITE, 0, nullptr, 0, KX_FSRW_FLUSH);
      if (rc) {
        h->write_in_flight = false;
        q.pop_front();
        if (head->result_callback) head->result_callback(h, head->user_data, rc);
        delete head;
      }
      continue;
    }
    uint32_t slot = 0;
    if (h->block_mode()) {
      if (!find_or_take_slot(h, head->block_no, &slot)) {
        fail_head_list(h, FM_ERR_REFUSED);
        continue;
      }
      // Computed here rather than when the piece was cut, so it uses the file size known at
      // posting time.
      head->length = piece_length(h, head);
      if (head->length == 0) {
        // Past the file's end: nothing to write.
        q.pop_front();
        if (head->last_piece_of_node) release_buffer(head);
        if (head->last_of_list) finish_list(h, head->list, h->closing ? FM_ERR_WRITE_CANCELLED : 0);
        delete head;
        continue;
      }
    } else {
      // Merging is for plain mode only, where neighbouring units are also neighbours in the file;
      // neighbouring blocks may sit in distant slots.
      merge_write_range_list(h);
      // The merge may have deleted the old head and put a new request in its place.
      head = q.front();
    }
    h->write_in_flight = true;
    rc = post_rw(head, KX_OP_FS_WRITE, request_offset(head, slot), request_buffer(head), request_length(head),
                 kDataWrite);
    if (rc) {
      h->write_in_flight = false;
      fail_head_list(h, rc);
    }
  }
}

// Drops the head read and, in block mode, the rest of its node's pieces;
// the caller gets `result`.
void fail_head_read(fm_handle* h, int32_t result) {
  auto& q = h->read_queue;
  Request* r = q.front();
  q.pop_front();
  // The pieces of one node are queued together, so this stops at its last piece and the callback
  // comes once.
  while (h->block_mode() && !r->last_piece_of_node && !q.empty()) {
    delete r;
    r = q.front();
    q.pop_front();
  }
  if (r->read_callback) r->read_callback(h, r->user_data, r->node, result, 0);
  delete r;
}

void run_read_queue(fm_handle* h) {
  auto& q = h->read_queue;
  while (!h->read_in_flight && !h->reopen_pending && !h->close_posted) {
    if (q.empty()) {
      // A reopen may wait for the last read.
      if (!h->write_queue.empty() && h->write_queue.front()->op == kOpOpen) run_write_queue(h);
      maybe_close(h);
      return;
    }
    Request* head = q.front();
    if (head->cancelled) {
      q.pop_front();
      complete_cancelled(h, head);
      continue;
    }
    if (!h->created) return;
    uint32_t slot = 0;
    // A block that was never given a slot has no place in the file, so reading it is refused.
    if (h->block_mode() && !fm_get_cfg_disk_block_index(&h->index, head->block_no, &slot)) {
      fail_head_read(h, FM_ERR_REFUSED);
      continue;
    }
    h->read_in_flight = true;
    if (int rc = post_rw(head, KX_OP_FS_READ, request_offset(head, slot), request_buffer(head),
                         request_length(head), 0)) {
      h->read_in_flight = false;
      fail_head_read(h, rc);
    }
  }
}

// 0 done, 1 posted again, else the final error.
int settle(Request* r, int32_t code, uint16_t operation, uint32_t slot) {
  fm_handle* h = r->handle;
  const uint32_t length = request_length(r);
  if (code == 0 && r->done >= length) return 0;
  ++r->tries;
  // A full disk ends a block-mode transfer at once; in plain mode it uses up its tries like other
  // errors.
  const bool no_retry = h->block_mode() && code == ENOSPC;
  if (r->tries < kTries && !no_retry) {
    const uint32_t flags = operation == KX_OP_FS_WRITE ? kDataWrite : 0;
    if (post_rw(r, operation, request_offset(r, slot), request_buffer(r), length, flags) == 0) return 1;
  }
  if (code == 0 || code == KX_END_OF_FILE) return FM_ERR_SHORT_TRANSFER;
  return code;
}

void on_write_done(fm_handle* h, Request* r, int32_t code) {
  if (r->op == kOpFlush && r->beside_writes) {
    h->flush_in_flight = false;
    if (r->result_callback) r->result_callback(h, r->user_data, code);
    delete r;
    run_write_queue(h);
    maybe_close(h);
    return;
  }
  h->write_in_flight = false;
  if (r->op == kOpFlush) {
    h->write_queue.pop_front();
    if (r->result_callback) r->result_callback(h, r->user_data, code);
    delete r;
    run_write_queue(h);
    return;
  }
  // The request is still at the head, and the runner pops it and reports it as cancelled, even if
  // its bytes reached the file.
  if (r->cancelled) {
    run_write_queue(h);  // completes it as cancelled
    return;
  }
  uint32_t slot = 0;
  if (h->block_mode()) fm_get_cfg_disk_block_index(&h->index, r->block_no, &slot);
  const int rc = settle(r, code, KX_OP_FS_WRITE, slot);
  if (rc == 1) {
    h->write_in_flight = true;
    return;
  }
  if (rc) {
    fail_head_list(h, rc);
  } else {
    h->write_queue.pop_front();
    // In block mode the following pieces still point into this buffer, so it must stay until the
    // node's last piece is written.
    if (!h->block_mode() || r->last_piece_of_node) release_buffer(r);
    // fm_close leaves block-mode pieces queued. They are still written, but their list reports a
    // cancelled write.
    if (r->last_of_list) finish_list(h, r->list, h->block_mode() && h->closing ? FM_ERR_WRITE_CANCELLED : 0);
    delete r;
  }
  run_write_queue(h);
}

void on_read_done(fm_handle* h, Request* r, int32_t code) {
  h->read_in_flight = false;
  if (r->cancelled) {
    run_read_queue(h);
    return;
  }
  uint32_t slot = 0;
  if (h->block_mode()) fm_get_cfg_disk_block_index(&h->index, r->block_no, &slot);
  const int rc = settle(r, code, KX_OP_FS_READ, slot);
  if (rc == 1) {
    h->read_in_flight = true;
    return;
  }
  if (rc) {
    fail_head_read(h, rc);
  } else {
    h->read_queue.pop_front();
    if (!h->block_mode() || r->last_piece_of_node) {
      const int32_t result = h->block_mode() && h->closing ? FM_ERR_READ_CANCELLED : 0;
      if (r->read_callback) r->read_callback(h, r->user_data, r->node, result, r->node->_data_length);
    }
    delete r;
  }
  run_read_queue(h);
}

int on_rw_done(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* r = static_cast<Request*>(info->_user_data);
  // Added up before the dispatch, because settle compares the total of all tries with the wanted
  // length.
  if (info->_para) r->done += static_cast<kx_op_fsrw_para*>(info->_para)->_done;
  if (op_kind(info->_operation_type) == op_kind(KX_OP_FS_WRITE)) {
    on_write_done(r->handle, r, code);
  } else {
    on_read_done(r->handle, r, code);
  }
  return 0;
}

int on_open_done(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* h = static_cast<fm_handle*>(info->_user_data);
  h->open_pending = false;
  const uint32_t device = info->_device_id;
  if (code == 0) {
    // The open was posted with kNoDevice as device id; on success the message carries the new
    // descriptor there.
    h->fd = int(device);
    h->created = true;
  } else if (device != kNoDevice) {
    kx_close_ex(int(device));  // performed although cancelled or timed out
  }
  const int32_t result = h->closing ? FM_ERR_CLOSED_WHILE_OPENING : code;
  if (h->reopen_pending) {
    // Both flags are cleared before the callback, so requests queued from inside it can be posted
    // right away.
    h->reopen_pending = false;
    h->write_in_flight = false;
    Request* r = h->write_queue.front();
    h->write_queue.pop_front();
    if (r->result_callback) r->result_callback(h, r->user_data, result);
    delete r;
  } else if (h->create_callback) {
    h->create_callback(h, h->create_user_data, result);
  }
  if (!h->created) fail_all_queued(h, result);
  run_write_queue(h);
  run_read_queue(h);
  maybe_close(h);
  return 0;
}

int on_close_done(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* h = static_cast<fm_handle*>(info->_user_data);
  // A file never opened is closed without a system call: the timer's -1 is no error.
  const int32_t result = info->_operation_type == KX_OP_FS_CLOSE ? code : 0;
  // The last moment the handle is valid: it is deleted as soon as the callback returns.
  if (h->close_callback) h->close_callback(h, h->close_user_data, result);
  free_index(h);
  delete h;
  return 0;
}

// Called after each step that may leave the handle idle, and does nothing until it is closing with
// both queues empty and nothing in flight. Callers go on using h afterwards, so the handle must
// not be freed here but in on_close_done.
void maybe_close(fm_handle* h) {
  if (!h->closing || h->close_posted) return;
  if (!h->read_queue.empty() || !h->write_queue.empty() || h->read_in_flight || h->write_in_flight ||
      h->flush_in_flight) {
    return;
  }
  if (h->open_pending) {
    // on_open_done still arrives for the cancelled open and calls maybe_close again, which then
    // gets past this point.
    cancel_message_by_msgid(h->open_msg_id);
    return;
  }
  // Set before posting, so a repeated call does nothing and both queue runners stop.
  h->close_posted = true;
  if (h->created && h->fd >= 0) {
    const kx_msg_info info{uint32_t(h->fd), 2, KX_DEVICE_FILE, KX_OP_FS_CLOSE, 0, nullptr, h};
    uint32_t id = 0;
    if (post_message(&info, on_close_done, 1, S().settings.close_timeout, &id) == 0) return;
    kx_close_ex(h->fd);  // the frame refused: close here
  }
  uint32_t id = 0;
  // A handle without an open file, or one closed just above, still ends in on_close_done through
  // the timer, which keeps the callback and the delete in one place.
  start_timer(on_close_done, 1, 0, 0, h, &id);
}

// Cuts [start, start + length) of the node into pieces, one per block.
void cut_pieces(fm_handle* h, range_data_buffer* node, uint16_t op, std::deque<Request*>* out) {
  const uint64_t start = uint64_t(node->_range._index) * kUnit;
  uint64_t at = start;
  const uint64_t end = start + node->_data_length;
  while (at < end) {
    auto* r = new Request{};
    r->handle = h;
    r->op = op;
    r->node = node;
    r->block_no = uint32_t(at / h->block_size);
    r->offset_in_block = uint32_t(at % h->block_size);
    r->length = uint32_t(std::min<uint64_t>(h->block_size - r->offset_in_block, end - at));
    r->data = node->_data_buffer + (at - start);
    at += r->length;
    r->last_piece_of_node = at >= end;
    out->push_back(r);
  }
}

bool valid(fm_handle* h) { return h != nullptr; }

// Reads the node through a descriptor of its own.
int direct_read(fm_handle* h, range_data_buffer* node) {
  int fd = -1;
  if (int rc = kx_open_ex(h->path().c_str(), 0, &fd)) return rc;
  int rc = 0;
  std::deque<Request*> pieces;
  if (h->block_mode()) {
    if (h->block_size == 0) rc = FM_ERR_REFUSED;
    if (!rc) cut_pieces(h, node, kOpRead, &pieces);
  } else {
    auto* r = new Request{};
    r->handle = h;
    r->node = node;
    pieces.push_back(r);
  }
  // The loop goes on after an error without reading, so that every piece is deleted.
  for (Request* r : pieces) {
    uint32_t slot = 0;
    if (!rc && h->block_mode() && !fm_get_cfg_disk_block_index(&h->index, r->block_no, &slot)) {
      rc = FM_ERR_REFUSED;
    }
    if (!rc) {
      const uint32_t length = request_length(r);
      uint32_t got = 0;
      rc = kx_pread(fd, request_buffer(r), length, request_offset(r, slot), &got);
      while (!rc && got < length) {
        uint32_t more = 0;
        rc = kx_pread(fd, request_buffer(r) + got, length - got, request_offset(r, slot) + got, &more);
        // Without this, a file shorter than expected would keep the loop running forever.
        if (!rc && more == 0) rc = FM_ERR_SHORT_TRANSFER;
        got += more;
      }
    }
    delete r;
  }
  kx_close_ex(fd);
  return rc;
}

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int init_file_manager_module() {
  S().settings.open_timeout = timeout_setting("file_manager.open_file_timeout", -1);
  S().settings.rw_timeout = timeout_setting("file_manager.rw_file_timeout", 15000);
  S().settings.close_timeout = timeout_setting("file_manager.close_file_timeout", 5000);
  int merge = 8;
  settings_get_int_item("file_manager.max_merge_range_num", &merge);
  // Cached merge buffers have the size of the old setting.
  if (!S().merge_cache.empty()) uninit_file_manager_module();
  // Changed only after the cached buffers are gone, since their size is computed from this value.
  // The range is 1 to 64: 0 becomes 1, 100 becomes 64, and 1 amounts to no merging.
  S().settings.max_merge_units = merge < 1 ? 1 : std::min<uint32_t>(uint32_t(merge), 64);
  return 0;
}

int uninit_file_manager_module() {
  const size_t bytes = size_t(S().settings.max_merge_units) * kUnit;
  for (void* memory : S().merge_cache) kx_free_mem_to_os(memory, bytes);
  S().merge_cache.clear();
  S().merge_memory = 0;
  return 0;
}

// When it returns an error, the handle is gone, *out is untouched and the callback is not called.
// On 0 the file may not be open yet, but requests can already be queued.
int fm_create_file_struct(const char* name, const char* dir, uint64_t size, void* user_data,
                          fm_result_callback callback, fm_handle** out, uint32_t write_mode) {
  if (!name || !dir || !out || !*name || !*dir) return FM_ERR_INVALID_ARGUMENT;
  if (std::strlen(name) > FM_MAX_NAME || std::strlen(dir) > FM_MAX_DIR) return FM_ERR_INVALID_ARGUMENT;
  auto* h = new fm_handle{};
  h->name = name;
  h->dir = dir;
  // path() simply joins dir and name, so "/tmp" has to become "/tmp/".
  if (h->dir.back() != '/') h->dir += '/';
  h->file_size = size;
  h->new_size = size;
  h->write_mode = write_mode;
  h->create_callback = callback;
  h->create_user_data = user_data;
  // A block-ordered file grows slot by slot.
  if (int rc = post_open(h, write_mode ? 0 : size)) {
    delete h;
    return rc;
  }
  *out = h;
  return 0;
}

int fm_init_file_info(fm_handle* h, uint64_t size, uint32_t block_size) {
  if (!valid(h)) return FM_ERR_INVALID_ARGUMENT;
  if (!h->block_mode()) {
    // Only records the size and does not resize the file. While a reopen is pending, new_size
    // belongs to that reopen and is left alone.
    if (size != h->file_size && !h->reopen_pending) h->file_size = h->new_size = size;
    return 0;
  }
  // Repeating the call with the same block size keeps the index and the slots already taken.
  if (block_size == h->block_size) return 0;
  if (block_size == 0) return FM_ERR_INVALID_ARGUMENT;
  // Rounds up so that a short last block gets a slot: 2500000 bytes in blocks of 1048576 need 3.
  const uint64_t slots = (size + block_size - 1) / block_size;
  if (slots > 0xFFFFFFFFu) return FM_ERR_INVALID_ARGUMENT;
  // At least one entry is allocated even for an empty file, and the trailing parentheses zero the
  // entries, so none starts out in use.
  auto* items = new (std::nothrow) fm_block_index_item[size_t(slots ? slots : 1)]();
  if (!items) return DM_ERR_NO_MEMORY;
  free_index(h);
  h->file_size = size;
  h->block_size = block_size;
  h->index = fm_block_index{uint32_t(slots), 0, {0xFFFFFFFFu, 0xFFFFFFFFu}, items};
  return 0;
}

// Cancels what is queued and puts a reopen behind it; later requests line up after the reopen and
// meet the resized file. A return of 0 does not promise a callback: an unchanged size, or a reopen
// already pending, returns 0 without using the one passed in.
int fm_change_file_size(fm_handle* h, uint64_t size, void* user_data, fm_result_callback callback) {
  if (!valid(h) || h->block_mode()) return FM_ERR_INVALID_ARGUMENT;
  if (h->closing) return FM_ERR_REFUSED;
  if (size == h->new_size) return 0;
  h->new_size = size;
  for (Request* r : h->read_queue) r->cancelled = true;
  for (Request* r : h->write_queue) {
    if (r->op != kOpOpen) r->cancelled = true;
  }
  if (h->reopen_pending) return 0;  // the queued reopen takes the newest size
  h->reopen_pending = true;
  auto* r = new Request{};
  r->handle = h;
  r->op = kOpOpen;
  r->result_callback = callback;
  r->user_data = user_data;
  h->write_queue.push_back(r);
  run_write_queue(h);
  run_read_queue(h);
  return 0;
}

// On an error return the caller still owns the nodes. Otherwise they move into an internal list,
// the caller's list is left empty, and the buffers are given back as writes finish. The callback
// may run before this function returns.
int fm_file_write_buffer_list(fm_handle* h, tagLIST* nodes, fm_write_callback callback, void* user_data) {
  if (!valid(h) || !nodes || list_size(nodes) == 0) return FM_ERR_INVALID_ARGUMENT;
  if (h->closing) return FM_ERR_REFUSED;
  if (h->block_mode() && h->block_size == 0) return FM_ERR_INVALID_ARGUMENT;
  auto* list = new fm_write_list{};
  list_init(&list->_buffer_list);
  list_swap(&list->_buffer_list, nodes);
  list->_callback = callback;
  list->_user_data = user_data;
  std::deque<Request*> added;
  for (t_list_node* n = list_begin(&list->_buffer_list); n != list_end(&list->_buffer_list); n = n->_nxt_node) {
    auto* node = static_cast<range_data_buffer*>(n->_data);
    if (h->block_mode()) {
      cut_pieces(h, node, kOpWrite, &added);
    } else {
      auto* r = new Request{};
      r->handle = h;
      r->op = kOpWrite;
      r->node = node;
      added.push_back(r);
    }
  }
  if (added.empty()) {
    // Nodes without data: nothing to write.
    finish_list(h, list, 0);
    return 0;
  }
  for (Request* r : added) r->list = list;
  // Marked after all nodes are cut, because a trailing node without data adds no request and could
  // not carry the flag.
  added.back()->last_of_list = true;
  h->write_queue.insert(h->write_queue.end(), added.begin(), added.end());
  run_write_queue(h);
  return 0;
}

// The node stays the caller's and must live until the callback, which may already run inside this
// call, for example when a block has no slot.
int fm_file_asyn_read_buffer(fm_handle* h, range_data_buffer* node, fm_read_callback callback, void* user_data) {
  if (!valid(h) || !node || !node->_data_buffer || node->_data_length == 0) return FM_ERR_INVALID_ARGUMENT;
  if (h->closing) return FM_ERR_REFUSED;
  std::deque<Request*> added;
  if (h->block_mode()) {
    if (h->block_size == 0) return FM_ERR_INVALID_ARGUMENT;
    cut_pieces(h, node, kOpRead, &added);
  } else {
    auto* r = new Request{};
    r->handle = h;
    r->op = kOpRead;
    r->node = node;
    added.push_back(r);
  }
  for (Request* r : added) {
    r->read_callback = callback;
    r->user_data = user_data;
  }
  h->read_queue.insert(h->read_queue.end(), added.begin(), added.end());
  run_read_queue(h);
  return 0;
}

int fm_file_syn_read_buffer(fm_handle* h, range_data_buffer* node) {
  if (!valid(h) || !node || !node->_data_buffer) return FM_ERR_INVALID_ARGUMENT;
  return direct_read(h, node);
}

namespace {
// A flush takes its place in the write queue, so the writes queued before it are completed before
// it is posted.
int queue_flush(fm_handle* h, fm_result_callback callback, void* user_data, bool beside_writes) {
  if (!valid(h)) return FM_ERR_INVALID_ARGUMENT;
  if (h->closing) return FM_ERR_REFUSED;
  auto* r = new Request{};
  r->handle = h;
  r->op = kOpFlush;
  r->beside_writes = beside_writes;
  r->result_callback = callback;
  r->user_data = user_data;
  h->write_queue.push_back(r);
  run_write_queue(h);
  return 0;
}
}  // namespace

// With write A, this flush and write B queued in turn, B is posted only after the flush has
// completed.
int fm_file_flush(fm_handle* h, fm_result_callback callback, void* user_data) {
  return queue_flush(h, callback, user_data, false);
}

// In the same order of A, flush and B, B can be posted as soon as the flush has been posted.
int fm_file_flush_beside_writes(fm_handle* h, fm_result_callback callback, void* user_data) {
  return queue_flush(h, callback, user_data, true);
}

int fm_close(fm_handle* h, fm_result_callback callback, void* user_data) {
  if (!valid(h)) return FM_ERR_INVALID_ARGUMENT;
  if (h->closing) return FM_ERR_REFUSED;
  // Set before the queues run, so a callback fired below cannot add new requests.
  h->closing = true;
  h->close_callback = callback;
  h->close_user_data = user_data;
  // Block-mode requests are not cancelled: they run to their end and then report cancellation. In
  // plain mode queued reads are always cancelled, queued writes and flushes only from the size
  // limit up.
  if (!h->block_mode()) {
    const bool cancel_writes = h->file_size >= kCancelWritesAtClose;
    // The request in flight is the queue's head: it finishes first.
    for (size_t i = h->write_in_flight ? 1 : 0; cancel_writes && i < h->write_queue.size(); ++i) {
      Request* r = h->write_queue[i];
      if (r->op == kOpWrite || r->op == kOpFlush) r->cancelled = true;
    }
    for (size_t i = h->read_in_flight ? 1 : 0; i < h->read_queue.size(); ++i) h->read_queue[i]->cancelled = true;
  }
  run_write_queue(h);
  run_read_queue(h);
  maybe_close(h);
  return 0;
}

int fm_file_is_created(fm_handle* h) { return h && h->created ? 1 : 0; }

// Searches the used slots one by one. Returns 1 with the slot, or 0 leaving *slot untouched; a
// null slot just asks whether the block is present.
int fm_get_cfg_disk_block_index(const fm_block_index* index, uint32_t block_no, uint32_t* slot) {
  if (!index || !index->_items) return 0;
  for (uint32_t k = 0; k < index->_used_slots && k < index->_slot_count; ++k) {
    if (index->_items[k]._in_use == 1 && index->_items[k]._block_no == block_no) {
      if (slot) *slot = k;
      return 1;
    }
  }
  return 0;
}

// Writes a header of 16 bytes and then 8 bytes for each slot, used or not, so the length depends
// on the slot count alone: 3 slots take 40 bytes. fm_load_cfg_block_index_array must read the same
// layout. Plain-mode files add nothing.
int fm_flush_cfg_block_index_array(fm_handle* h, int cfg_fd, char* staging, uint32_t staging_size,
                                   uint32_t* staged) {
  if (!valid(h)) return FM_ERR_INVALID_ARGUMENT;
  if (!h->block_mode()) return 0;
  const fm_block_index& index = h->index;
  char head[16];
  put_u32(head, index._slot_count);
  put_u32(head + 4, index._used_slots);
  // The loader reads these two words but does not check them.
  put_u32(head + 8, 0xFFFFFFFFu);
  put_u32(head + 12, 0xFFFFFFFFu);
  if (int rc = kx_write_save_to_buffer(cfg_fd, staging, staging_size, staged, head, sizeof head)) return rc;
  for (uint32_t k = 0; k < index._slot_count; ++k) {
    char item[8];
    put_u32(item, index._items[k]._block_no);
    put_u32(item + 4, index._items[k]._in_use);
    if (int rc = kx_write_save_to_buffer(cfg_fd, staging, staging_size, staged, item, sizeof item)) return rc;
  }
  return 0;
}

// Needs fm_init_file_info first, because the stored slot count must match the one computed from
// size and block size. cfg_fd must stand at the header.
int fm_load_cfg_block_index_array(fm_handle* h, int cfg_fd) {
  if (!valid(h)) return FM_ERR_INVALID_ARGUMENT;
  if (!h->block_mode()) return 0;
  if (h->block_size == 0) return FM_ERR_BLOCK_INDEX;
  unsigned char head[16];
  uint32_t got = 0;
  if (kx_read_full(cfg_fd, head, sizeof head, &got) || got != sizeof head) return FM_ERR_BLOCK_INDEX;
  const uint32_t slots = get_u32(head);
  const uint32_t used = get_u32(head + 4);
  if (slots != h->index._slot_count || used > slots) return FM_ERR_BLOCK_INDEX;
  // Entries are collected here and copied into the handle after the last check, so a failed load
  // leaves the current index as it was.
  std::deque<fm_block_index_item> items;
  std::vector<bool> seen(slots, false);
  for (uint32_t k = 0; k < slots; ++k) {
    unsigned char item[8];
    if (kx_read_full(cfg_fd, item, sizeof item, &got) || got != sizeof item) return FM_ERR_BLOCK_INDEX;
    fm_block_index_item entry{get_u32(item), get_u32(item + 4)};
    if (entry._in_use == 1) {
      // Each block sits in one slot, and only used slots hold blocks.
      if (entry._block_no >= slots || seen[entry._block_no] || k >= used) return FM_ERR_BLOCK_INDEX;
      seen[entry._block_no] = true;
    }
    items.push_back(entry);
  }
  // The data file may fall short of its used slots by less than one block.
  uint64_t on_disk = 0;
  int fd = -1;
  if (kx_open_ex(h->path().c_str(), KX_OPEN_READ, &fd) == 0) {
    kx_filesize(fd, &on_disk);
    kx_close_ex(fd);
  }
  const uint64_t needed = std::min<uint64_t>(h->file_size, uint64_t(used) * h->block_size);
  // With 3 used slots of 1048576 bytes and a file of 2500000, needed is 2500000 and the data file
  // must hold more than 1451424 bytes. A file that cannot be opened counts as 0 bytes and passes
  // only if less than one block is needed.
  if (!(on_disk + h->block_size > needed)) return FM_ERR_BLOCK_INDEX;
  for (uint32_t k = 0; k < slots; ++k) h->index._items[k] = items[k];
  h->index._used_slots = used;
  return 0;
}
