// The data path of the file information: received data into the receiver,
// what goes to the file, write completions, block checks from memory and
// from the file, close and the final rename.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/build/ev_codes.h"
#include "engine/data_manager/file_info.h"
#include "engine/data_manager/write_hasher.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/interface/file.h"

namespace {

// Ranges count in units of this many bytes. Offsets are widened to 64 bits before the
// multiplication, because unit 262144 already starts at byte 4294967296, past what 32 bits hold.
constexpr uint32_t kUnit = 16384;
constexpr uint64_t kSaveIntervalMs = 1000;
constexpr uint64_t kWriteAllBeforeClose = 10485760;
ev_file_info_state& S() { return ev_g().file_info; }

range_data_buffer* node_of(t_list_node* n) { return static_cast<range_data_buffer*>(n->_data); }

uint32_t block_count(file_info* info) { return info->_bcid_info._bcid_num; }

void report_result(file_info* info, int32_t result) {
  if (info->_callbacks._file_result) info->_callbacks._file_result(info, info->_callbacks._user_data, result);
}

// A verified block joins the checked ranges, a failed one leaves the
// received and written ranges; the data manager hears of both.
void notify_check(file_info* info, uint32_t block, bool passed) {
  // The lists are updated before the callback runs, so the callback sees the new state. When the
  // block maps to no range, nothing changes and nobody is told.
  kx_range units{};
  if (to_range(info, block, &units)) return;
  if (passed) {
    file_info_set_block_checked(info, block);
    range_list_add_range(&info->_done_check_range_list, &units, nullptr, nullptr);
  } else {
    data_receiver_erase_range(&info->_data_receiver, &units);
    range_list_delete_range(&info->_writed_range_list, &units, nullptr, nullptr);
  }
  if (info->_callbacks._block_checked) {
    info->_callbacks._block_checked(info, info->_callbacks._user_data, &units, passed ? 1 : 0);
  }
}

bool block_is_written(file_info* info, uint32_t block) {
  kx_range units{};
  return to_range(info, block, &units) == 0 && range_list_is_include(&info->_writed_range_list, &units);
}

// True when the whole block lies in the ranges that need no check; a block partly inside them is
// checked like the others.
bool block_in_allowance(file_info* info, uint32_t block) {
  kx_range units{};
  return to_range(info, block, &units) == 0 && range_list_is_include(&info->_no_need_check_range_list, &units);
}

// The block's digest against its id: without the hub's ids the digest
// becomes the id.
bool digest_matches(file_info* info, uint32_t block, const uint8_t digest[CID_SIZE]) {
  // Ids lie back to back, CID_SIZE bytes per block. The block number is not checked here, so
  // callers compare it with block_count first, as the id may be written as well as read.
  uint8_t* id = info->_bcid_info._bcid_buffer + size_t(block) * CID_SIZE;
  if (!info->_bcid_is_valid) {
    std::memcpy(id, digest, CID_SIZE);
    return true;
  }
  return std::memcmp(id, digest, CID_SIZE) == 0;
}

// An entry starts hashing a block from its start.
void begin_hash(fi_write_hash* h, uint32_t block) {
  // Its last block's feeds may still be on their way.
  write_hasher_wait(h, 1);
  // _hashed counts the bytes handed to the hasher, not those it has finished. _complete means the
  // last byte was handed over; the digest may be read after a write_hasher_wait.
  h->_in_use = 1;
  h->_block = block;
  h->_hashed = 0;
  h->_complete = 0;
  sha1_initialize(&h->_ctx);
}

fi_arrival_hash* arrival_of(file_info* info, uint32_t block) {
  for (fi_arrival_hash& a : info->_arrival_hash) {
    if (a._hash._in_use && a._hash._block == block) return &a;
  }
  return nullptr;
}

// Accepts null. _fed holds bare buffer pointers, so it is emptied with the entry and cannot match
// a later block's buffers.
void drop_arrival(fi_arrival_hash* a) {
  if (!a) return;
  a->_hash._in_use = 0;
  a->_fed.clear();
}

// Feeds a put's bytes into the arrival hash of its block (units) when they
// continue it from the block's start; any other put into the block (a gap,
// a unit again) drops the hash, and the check hashes what the block holds.
void feed_arrival(file_info* info, uint32_t block, const kx_range& units, bool allowed, const kx_range* range,
                  const char* buffer, uint32_t length) {
  if (block >= block_count(info) || length == 0) return;
  const uint64_t block_start = uint64_t(units._index) * kUnit;
  // The last block ends at the file size and not at its last unit: with 40000 bytes in three
  // units, the end is 40000 instead of 49152.
  const uint64_t block_end = std::min<uint64_t>(block_start + uint64_t(units._num) * kUnit, info->_file_size);
  const uint64_t at = uint64_t(range->_index) * kUnit;
  fi_arrival_hash* a = arrival_of(info, block);
  // A put that runs past the block's end, or a block that needs no check, gets no arrival hash.
  if (at + length > block_end || allowed) {
    drop_arrival(a);
    return;
  }
  if (a && !a->_hash._complete && at == block_start + a->_hash._hashed) {
    // goes on below
  } else if (!a && at == block_start) {
    // A free entry, else the one fed least recently.
    for (fi_arrival_hash& slot : info->_arrival_hash) {
      if (!slot._hash._in_use) {
        a = &slot;
        break;
      }
      // _last_fed comes from a counter that grows with each feed, so the smallest value marks the
      // entry that has waited longest. Its unfinished hash is given up, and that block is hashed
      // from its buffers when it is checked.
      if (!a || slot._hash._last_fed < a->_hash._last_fed) a = &slot;
    }
    begin_hash(&a->_hash, block);
    a->_fed.clear();
  } else {
    drop_arrival(a);
    return;
  }
  a->_hash._hashed += length;
  a->_hash._last_fed = ++info->_arrival_feeds;
  // Pointer and length are noted, not the bytes. check_block compares this list with the buffers
  // it would use itself, to tell whether the hash speaks for them.
  a->_fed.emplace_back(buffer, length);
  const bool whole = at + length == block_end;
  write_hasher_feed(&a->_hash, buffer, length, whole);
  if (whole) a->_hash._complete = 1;
}

// SHA-1 over the block's bytes taken from the nodes in order.
int check_block(file_info* info, uint32_t block, tagLIST* nodes) {
  kx_range units{};
  if (block >= block_count(info) || to_range(info, block, &units)) return FI_ERR_BLOCK_NUMBER;
  const uint64_t block_start = uint64_t(units._index) * kUnit;
  const uint64_t block_end = std::min<uint64_t>(block_start + uint64_t(units._num) * kUnit, info->_file_size);
  fi_arrival_hash* arrival = arrival_of(info, block);
  // The block's bytes in order: the arrival hash stands for them only when
  // they are the very buffers it was fed.
  std::vector<std::pair<const char*, uint32_t>> takes;
  // The offset up to which the block is covered. Nodes may overlap: with nodes 0-16384 and
  // 0-32768, the first gives 16384 bytes, and the second gives its bytes from 16384 on.
  uint64_t at = block_start;
  t_list_node* last_used = nullptr;
  for (t_list_node* n = list_begin(nodes); n != list_end(nodes) && at < block_end; n = n->_nxt_node) {
    const range_data_buffer* node = node_of(n);
    const uint64_t node_start = uint64_t(node->_range._index) * kUnit;
    const uint64_t node_end = node_start + node->_data_length;
    if (node_start > at || node_end <= at) continue;
    const uint64_t take = std::min(node_end, block_end) - at;
    takes.emplace_back(node->_data_buffer + (at - node_start), uint32_t(take));
    at += take;
    last_used = n;
  }
  // An incomplete block gets no verdict. The arrival hash stays as it is, so that later puts can
  // go on feeding it.
  if (at < block_end) return FI_ERR_DATA_MISSING;
  // Pruning applies to the receiver's own list alone. A list put together for one check, as in
  // file_info_put_safe_data, also refers to buffers held elsewhere, which must not be freed here.
  if (nodes == &info->_data_receiver._buffer_list && last_used) {
    // Duplicates after the last node used, ending within the block, hold
    // nothing the block needs.
    const uint64_t end_unit = uint64_t(units._index) + units._num;
    for (t_list_node* n = last_used->_nxt_node; n != list_end(nodes);) {
      t_list_node* next = n->_nxt_node;
      range_data_buffer* node = node_of(n);
      if (node->_range._index >= end_unit) break;
      // A node that reaches into the next block stays, because that block may need its tail.
      if (uint64_t(node->_range._index) + node->_range._num <= end_unit) {
        list_erase(nodes, n);
        free_range_data_buffer(node, true);
      }
      n = next;
    }
  }
  uint8_t digest[CID_SIZE];
  // The vectors are equal when the same buffers with the same lengths come in the same order.
  // Otherwise the bytes are hashed afresh, which costs time but gives the verdict on what the list
  // holds now.
  if (arrival && arrival->_hash._complete && arrival->_fed == takes) {
    write_hasher_wait(&arrival->_hash, 1);
    std::memcpy(digest, arrival->_hash._digest, CID_SIZE);
  } else {
    sha1_ctx ctx;
    sha1_initialize(&ctx);
    for (const auto& [bytes, length] : takes) sha1_update(&ctx, bytes, length);
    sha1_finish(&ctx, digest);
  }
  // The hash is spent whatever the verdict, so a block received again after a mismatch starts a
  // new one.
  drop_arrival(arrival);
  if (!digest_matches(info, block, digest)) return FI_ERR_BLOCK_MISMATCH;
  return 0;
}

// Keeps the queue in ascending order without duplicates. The block number itself is stored in the
// data pointer, so an entry has no payload to free.
void queue_block(file_info* info, uint32_t block) {
  tagLIST& q = info->_block_caculator;
  t_list_node* at = list_begin(&q);
  while (at != list_end(&q) && uintptr_t(at->_data) < block) at = at->_nxt_node;
  if (at != list_end(&q) && uintptr_t(at->_data) == block) return;
  list_insert(&q, reinterpret_cast<void*>(uintptr_t(block)), at);
}

void save_after_flush(fm_handle*, void* user_data, int32_t result) {
  auto* info = static_cast<file_info*>(user_data);
  // Cleared before the result is looked at, so that a failed flush does not stop later saves.
  info->_save_pending = 0;
  // A record never names data that is not on storage.
  if (result == 0 && !info->_is_closing) {
    file_info_save_cfg_with_ranges(info, &info->_flushed_range_list);
    info->_last_save_ms = kx_clock_ms();
  }
}

void save_soon(file_info* info);

int on_save_timer(kx_msg_info* msg, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code == KX_MSG_CANCELLED) return 0;  // the file info may be gone
  auto* info = static_cast<file_info*>(msg->_user_data);
  // save_soon returns at once while a timer id is set, so the id has to be cleared before the
  // call.
  info->_save_timer = 0;
  save_soon(info);
  return 0;
}

// Saves the record after completed writes, at most once a second; a save
// that has to wait is deferred, not dropped.
void save_soon(file_info* info) {
  // At most one save is under way or waiting. Writes that complete meanwhile are covered by the
  // timer's save or by the next call after the flush.
  if (info->_save_pending || info->_save_timer || !info->_file_handle || info->_is_closing) return;
  const uint64_t since = kx_clock_ms() - info->_last_save_ms;
  // A _last_save_ms of zero means nothing was saved yet, and the first save goes out at once.
  // Otherwise the timer covers the rest of the interval: 300 ms after the last save it is set to
  // 700 ms.
  if (info->_last_save_ms && since < kSaveIntervalMs) {
    start_timer(on_save_timer, 1, uint32_t(kSaveIntervalMs - since), 0, info, &info->_save_timer);
    return;
  }
  // Writes queued after the flush may complete before it: the record names
  // only what was written when it was asked for.
  range_list_clear(&info->_flushed_range_list);
  range_list_cp_range_list(&info->_writed_range_list, &info->_flushed_range_list);
  // The pending mark is set only when the flush was accepted, since otherwise no callback would
  // come to clear it.
  if (fm_file_flush_beside_writes(info->_file_handle, save_after_flush, info) == 0) info->_save_pending = 1;
}

// ---- blocks hashed on their way to the file ----

fi_write_hash* write_hash_of(file_info* info, uint32_t block) {
  for (fi_write_hash& h : info->_write_hash) {
    if (h._in_use && h._block == block) return &h;
  }
  return nullptr;
}

// Accepts null. This frees the entry without waiting for its feeds; begin_hash waits before the
// entry is used again.
void drop_write_hash(fi_write_hash* h) {
  if (h) h->_in_use = 0;
}

// Drops the hashes of the blocks the range touches. Without a range, or with one that maps to no
// blocks, it drops them all, since a stale hash would give a wrong verdict while a missing one
// costs a read.
void drop_write_hashes(file_info* info, const kx_range* units) {
  kx_range blocks{};
  if (!units || range_to_block_range(info, units, &blocks)) {
    for (fi_write_hash& h : info->_write_hash) h._in_use = 0;
    return;
  }
  for (fi_write_hash& h : info->_write_hash) {
    // The subtraction comes after the lower bound is checked, so it cannot wrap, and the sum of
    // index and count is never needed.
    if (h._in_use && h._block >= blocks._index && h._block - blocks._index < blocks._num) h._in_use = 0;
  }
}

// Feeds the bytes of nodes about to be written, in range order, into the
// hash of their block. Only a block's bytes taken in order from its start
// count. Bytes past a gap (another pipe's part of the block) leave the
// hashed head as it is: the check reads back only what follows it. Bytes
// written again over the hashed head drop the hash, and the check reads
// the whole block back.
void hash_on_write(file_info* info, tagLIST* nodes) {
  // Blocks cannot be told apart before the file size and the block size are known. Data written
  // until then gets its hash from the read-back.
  if (!info->_file_size || !info->_unit_num_per_block || info->_no_disk) return;
  for (t_list_node* n = list_begin(nodes); n != list_end(nodes); n = n->_nxt_node) {
    const range_data_buffer* node = node_of(n);
    const uint64_t node_start = uint64_t(node->_range._index) * kUnit;
    const uint64_t node_end = std::min<uint64_t>(node_start + node->_data_length, info->_file_size);
    uint64_t at = node_start;
    // Each turn takes the part of the node that lies in one block. With 4 units per block, a node
    // over bytes 49152-81920 is split at 65536, between blocks 0 and 1.
    while (at < node_end) {
      const auto block = uint32_t(at / kUnit / info->_unit_num_per_block);
      kx_range units{};
      if (block >= block_count(info) || to_range(info, block, &units)) break;
      const uint64_t block_start = uint64_t(units._index) * kUnit;
      const uint64_t block_end = std::min<uint64_t>(block_start + uint64_t(units._num) * kUnit, info->_file_size);
      const uint64_t take_end = std::min(node_end, block_end);
      fi_write_hash* h = write_hash_of(info, block);
      const char* fed = nullptr;
      // A block already checked awaits no verdict, so a hash left for it would just hold an entry.
      if (file_info_block_is_checked(info, block)) {
        drop_write_hash(h);
      } else if (h && !h->_complete && at == block_start + h->_hashed) {
        fed = node->_data_buffer + (at - node_start);
        h->_hashed += uint32_t(take_end - at);
        h->_last_fed = ++info->_write_hash_feeds;
      } else if (h && !h->_complete && at > block_start + h->_hashed) {
        // Past a gap: read back at the check.
      } else if (!h && at == block_start) {
        // A free entry, else the one fed least recently (a complete one
        // waits for its verdict and is kept).
        for (fi_write_hash& slot : info->_write_hash) {
          if (!slot._in_use) {
            h = &slot;
            break;
          }
          if (!slot._complete && (!h || slot._last_fed < h->_last_fed)) h = &slot;
        }
        // When every entry is complete and waiting for its verdict, none is taken. The block then
        // goes to the file unhashed and is read back whole at its check.
        if (h) {
          begin_hash(h, block);
          h->_hashed = uint32_t(take_end - at);
          h->_last_fed = ++info->_write_hash_feeds;
          fed = node->_data_buffer;
        }
      } else {
        // Reached when the bytes fall on the hashed head or on a complete block, and also when a
        // block without a hash is not entered at its start; in that last case there is nothing to
        // drop.
        drop_write_hash(h);
        h = nullptr;
      }
      if (fed) {
        const bool whole = block_start + h->_hashed == block_end;
        write_hasher_feed(h, fed, uint32_t(take_end - at), whole);
        if (whole) h->_complete = 1;
      }
      at = take_end;
    }
  }
}

void cancel_save_timer(file_info* info) {
  if (info->_save_timer) cancel_timer(info->_save_timer);
  info->_save_timer = 0;
}

void on_written(fm_handle*, void* user_data, fm_write_list* list, int32_t result) {
  auto* info = static_cast<file_info*>(user_data);
  tagLIST& nodes = list->_buffer_list;
  if (result != 0) {
    // What reaches the file later is not what was hashed.
    for (t_list_node* n = list_begin(&nodes); n != list_end(&nodes); n = n->_nxt_node) {
      drop_write_hashes(info, &node_of(n)->_range);
    }
  }
  // A cancelled write is no error to report, but its ranges stay out of the written list.
  if (result == FM_ERR_WRITE_CANCELLED) {
    drop_buffer_list_without_buffer(&nodes);
    return;
  }
  if (result != 0) {
    drop_buffer_list_without_buffer(&nodes);
    report_result(info, 108);
    return;
  }
  // The written ranges must be updated before the loop below, which queues a block once
  // block_is_written finds all its units there.
  range_list_add_buffer_range_list(&info->_writed_range_list, &nodes);
  save_soon(info);
  // While closing, completed writes still count as written, but no new checks are queued.
  if (!info->_is_closing && info->_file_size) {
    for (t_list_node* n = list_begin(&nodes); n != list_end(&nodes); n = n->_nxt_node) {
      kx_range blocks{};
      range_to_block_range(info, &node_of(n)->_range, &blocks);
      for (uint32_t b = blocks._index; b < blocks._index + blocks._num; ++b) {
        if (b < block_count(info) && !file_info_block_is_checked(info, b) && block_is_written(info, b)) {
          queue_block(info, b);
        }
      }
    }
  }
  // The loop above reads the nodes' ranges, so they are released after it.
  drop_buffer_list_without_buffer(&nodes);
  start_check_blocks(info);
}

// Hands a batch to the file. Until the file is created, the batch is parked in _flush_buffer_list,
// and a later file_info_flush_data_to_file picks it up. FI_ERR_WRITE_WAITS therefore means
// delayed, not lost.
int write_batch(file_info* info, tagLIST* batch) {
  if (!list_size(batch)) return 0;
  if (!info->_file_handle || !fm_file_is_created(info->_file_handle)) {
    buffer_list_splice(&info->_flush_buffer_list, batch);
    file_info_try_create_file(info);
    return FI_ERR_WRITE_WAITS;
  }
  hash_on_write(info, batch);
  const int rc = fm_file_write_buffer_list(info->_file_handle, batch, on_written, info);
  // A refused batch was already counted in the hashes by hash_on_write, and it is not known here
  // which blocks are affected, so all of them go.
  if (rc) drop_write_hashes(info, nullptr);
  return rc;
}

void on_chunk_read(fm_handle*, void* user_data, range_data_buffer* node, int32_t result, uint32_t length);

// Reads the next chunk of the block in check into the read node.
int read_chunk(file_info* info, uint64_t at) {
  range_data_buffer* node = info->_read_node;
  const uint32_t length = std::min<uint32_t>(node->_buffer_length, info->_block_left);
  // The offset must be a multiple of the unit, because the index drops any remainder. The unit
  // count is rounded up: 20000 bytes take 2 units.
  node->_range = kx_range{uint32_t(at / kUnit), (length + kUnit - 1) / kUnit};
  node->_data_length = length;
  return fm_file_asyn_read_buffer(info->_file_handle, node, on_chunk_read, info);
}

void finish_check(file_info* info) {
  const uint32_t block = uint32_t(info->_block_in_check);
  // Cleared before the verdict, so that the callback and start_check_blocks below find no check
  // running.
  info->_block_in_check = -1;
  uint8_t digest[CID_SIZE];
  sha1_finish(&info->_hash_ctx, digest);
  if (info->_is_closing) return;
  // file_info_delete_range may set _block_in_check to -1 during a read. The cast then gives
  // 4294967295, which is below no block count, so no verdict is given and checking goes on.
  if (block < block_count(info)) {
    // The digest is compared first even for a block that needs no check, because digest_matches
    // may have to store it as the block's id. A mismatch in such a block still passes.
    const bool passed = digest_matches(info, block, digest) || block_in_allowance(info, block);
    notify_check(info, block, passed);
  }
  start_check_blocks(info);
}

void on_chunk_read(fm_handle*, void* user_data, range_data_buffer* node, int32_t result, uint32_t length) {
  auto* info = static_cast<file_info*>(user_data);
  // The read is over, so the node can be freed here; start_check_blocks allocates another when it
  // needs one.
  if (result == FM_ERR_READ_CANCELLED) {
    info->_block_in_check = -1;
    if (info->_read_node) free_range_data_buffer(info->_read_node, true);
    info->_read_node = nullptr;
    return;
  }
  if (info->_is_closing) {
    info->_block_in_check = -1;
    return;
  }
  if (node != info->_read_node) {
    report_result(info, FI_ERR_UNKNOWN_NODE);
    return;
  }
  // The block is not put back in the queue. It is still written and unchecked, so the scan in
  // start_check_blocks finds it on a later call once the queue is empty.
  if (result != 0) {
    info->_block_in_check = -1;
    report_result(info, result);
    return;
  }
  sha1_update(&info->_hash_ctx, node->_data_buffer, length);
  // Limited to what is left, so that the unsigned count cannot wrap below zero.
  info->_block_left -= std::min(length, info->_block_left);
  if (info->_block_left == 0) {
    finish_check(info);
    return;
  }
  const uint64_t next = uint64_t(node->_range._index) * kUnit + length;
  if (int rc = read_chunk(info, next)) {
    info->_block_in_check = -1;
    report_result(info, rc);
  }
}

// Returns the name if it is free, else the first free one with a number before the last extension:
// a.mkv becomes a_1.mkv, and a.tar.gz becomes a.tar_1.gz. When ok comes back false, the returned
// name is the taken one.
std::string numbered(const std::string& dir, const std::string& name, bool* ok) {
  *ok = true;
  auto exists = [&](const std::string& n) {
    // A numbered name also counts as taken when its .vd twin exists, so that an unfinished file
    // does not lose its later name.
    return kx_file_exist((dir + n).c_str()) || kx_file_exist((dir + n + ".vd").c_str());
  };
  if (!kx_file_exist((dir + name).c_str())) return name;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (uint32_t i = 1; i != 0; ++i) {
    const std::string candidate = stem + "_" + std::to_string(i) + ext;
    // The numbers only grow longer, so once one candidate exceeds a limit, the search ends.
    if (dir.size() + stem.size() + 1 + std::to_string(i).size() >= 504 || candidate.size() > 251) break;
    if (!exists(candidate)) return candidate;
  }
  *ok = false;
  return name;
}

void on_closed(fm_handle*, void* user_data, int32_t result) {
  auto* info = static_cast<file_info*>(user_data);
  info->_file_handle = nullptr;
  // Data that may not be on storage is no finished file.
  if (result == 0) result = info->_close_flush_result;
  if (info->_callbacks._file_close) info->_callbacks._file_close(info, info->_callbacks._user_data, result);
}

void close_after_flush(fm_handle* handle, void* user_data, int32_t result) {
  auto* info = static_cast<file_info*>(user_data);
  info->_close_flush_result = result;
  // The record is left as it was after a failed flush; the file is closed either way.
  if (result == 0) file_info_save_to_cfg_file(info);
  fm_close(handle, on_closed, info);
}

// Reports the close when there is no file to close. It runs from a timer, so the callback does not
// come while file_info_close_tmp_file is still running.
int closed_without_file(kx_msg_info* msg, int32_t, int32_t, uint32_t, uint32_t) {
  auto* info = static_cast<file_info*>(msg->_user_data);
  if (info->_callbacks._file_close) info->_callbacks._file_close(info, info->_callbacks._user_data, 0);
  return 0;
}

}  // namespace

// At least one unit, so a chunk read makes progress in whole units. A read node that is already
// allocated keeps its size.
void file_info_set_check_read_length(uint32_t length) { S().read_length = std::max(length, kUnit); }

// Takes received data in, checks its block in memory if it is now whole, then passes data on to
// the file. A return of 0 says the receiver took the data; the results of the check and of the
// flush are not returned.
int file_info_put_safe_data(file_info* info, const kx_range* range, char* buffer, uint32_t length,
                            uint32_t capacity) {
  if (int rc = data_receiver_add_buffer(&info->_data_receiver, range, buffer, length, capacity)) return rc;
  if (!info->_file_handle && !info->_no_disk) file_info_try_create_file(info);
  if (info->_file_size && info->_unit_num_per_block) {
    // Only the block of the put's first unit is looked at here.
    const uint32_t block = range->_index / info->_unit_num_per_block;
    kx_range units{};
    if (to_range(info, block, &units) == 0) {
      const bool buffered = range_list_is_include(&info->_data_receiver._buffer_range_list, &units) != 0;
      const bool allowed = block_in_allowance(info, block);
      // Fed before the check, so that the put that fills the block also completes its hash.
      feed_arrival(info, block, units, allowed, range, buffer, length);
      // Stays -1 when no check is made, which matches neither outcome below and so leads to no
      // verdict.
      int rc = -1;
      if (!info->_no_disk) {
        // A whole block in memory is checked before it is written.
        if (buffered && !allowed) rc = check_block(info, block, &info->_data_receiver._buffer_list);
      } else if (file_info_range_is_recv(info, &units)) {
        if (buffered) {
          rc = check_block(info, block, &info->_data_receiver._buffer_list);
        } else if (!allowed && info->_callbacks._buffers_from_cache) {
          // The rest of the block is in the streaming buffers.
          tagLIST nodes;
          list_init(&nodes);
          data_receiver_get_releate_data_buffer(&info->_data_receiver, &units, &nodes);
          tagLIST cached;
          list_init(&cached);
          if (info->_callbacks._buffers_from_cache(info, info->_callbacks._user_data, &units, &cached) == 0) {
            for (t_list_node* n = list_begin(&cached); n != list_end(&cached); n = n->_nxt_node) {
              t_list_node* at = list_begin(&nodes);
              // Merged by unit index, because check_block walks the nodes in order and would miss
              // bytes that come too late in the list.
              while (at != list_end(&nodes) && node_of(at)->_range._index < node_of(n)->_range._index) {
                at = at->_nxt_node;
              }
              list_insert(&nodes, n->_data, at);
            }
            rc = check_block(info, block, &nodes);
          }
          list_clear(&cached);
          list_clear(&nodes);
        }
      }
      if (rc == 0) {
        notify_check(info, block, true);
      } else if (rc == FI_ERR_BLOCK_MISMATCH) {
        // The bad buffers have to leave the receiver before the flush below, which could otherwise
        // send them to the file.
        data_receiver_del_buffer(&info->_data_receiver, &units);
        notify_check(info, block, false);
      }
    }
  }
  if (!info->_no_disk) file_info_flush_data_to_file(info, false);
  return 0;
}

int file_info_flush_data_to_file(file_info* info, bool force) {
  if (info->_no_disk) return 0;
  tagLIST batch;
  list_init(&batch);
  data_receiver_get_flush_data(&info->_data_receiver, force, info->_file_size, info->_unit_num_per_block, &batch);
  // Nodes parked by write_batch join the new ones, so a single write carries both.
  buffer_list_splice(&batch, &info->_flush_buffer_list);
  return write_batch(info, &batch);
}

int file_info_has_block_need_check(file_info* info) {
  return list_size(&info->_block_caculator) || info->_block_in_check >= 0 ? 1 : 0;
}

namespace {

// Gives the verdict of every queued block hashed whole on its way to the
// file: it needs no read-back, so it need not wait behind a block that is
// being read back, nor keep its hash from the blocks still to be written.
void settle_hashed_blocks(file_info* info) {
  for (;;) {
    tagLIST& q = info->_block_caculator;
    // Each turn searches from the head again, because the callback in notify_check may change the
    // queue. An entry is removed each time, before its verdict.
    t_list_node* at = list_begin(&q);
    fi_write_hash* h = nullptr;
    for (; at != list_end(&q); at = at->_nxt_node) {
      h = write_hash_of(info, uint32_t(uintptr_t(at->_data)));
      if (h && h->_complete) break;
    }
    if (at == list_end(&q)) return;
    const auto block = uint32_t(uintptr_t(at->_data));
    list_erase(&q, at);
    write_hasher_wait(h, 1);
    uint8_t digest[CID_SIZE];
    std::memcpy(digest, h->_digest, CID_SIZE);
    // The digest was copied out first, so the entry is free for another block while the callback
    // runs.
    drop_write_hash(h);
    // The block's ranges may have been deleted since it was queued; then the digest is discarded
    // without a verdict.
    if (block < block_count(info) && block_is_written(info, block)) {
      notify_check(info, block, digest_matches(info, block, digest) || block_in_allowance(info, block));
    }
    if (info->_is_closing) return;
  }
}

}  // namespace

// Drives the checks from the file: hashed blocks are settled first, then one block at a time is
// read back. finish_check calls this again for the next block, so a call during a read-back
// returns after settling.
int start_check_blocks(file_info* info) {
  for (;;) {
    if (info->_no_disk || !info->_file_handle || info->_is_closing) return 0;
    settle_hashed_blocks(info);
    if (info->_is_closing || info->_block_in_check >= 0) return 0;
    if (!list_size(&info->_block_caculator)) {
      // Finds blocks that are written and unchecked but not queued, such as those whose read
      // failed or whose queue entry was cleared.
      for (uint32_t b = 0; b < block_count(info); ++b) {
        if (!file_info_block_is_checked(info, b) && block_is_written(info, b)) queue_block(info, b);
      }
      if (!list_size(&info->_block_caculator)) {
        const kx_range all{0, compute_unit_num(info->_file_size)};
        // Success needs every unit checked, received and written. With an unknown size the unit
        // count is zero, and that must not pass for a finished file.
        if (all._num && range_list_is_include(&info->_done_check_range_list, &all) &&
            range_list_is_include(&info->_data_receiver._total_receive_range, &all) &&
            range_list_is_include(&info->_writed_range_list, &all)) {
          report_result(info, 0);
        }
        return 0;
      }
      continue;  // those hashed whole on their way are settled first
    }
    void* first = nullptr;
    list_pop(&info->_block_caculator, &first);
    const auto block = uint32_t(uintptr_t(first));
    kx_range units{};
    if (to_range(info, block, &units)) continue;
    const uint64_t start = uint64_t(units._index) * kUnit;
    const uint64_t end = std::min<uint64_t>(start + uint64_t(units._num) * kUnit, info->_file_size);
    // A head hashed on its way to the file: only the rest is read back. (A
    // block hashed whole was settled above.)
    uint64_t hashed = 0;
    sha1_ctx head{};
    if (fi_write_hash* h = write_hash_of(info, block)) {
      write_hasher_wait(h, 1);
      // The read-back starts at a unit index, so the head must end on a unit boundary. For a
      // 65536-byte block at offset 0 with 32768 bytes hashed, reading starts at unit 2 and 32768
      // bytes are left.
      if (h->_hashed % kUnit == 0 && start + h->_hashed < end) {
        hashed = h->_hashed;
        // The context is copied while the entry is still held; the check continues from this copy.
        head = h->_ctx;
      }
      drop_write_hash(h);  // an incomplete one never completes now
    }
    // One node serves all read-backs of this file information and is kept between blocks.
    if (!info->_read_node) {
      range_data_buffer* node = nullptr;
      uint32_t length = S().read_length;
      char* buffer = nullptr;
      if (alloc_range_data_buffer(&node) || dm_get_buffer_from_data_buffer(&length, &buffer)) {
        if (node) free_range_data_buffer(node, false);
        // Put back so that a later call can try the block again once memory is available.
        queue_block(info, block);
        report_result(info, 111);
        return DM_ERR_NO_MEMORY;
      }
      node->_data_buffer = buffer;
      node->_buffer_length = length;
      info->_read_node = node;
    }
    info->_block_left = uint32_t(end - start - hashed);
    if (hashed) {
      info->_hash_ctx = head;
    } else {
      sha1_initialize(&info->_hash_ctx);
    }
    info->_block_in_check = int32_t(block);
    if (int rc = read_chunk(info, start + hashed)) {
      info->_block_in_check = -1;
      report_result(info, rc);
      return rc;
    }
    return 0;
  }
}

int file_info_delete_buffer_by_range(file_info* info, const kx_range* range) {
  kx_range_list removed;
  range_list_init(&removed);
  buffer_list_delete(&info->_data_receiver._buffer_list, range, &removed);
  // Takes out what buffer_list_delete says it removed, not the range asked for, so the range list
  // keeps matching the buffers still held.
  range_list_delete_range_list(&info->_data_receiver._buffer_range_list, &removed);
  range_list_clear(&removed);
  return 0;
}

int file_info_delete_range(file_info* info, const kx_range* range) {
  range_list_delete_range(&info->_done_check_range_list, range, nullptr, nullptr);
  range_list_delete_range(&info->_writed_range_list, range, nullptr, nullptr);
  file_info_delete_buffer_by_range(info, range);
  data_receiver_erase_range(&info->_data_receiver, range);
  kx_range blocks{};
  range_to_block_range(info, range, &blocks);
  drop_write_hashes(info, range);
  for (uint32_t b = blocks._index; b < blocks._index + blocks._num && b < block_count(info); ++b) {
    // One bit per block: block 10 is bit 2 of byte 1, so the mask there is 0xFB.
    info->_bcid_info._bcid_checked[b / 8] &= uint8_t(~(1u << (b % 8)));
    if (info->_block_in_check == int32_t(b)) info->_block_in_check = -1;
  }
  // This empties the queue for blocks outside the range too. Those still written and unchecked are
  // found again by the scan in start_check_blocks.
  list_clear(&info->_block_caculator);
  return 0;
}

int file_info_close_tmp_file(file_info* info) {
  if (!info->_file_handle) {
    uint32_t id = 0;
    // The id is not kept, so this timer cannot be cancelled through the file information.
    return start_timer(closed_without_file, 1, 0, 0, info, &id);
  }
  // Below this size, everything still buffered is written out before the close; for larger files,
  // no such forced write is made here.
  if (fm_file_is_created(info->_file_handle) && info->_file_size < kWriteAllBeforeClose) {
    file_info_flush_data_to_file(info, true);
  }
  info->_is_closing = 1;
  cancel_save_timer(info);
  // With a read under way the node is still in use by it, so it is freed here only when no check
  // is running.
  if (info->_block_in_check < 0 && info->_read_node) {
    free_range_data_buffer(info->_read_node, true);
    info->_read_node = nullptr;
  }
  list_clear(&info->_block_caculator);
  // The record is saved once the data before it is on storage.
  if (fm_file_is_created(info->_file_handle) &&
      fm_file_flush(info->_file_handle, close_after_flush, info) == 0) {
    return 0;
  }
  // Reached when the file was not created yet or the flush was refused. This way closes without
  // saving the record.
  return fm_close(info->_file_handle, on_closed, info);
}

int file_info_decide_finish_filename(file_info* info, char* name, uint32_t size) {
  std::string n = info->_file_name;
  if (info->_has_postfix && n.size() >= 3) n.resize(n.size() - 3);
  // The terminating zero needs room too: a size of 10 takes names of up to 9 characters.
  if (n.size() >= size) return FI_ERR_TOO_LONG;
  std::memcpy(name, n.c_str(), n.size() + 1);
  return 0;
}

int file_info_change_vd_name(file_info* info) {
  const std::string dir = info->_path;
  const std::string from = info->_file_name;
  std::string to = from;
  // A name that is just .vd does not count, since cutting it would leave an empty name.
  const bool carries = from.size() > 3 && from.compare(from.size() - 3, 3, ".vd") == 0;
  if (carries) {
    to.resize(to.size() - 3);
  } else {
    to += ".vd";
  }
  bool ok = true;
  // If the wanted name is taken, a numbered one is used: a.mkv.vd becomes a.mkv_1.vd.
  to = numbered(dir, to, &ok);
  if (!ok || to.size() > 251) return FI_ERR_TOO_LONG;
  if (int rc = kx_rename_file((dir + from).c_str(), (dir + to).c_str())) return rc;
  // The stored name and the postfix flag change only after the rename succeeded, so on failure
  // they still describe the file on disk.
  std::memcpy(info->_file_name, to.c_str(), to.size() + 1);
  info->_has_postfix = carries ? 0 : 1;
  return 0;
}

namespace {

void on_resized(fm_handle*, void* user_data, int32_t result) {
  auto* info = static_cast<file_info*>(user_data);
  // The file information is not touched in this case.
  if (result == FM_ERR_CLOSED_WHILE_OPENING) return;
  if (info->_callbacks._file_create) {
    info->_callbacks._file_create(info, info->_callbacks._user_data, result == 0 ? 0 : (result == 3173 ? 112 : 107));
  }
  if (result == 0) {
    file_info_save_to_cfg_file(info);
    // Data that waited for the file goes out first, and its completion starts the checks. With
    // nothing waiting, no write would do that, so they are started here.
    if (list_size(&info->_flush_buffer_list)) {
      file_info_flush_data_to_file(info, false);
    } else {
      start_check_blocks(info);
    }
  }
}

}  // namespace

int file_info_filesize_change(file_info* info, uint64_t size) {
  // A return of 0 here means nothing was started, and on_resized will not be called.
  if (info->_write_mode != 0 || !info->_file_handle) return 0;
  return fm_change_file_size(info->_file_handle, size, info, on_resized);
}

int file_info_flush_cached_buffer(file_info* info) { return file_info_flush_data_to_file(info, true); }

int file_info_clear_all_recv_data(file_info* info) {
  range_list_clear(&info->_data_receiver._total_receive_range);
  // The received ranges are empty by now, so the copy made there empties the written ranges as
  // well.
  return file_info_asyn_all_recv_data(info);
}

// Takes the received ranges as what the file holds: they replace the written ranges, and earlier
// verdicts, queued blocks and hashes are dropped, so the blocks have to be checked again.
int file_info_asyn_all_recv_data(file_info* info) {
  range_list_clear(&info->_writed_range_list);
  range_list_cp_range_list(&info->_data_receiver._total_receive_range, &info->_writed_range_list);
  file_info_forget_checks(info);
  data_receiver_syn_data_buffer(&info->_data_receiver);
  list_clear(&info->_block_caculator);
  drop_write_hashes(info, nullptr);
  return 0;
}

int file_info_get_range_data_buffer(file_info* info, const kx_range* range, tagLIST* out) {
  return data_receiver_get_releate_data_buffer(&info->_data_receiver, range, out);
}

int file_info_asyn_read_data_buffer(file_info* info, range_data_buffer* node, fm_read_callback callback,
                                    void* user_data) {
  if (!info->_file_handle) return FI_ERR_NO_FILE_NAME;
  return fm_file_asyn_read_buffer(info->_file_handle, node, callback, user_data);
}

// Returns 1 when each range in the list is written in full, which includes an empty list.
int file_info_rangelist_is_write(file_info* info, const kx_range_list* ranges) {
  for (kx_range_node* n = ranges->_head_node; n; n = n->_next_node) {
    if (!range_list_is_include(&info->_writed_range_list, n)) return 0;
  }
  return 1;
}

// These return the live lists and not copies, so later puts, checks and deletions show through the
// pointer.
kx_range_list* file_info_get_recved_range_list(file_info* info) { return &info->_data_receiver._total_receive_range; }
kx_range_list* file_info_get_checked_range_list(file_info* info) { return &info->_done_check_range_list; }
kx_range_list* file_info_get_cache_range_buffer_list(file_info* info) {
  return &info->_data_receiver._buffer_range_list;
}

int file_info_add_overloap_date(file_info* info, uint64_t bytes) {
  info->_report_para[1] += bytes;
  return 0;
}

int file_info_delete_cfg_file(file_info* info) {
  char path[512];
  if (int rc = file_info_get_cfg_path(info, path, sizeof path)) return rc;
  return kx_delete_file(path);
}

int file_info_delete_tmp_file(file_info* info) {
  // Without a name, the path below would be that of the directory itself.
  if (!info->_file_name[0]) return FI_ERR_NO_FILE_NAME;
  // Path and name are joined without a separator, so _path has to end with one.
  return kx_delete_file((std::string(info->_path) + info->_file_name).c_str());
}
