/*
 * Gives frame messages their own copy of an operation's parameters, performs the operation and
 * frees the copy, with one table indexed by operation kind choosing the functions.
 * alloc_and_copy_para fills a message's parameter, handle_msg runs the handler of its kind, and
 * dealloc_parameter releases what the copy allocated. A handler that leaves *done at 0 has to be
 * run again; its progress stays in the parameter record, so the next run resumes there. The
 * connect and open handlers also read *done on entry: non-zero means a first run, 0 a
 * continuation, so the caller must set it before the first run and keep it between runs.
 */
#include "runtime/asyn_frame/device.h"

#include <atomic>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "runtime/interface/task.h"

namespace {

// Shared by the reactor threads; they wrap and are never reset.
std::atomic<uint32_t> g_tcp_recved{0};
std::atomic<uint32_t> g_tcp_sent{0};
std::atomic<uint32_t> g_udp_recved{0};
std::atomic<uint32_t> g_udp_sent{0};

// Relaxed order is enough because the totals guard no other data; the addition is still atomic, so
// concurrent threads lose no bytes.
void count(std::atomic<uint32_t>& counter, uint32_t bytes) { counter.fetch_add(bytes, std::memory_order_relaxed); }

// A NUL-terminated copy of at most `length` bytes of `text`, stopping at its
// own NUL so a wrong length never reads past the caller's string.
int copy_name(const char* text, uint32_t length, char** copy) {
  *copy = nullptr;
  // A null text succeeds and leaves a null copy; a caller that needs the text has to check for
  // itself, as op_fso_alloc does.
  if (!text) return 0;
  const size_t n = strnlen(text, length);
  // One byte more for the NUL: "host" with a length of 10 gives n = 4 and a block of 5 bytes.
  if (int rc = kx_malloc(static_cast<uint32_t>(n + 1), copy)) return kx::pass_up(rc);
  std::memcpy(*copy, text, n);
  (*copy)[n] = '\0';
  return 0;
}

using AllocFn = int (*)(void**);
using FreeFn = int (*)(void*);

// Copies a record byte for byte into a block of its pool.
template <class Record>
int copy_record(AllocFn alloc, const void* src, void** dst) {
  if (!src) return kx::INVALID_ARGUMENT;
  if (int rc = alloc(dst)) return rc;
  // Pointers inside the record are copied as they are. A transfer's _buffer therefore still
  // belongs to the caller and must outlive the operation, and _done starts at whatever the caller
  // set.
  std::memcpy(*dst, src, sizeof(Record));
  return 0;
}

int op_dns_alloc(const void* src, void** dst) {
  if (int rc = copy_record<kx_op_dns_para>(para_dns_alloc, src, dst)) return rc;
  auto* p = static_cast<kx_op_dns_para*>(*dst);
  // The source pointer is passed by value, so copy_name can clear the field it is replacing
  // without losing the caller's string.
  if (int rc = copy_name(p->_host_name, p->_host_name_len, &p->_host_name)) {
    para_dns_dealloc(p);
    *dst = nullptr;
    return rc;
  }
  return 0;
}

int op_dns_dealloc(void* para) {
  // The name is freed first because its pointer lives in the record that goes back to the pool
  // next.
  if (auto* p = static_cast<kx_op_dns_para*>(para)) kx_free(p->_host_name);
  return para_dns_dealloc(para);
}

int op_accept_alloc(const void*, void** dst) {
  if (int rc = para_accept_alloc(dst)) return rc;
  // Accept has no input, so the source is ignored; zeroing keeps old block content from being
  // taken for a socket or a peer address.
  std::memset(*dst, 0, sizeof(kx_op_accept_para));
  return 0;
}
int op_accept_dealloc(void* para) { return para_accept_dealloc(para); }

int op_csrw_alloc(const void* src, void** dst) {
  return copy_record<kx_op_csrw_para>(para_connsock_rw_alloc, src, dst);
}
int op_csrw_dealloc(void* para) { return para_connsock_rw_dealloc(para); }

int op_ncsrw_alloc(const void* src, void** dst) {
  return copy_record<kx_op_ncsrw_para>(para_noconnsock_rw_alloc, src, dst);
}
int op_ncsrw_dealloc(void* para) { return para_noconnsock_rw_dealloc(para); }

int op_sockaddr_alloc(const void* src, void** dst) { return copy_record<kx_sockaddr>(para_sockaddr_alloc, src, dst); }
int op_sockaddr_dealloc(void* para) { return para_sockaddr_dealloc(para); }

int op_fso_alloc(const void* src, void** dst) {
  if (int rc = copy_record<kx_op_fso_para>(para_fsopen_alloc, src, dst)) return rc;
  auto* p = static_cast<kx_op_fso_para*>(*dst);
  // Unlike a host name, a path is required: a null one is refused and the record goes back to its
  // pool.
  int rc = p->_path ? copy_name(p->_path, p->_path_len, &p->_path) : kx::INVALID_ARGUMENT;
  if (rc) {
    para_fsopen_dealloc(p);
    *dst = nullptr;
  }
  return rc;
}

int op_fso_dealloc(void* para) {
  if (auto* p = static_cast<kx_op_fso_para*>(para)) kx_free(p->_path);
  return para_fsopen_dealloc(para);
}

int op_fsrw_alloc(const void* src, void** dst) { return copy_record<kx_op_fsrw_para>(para_fsrw_alloc, src, dst); }
int op_fsrw_dealloc(void* para) { return para_fsrw_dealloc(para); }

int op_null_alloc(const void*, void** dst) {
  *dst = nullptr;
  return 0;
}
int op_null_dealloc(void*) { return 0; }

using Handler = int (*)(kx_msg_info*, int*);

// What one operation kind needs: release must undo exactly what copy allocated, and handler must
// expect that same record type. Entries missing at the end of the table would be zero-filled and
// leave null function pointers, so the list has to grow together with KX_OP_KIND_MAX.
struct Kind {
  int (*copy)(const void* src, void** dst);
  int (*release)(void* para);
  Handler handler;
};

// Indexed by kind; 0 is unused (no parameter, no handler).
constexpr Kind kKinds[KX_OP_KIND_MAX + 1] = {
    {op_null_alloc, op_null_dealloc, nullptr},
    {op_dns_alloc, op_dns_dealloc, op_proxy_conn_handler},
    {op_accept_alloc, op_accept_dealloc, op_accept_handler},
    {op_csrw_alloc, op_csrw_dealloc, op_recv_handler},
    {op_csrw_alloc, op_csrw_dealloc, op_send_handler},
    {op_ncsrw_alloc, op_ncsrw_dealloc, op_recvfrom_handler},
    {op_ncsrw_alloc, op_ncsrw_dealloc, op_sendto_handler},
    {op_sockaddr_alloc, op_sockaddr_dealloc, op_conn_handler},
    {op_fso_alloc, op_fso_dealloc, op_open_handler},
    {op_fsrw_alloc, op_fsrw_dealloc, op_read_handler},
    {op_fsrw_alloc, op_fsrw_dealloc, op_write_handler},
    {op_null_alloc, op_null_dealloc, op_close_handler},
};

int fd_of(const kx_msg_info* info) { return static_cast<int>(info->_device_id); }

// fd_of turns this value into -1, which is never a valid descriptor.
constexpr uint32_t kNoDevice = 0xFFFFFFFFu;

// Ends a handler's run: complete with `result`, or wait (-2) for readiness.
int finish(int* done, int result) {
  *done = result == kx::WOULD_BLOCK ? 0 : 1;
  return kx::pass_up(result);
}

// First run: start the connect; continuation: its outcome.
template <class Start>
int connect_step(kx_msg_info* info, int* done, Start start) {
  // When the start would block, finish clears *done, and that 0 sends the next run to the socket's
  // error state instead of starting a second connect.
  if (*done) return finish(done, start());
  *done = 1;
  return get_socket_error(fd_of(info));
}

// Shared loop of the connected receive and send: moves the rest of the
// buffer until it is done, the socket would block, or (one-shot) any data
// moved.
template <class Transfer>
int stream_step(kx_msg_info* info, int* done, Transfer transfer, std::atomic<uint32_t>& counter, bool receiving) {
  auto* p = static_cast<kx_op_csrw_para*>(info->_para);
  *done = 1;
  // A zero-length transfer ends here with success, without touching the socket.
  if (p->_done >= p->_len || (p->_oneshot && p->_done > 0)) return 0;
  for (;;) {
    uint32_t n = 0;
    int rc = transfer(fd_of(info), p->_buffer + p->_done, p->_len - p->_done, &n);
    if (rc == 0 && n == 0) {
      // The request is never empty at this point, so zero bytes received means the end of the
      // stream; what arrived earlier is still counted in _done.
      if (receiving) return KX_PEER_CLOSED;
      rc = kx::WOULD_BLOCK;  // nothing went: wait for room rather than spin
    }
    // _done survives the wait: with _len 100 and 60 bytes moved before the socket blocks, the next
    // run asks for 40 bytes at _buffer + 60.
    if (rc) return finish(done, rc);
    p->_done += n;
    count(counter, n);
    if (p->_oneshot || p->_done >= p->_len) return 0;
  }
}

template <class Transfer>
int datagram_step(kx_msg_info* info, int* done, Transfer transfer, std::atomic<uint32_t>& counter) {
  auto* p = static_cast<kx_op_ncsrw_para*>(info->_para);
  *done = 1;
  if (p->_done) return 0;
  uint32_t n = 0;
  int rc = transfer(fd_of(info), p, &n);
  // Only a blocked call that moved nothing waits. An empty datagram (result 0, n = 0) completes
  // with success and _done 0, since a datagram is moved in one call and never continued.
  if (rc == kx::WOULD_BLOCK && n == 0) return finish(done, rc);
  p->_done = n;
  count(counter, n);
  return kx::pass_up(rc);
}

// Shared loop of the file read and write: moves the rest of the buffer at
// its offset; a call that moves nothing ends the operation with `on_nothing`.
template <class Transfer>
int file_step(kx_msg_info* info, int* done, Transfer transfer, int on_nothing) {
  // No result leads to a wait here: the loop runs until the buffer is done or a call fails. Buffer
  // and file position advance together, so _offset 4096 with _done 512 continues at 4608.
  auto* p = static_cast<kx_op_fsrw_para*>(info->_para);
  *done = 1;
  while (p->_done < p->_len) {
    uint32_t n = 0;
    if (int rc = transfer(fd_of(info), p->_buffer + p->_done, p->_len - p->_done, p->_offset + p->_done, &n)) {
      return kx::pass_up(rc);
    }
    // A short read also ends this way: if 600 of 1000 bytes are left in the file, one call moves
    // 600, the next moves none, and the caller gets on_nothing with _done 600.
    if (n == 0) return on_nothing;
    p->_done += n;
  }
  return 0;
}

void close_and_forget(kx_msg_info* info) {
  kx_close_ex(fd_of(info));
  // The system may reuse the number once it is closed, so the message must not keep it.
  info->_device_id = kNoDevice;
}

void* close_file_thread(void* argument) {
  // Detached because nobody joins this thread. The descriptor travels inside the pointer value
  // itself, so there is no argument block to free.
  kx_pthread_detach();
  kx_ignore_signal();
  kx_close_ex(static_cast<int>(reinterpret_cast<uintptr_t>(argument)));
  return nullptr;
}

}  // namespace

int alloc_and_copy_para(kx_msg_info* dst, const kx_msg_info* src) {
  if (!dst || !src) return kx::INVALID_ARGUMENT;
  // Cleared first so that a bad kind, a null source or an operation without parameters leaves null
  // rather than a stale pointer. Only _para is written; dst needs the same _operation_type as src,
  // because dealloc_parameter picks the release function from it.
  dst->_para = nullptr;
  if (src->_operation_type == KX_OP_NONE) return 0;
  const uint16_t kind = op_kind(src->_operation_type);
  if (kind > KX_OP_KIND_MAX) return KX_FRAME_BAD_OPERATION;
  return kKinds[kind].copy(src->_para, &dst->_para);
}

int dealloc_parameter(kx_msg_info* info) {
  if (!info || info->_operation_type == KX_OP_NONE) return 0;
  const uint16_t kind = op_kind(info->_operation_type);
  if (kind > KX_OP_KIND_MAX) return KX_FRAME_BAD_OPERATION;
  int rc = kKinds[kind].release(info->_para);
  info->_para = nullptr;
  return rc;
}

// Tells opens that must bring the file to a wanted size, and so may need several runs of
// op_open_handler, from operations that do not.
int is_a_pending_op(const kx_msg* msg) {
  if (msg->_info._operation_type != KX_OP_FS_OPEN || !msg->_info._para) return 0;
  return static_cast<const kx_op_fso_para*>(msg->_info._para)->_wanted_size != 0 ? 1 : 0;
}

int handle_msg(kx_msg* msg, int* done) {
  const uint16_t kind = op_kind(msg->_info._operation_type);
  if (kind > KX_OP_KIND_MAX) return KX_FRAME_BAD_OPERATION;
  if (kind == 0) {
    *done = 1;
    return 0;
  }
  return kKinds[kind].handler(&msg->_info, done);
}

int op_proxy_conn_handler(kx_msg_info* info, int* done) {
  return connect_step(info, done, [&] { return kx_asyn_proxy_connect(fd_of(info)); });
}

int op_conn_handler(kx_msg_info* info, int* done) {
  return connect_step(info, done, [&] { return kx_connect(fd_of(info), static_cast<kx_sockaddr*>(info->_para)); });
}

int op_accept_handler(kx_msg_info* info, int* done) {
  auto* p = static_cast<kx_op_accept_para*>(info->_para);
  // Needs no first-run case: a run after a wait simply accepts again, and the results land in the
  // message's own record.
  return finish(done, kx_accept(fd_of(info), &p->_socket, &p->_peer));
}

int op_recv_handler(kx_msg_info* info, int* done) {
  return stream_step(info, done, kx_recv, g_tcp_recved, true);
}

int op_send_handler(kx_msg_info* info, int* done) { return stream_step(info, done, kx_send, g_tcp_sent, false); }

int op_recvfrom_handler(kx_msg_info* info, int* done) {
  return datagram_step(
      info, done,
      [](int fd, kx_op_ncsrw_para* p, uint32_t* n) { return kx_recvfrom(fd, p->_buffer, p->_len, &p->_peer, n); },
      g_udp_recved);
}

int op_sendto_handler(kx_msg_info* info, int* done) {
  return datagram_step(
      info, done,
      [](int fd, kx_op_ncsrw_para* p, uint32_t* n) { return kx_sendto(fd, p->_buffer, p->_len, &p->_peer, n); },
      g_udp_sent);
}

int op_open_handler(kx_msg_info* info, int* done) {
  auto* p = static_cast<kx_op_fso_para*>(info->_para);
  if (*done) {
    // Dropped before the open so that a failure leaves no earlier id in the message.
    info->_device_id = kNoDevice;
    int fd = -1;
    if (int rc = kx_open_ex(p->_path, p->_flags, &fd)) return finish(done, rc);
    info->_device_id = static_cast<uint32_t>(fd);
    if (p->_wanted_size) {
      if (int rc = kx_filesize(fd, &p->_file_size)) {
        close_and_forget(info);
        return finish(done, rc);
      }
      uint32_t free_kb = 0;
      // The space check is skipped when the free space cannot be read or the file is already large
      // enough.
      if (kx_get_free_disk(p->_path, &free_kb) == 0 && p->_file_size < p->_wanted_size) {
        // Only the missing part counts: 10 MiB wanted with 4 MiB present needs 6144 KB, and
        // KX_LOW_DISK_KB must still remain on top of that.
        const uint64_t need_kb = (p->_wanted_size - p->_file_size) / 1024;
        if (need_kb > 0xFFFFFFFFu || need_kb + KX_LOW_DISK_KB > free_kb) {
          close_and_forget(info);
          return finish(done, kx::LOW_DISK_SPACE);
        }
      }
    }
  }
  *done = 1;
  if (p->_wanted_size == 0) return 0;
  // A file up to 2 MiB over the wanted size is accepted and left at its length: for 1000000
  // wanted, 3097152 passes and 3097153 is refused.
  if (p->_file_size > p->_wanted_size + 2097152) {
    close_and_forget(info);
    return kx::FILE_TOO_LARGE;
  }
  if (p->_file_size < p->_wanted_size) {
    if (int rc = kx_enlarge_file(fd_of(info), p->_wanted_size, &p->_file_size)) {
      // Nobody would close a descriptor whose open failed.
      close_and_forget(info);
      return kx::pass_up(rc);
    }
    // Still short: *done 0 with result 0 asks for another run, which skips the opening part and
    // goes on from _file_size.
    if (p->_file_size < p->_wanted_size) {
      *done = 0;
      return 0;
    }
    // The steps do not flush: the reserved size reaches storage once, here.
    if (int rc = kx_flush_file(fd_of(info))) {
      close_and_forget(info);
      return kx::pass_up(rc);
    }
  }
  return 0;
}

int op_read_handler(kx_msg_info* info, int* done) {
  return file_step(info, done, kx_pread, KX_END_OF_FILE);
}

int op_write_handler(kx_msg_info* info, int* done) {
  const uint32_t flags = static_cast<kx_op_fsrw_para*>(info->_para)->_flags;
  // A flush request writes no data, whatever the record's buffer and length say.
  if (flags & KX_FSRW_FLUSH) return finish(done, kx_flush_file(fd_of(info)));
  // No progress: never spin.
  if (flags & KX_FSRW_UNFLUSHED) {
    const int rc = file_step(info, done, kx_pwrite_unflushed, EIO);
    // Writeback starts only after the whole buffer was written, so _done is the full length here.
    if (!rc && (flags & KX_FSRW_WRITEBACK)) {
      // Advisory: a failure shows at the flush.
      const auto* p = static_cast<kx_op_fsrw_para*>(info->_para);
      kx_start_writeback(fd_of(info), p->_offset, p->_done);
    }
    return rc;
  }
  return file_step(info, done, kx_pwrite, EIO);
}

int op_close_handler(kx_msg_info* info, int* done) {
  *done = 1;
  kx_task_id id;
  // The close runs on a thread of its own so it never holds up a worker.
  return kx_create_task(close_file_thread, 1024, reinterpret_cast<void*>(uintptr_t{info->_device_id}), &id);
}

// Because the totals wrap, compare two readings by unsigned subtraction: 0xFFFFFF00 followed by
// 0x00000100 gives 512 bytes.
uint32_t socket_tcp_device_recved_bytes() { return g_tcp_recved.load(std::memory_order_relaxed); }

// Lets code that receives outside these handlers add its bytes to the same total.
void socket_tcp_device_count_recved(uint32_t bytes) { count(g_tcp_recved, bytes); }
uint32_t socket_tcp_device_send_bytes() { return g_tcp_sent.load(std::memory_order_relaxed); }
uint32_t socket_udp_device_recved_bytes() { return g_udp_recved.load(std::memory_order_relaxed); }
uint32_t socket_udp_device_send_bytes() { return g_udp_sent.load(std::memory_order_relaxed); }
void socket_udp_device_count_recved(uint32_t bytes) { count(g_udp_recved, bytes); }
void socket_udp_device_count_sent(uint32_t bytes) { count(g_udp_sent, bytes); }
