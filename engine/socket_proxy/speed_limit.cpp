/*
 * Queues receive and send requests and releases them in order of arrival, at a rate steered by the
 * measured speed. The add calls put a request into a pool slip and queue it; the timer handler
 * refills the allowances on every fifth tick, then runs both update calls. Those take requests off
 * the head and post them through the socket proxy's _impl calls, or answer cancelled ones
 * directly. A transfer that need not wait draws on the same allowance through
 * speed_limit_pass_now. The state sits in ev_g().speed_limit, and requests are refused until init
 * has set its up flag.
 */
#include "engine/socket_proxy/speed_limit.h"

#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/identity.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/common/speed_calculator.h"

namespace {

// Five ticks of SL_TICK_MS (200 ms) make the second on which the allowances are recomputed.
constexpr uint32_t kTicksPerSecond = 5;
constexpr uint32_t kBypassAfterRuns = 9;  // a head blocked more runs than this passes
constexpr uint32_t kIpad3Limit = 307200;
// Agrees with the half-second rule in sl_set_speed_limit: 307200 / 2 = 153600, rounded down to 18
// blocks of 8192. Change it together with the limit above.
constexpr uint32_t kIpad3Block = 147456;

sl_limiter& S() { return ev_g().speed_limit; }

// The sum may wrap; only differences between two readings are used.
uint32_t received_total() { return socket_tcp_device_recved_bytes() + socket_udp_device_recved_bytes(); }
uint32_t sent_total() { return socket_tcp_device_send_bytes() + socket_udp_device_send_bytes(); }

// KB/s to bytes per second; -1, any other negative value and values whose
// byte count does not fit 32 bits are no limit.
uint32_t to_bytes(int32_t kb) {
  // 0 is a real limit, not "none": recompute then yields no allowance, and queued requests move
  // only by the wait rule in head_passes.
  if (kb < 0 || kb > SL_MAX_KB_LIMIT) return SL_NO_LIMIT;
  return uint32_t(kb) * 1024u;
}

// Once a second: the allowance of the coming second from the measured speed.
void recompute(sl_direction& d, uint32_t total) {
  add_speed_record(&d.meter, total - d.last_total);  // u32 delta: the frame's counters wrap
  calculate_speed(&d.meter, &d.speed);
  d.last_total = total;
  // The allowance is replaced, so what the last second left unused does not add up. With a limit
  // of 102400, a speed of 50000 grants 112640 bytes, a tenth above the limit; a speed of 102400 or
  // more grants 0 until a later recompute.
  d.allowance = d.speed < d.limit ? d.limit + d.limit / 10 : 0;
  // Keeps the amount as it was set, while allowance shrinks with each transfer.
  d.granted = d.allowance;
}

// Whether the head may go now; charges the allowance when it passes on it.
bool head_passes(sl_direction& d, uint32_t len) {
  // Strictly less: a request exactly as long as the allowance waits.
  if (len < d.allowance) {
    d.allowance -= len;
  } else if (d.wait > kBypassAfterRuns) {
    // passes without touching the allowance
  } else {
    ++d.wait;
    return false;
  }
  d.wait = 0;
  return true;
}

// Needs the pool alive, so it must run before the slab is destroyed.
void drop_queue(tagLIST* queue, kx_slab* pool) {
  void* element = nullptr;
  while (list_size(queue) > 0) {
    list_pop(queue, &element);
    if (element) mpool_free_slip(pool, element);
  }
}

// Cancelled requests count too: they stay queued and still owe their callback.
template <class Request>
uint32_t count_in(tagLIST* queue, int32_t sock, uint16_t device_type) {
  uint32_t n = 0;
  for (t_list_node* node = list_begin(queue); node != list_end(queue); node = node->_nxt_node) {
    const auto* r = static_cast<const Request*>(node->_data);
    n += r->_socket == sock && r->_device_type == device_type;
  }
  return n;
}

// Only marks the requests. Their callbacks come from a later update run, so cancelling never calls
// back into the owner.
template <class Request>
void cancel_in(tagLIST* queue, int32_t sock, uint16_t device_type) {
  for (t_list_node* node = list_begin(queue); node != list_end(queue); node = node->_nxt_node) {
    auto* r = static_cast<Request*>(node->_data);
    if (r->_socket == sock && r->_device_type == device_type) r->_cancelled = 1;
  }
}

}  // namespace

int init_socket_proxy_speed_limit() {
  list_init(&S().down.queue);
  list_init(&S().up_dir.queue);
  int rc = mpool_create_slab(sizeof(sl_download_request), SL_REQUEST_POOL, 0, &S().download_pool);
  if (rc == 0) rc = mpool_create_slab(sizeof(sl_upload_request), SL_REQUEST_POOL, 0, &S().upload_pool);
  if (rc == 0) rc = start_timer(speed_limit_timeout_handler, -1, SL_TICK_MS, 0, nullptr, &S().timer_id);
  // A failure at any step releases whatever pools exist and leaves up false, so the add calls
  // refuse requests.
  if (rc != 0) {
    if (S().download_pool) mpool_destory_slab(S().download_pool);
    if (S().upload_pool) mpool_destory_slab(S().upload_pool);
    S().download_pool = S().upload_pool = nullptr;
    return rc;
  }
  S().timer_running = true;
  S().up = true;
  S().ticks = 0;
  S().down.wait = S().up_dir.wait = 0;
  S().down.speed = S().up_dir.speed = 0;
  int download_kb = -1;
  int upload_kb = -1;
  settings_get_int_item("system.download_limit_speed", &download_kb);
  settings_get_int_item("system.upload_limit_speed", &upload_kb);
  sl_set_speed_limit(download_kb, upload_kb);
  init_speed_calculator(&S().down.meter, 6, 500);
  init_speed_calculator(&S().up_dir.meter, 6, 500);
  // The frame's totals may already be above zero; starting from them keeps earlier traffic out of
  // the first measurement.
  S().down.last_total = received_total();
  S().up_dir.last_total = sent_total();
  return 0;
}

int uninit_socket_proxy_speed_limit() {
  if (!S().up) return 0;
  // Queued requests are dropped without callbacks.
  drop_queue(&S().down.queue, S().download_pool);
  drop_queue(&S().up_dir.queue, S().upload_pool);
  if (S().timer_running) cancel_timer(S().timer_id);
  S().timer_running = false;
  mpool_destory_slab(S().download_pool);
  mpool_destory_slab(S().upload_pool);
  S().download_pool = S().upload_pool = nullptr;
  uninit_speed_calculator(&S().down.meter);
  uninit_speed_calculator(&S().up_dir.meter);
  S().up = false;
  return 0;
}

int sl_set_speed_limit(int32_t download_kb, int32_t upload_kb) {
  // This device gets a fixed download limit whatever was asked for; the upload limit below still
  // follows the argument.
  if (kx_is_ipad3()) {
    S().down.limit = kIpad3Limit;
    S().block = kIpad3Block;
  } else {
    S().block = SL_DEFAULT_BLOCK;
    S().down.limit = to_bytes(download_kb);
    // For 100 KB/s, 102400 / 2 = 51200 is cut to 49152, six blocks. For 10 KB/s, 5120 is cut to 0
    // and raised to 8192.
    if (S().down.limit != SL_NO_LIMIT) {
      // Half a second's worth, in whole 8 KiB blocks, at least one block.
      S().block = (S().down.limit / 2) & ~(SL_MIN_BLOCK - 1);
      if (S().block == 0) S().block = SL_MIN_BLOCK;
    }
  }
  S().up_dir.limit = to_bytes(upload_kb);
  // A new limit applies at once: what was left of the old allowance is overwritten, without the
  // extra tenth, until the next recompute.
  S().down.allowance = S().down.granted = S().down.limit;
  S().up_dir.allowance = S().up_dir.granted = S().up_dir.limit;
  return 0;
}

uint32_t sl_get_p2s_recv_block_size() { return S().block; }

// Only the buffer's pointer is kept, so the buffer must stay valid until the callback. A nonzero
// return means nothing was queued and no callback will follow.
int speed_limit_add_recv_request(int32_t sock, uint16_t device_type, char* buffer, uint32_t len, sp_callback callback,
                                 void* user_data, uint32_t partial) {
  if (!S().up) return SP_ERR_NO_RECORD;
  sl_download_request* r = nullptr;
  const int rc = mpool_get_slip(S().download_pool, &r);
  if (rc != 0 || !r) return rc ? rc : SP_ERR_NO_RECORD;
  *r = sl_download_request{sock, device_type, 0, buffer, len, callback, user_data, partial};
  const int pushed = list_push(&S().down.queue, r);
  if (pushed != 0) mpool_free_slip(S().download_pool, r);
  return pushed;
}

// The address is copied, so the caller's may go away after the call; a null one is stored as
// zeros. The buffer is held by pointer, as for receives.
int speed_limit_add_send_request(int32_t sock, uint16_t device_type, char* buffer, uint32_t len,
                                 const kx_sockaddr* addr, sp_send_callback callback, void* user_data) {
  if (!S().up) return SP_ERR_NO_RECORD;
  sl_upload_request* r = nullptr;
  const int rc = mpool_get_slip(S().upload_pool, &r);
  if (rc != 0 || !r) return rc ? rc : SP_ERR_NO_RECORD;
  *r = sl_upload_request{sock, device_type, 0, buffer, len, addr ? *addr : kx_sockaddr{}, callback, user_data};
  const int pushed = list_push(&S().up_dir.queue, r);
  if (pushed != 0) mpool_free_slip(S().upload_pool, r);
  return pushed;
}

int speed_limit_update_request() {
  sl_direction& d = S().down;
  // Checked afresh on each pass, because a callback made in the body may queue requests or stop
  // the limiter.
  while (S().up && list_size(&d.queue) > 0) {
    auto* head = static_cast<sl_download_request*>(list_begin(&d.queue)->_data);
    // A cancelled head leaves even when the allowance is spent, and is not charged. One behind a
    // blocked live head has to wait for that head.
    if (!head->_cancelled && !head_passes(d, head->_len)) break;
    // Off the queue before any callback: callbacks may queue new requests.
    void* element = nullptr;
    list_pop(&d.queue, &element);
    // Copied because the slip goes back to the pool before the callback, which may reuse it for a
    // new request.
    const sl_download_request r = *head;
    mpool_free_slip(S().download_pool, head);
    if (r._cancelled) {
      // Asked for after the pop, so this request is no longer counted in the queue. The callback's
      // byte count is the length requested, not bytes moved.
      uint32_t pending = 0;
      socket_proxy_peek_op_count(r._socket, r._device_type, &pending);
      if (r._device_type == KX_DEVICE_UDP) {
        r._callback.recvfrom(KX_MSG_CANCELLED, pending, r._buffer, r._len, nullptr, r._user_data);
      } else {
        r._callback.recv(KX_MSG_CANCELLED, pending, r._buffer, r._len, r._user_data);
      }
    } else if (r._device_type == KX_DEVICE_UDP) {
      socket_proxy_recvfrom_impl(r._socket, r._buffer, r._len, r._callback.recvfrom, r._user_data);
    } else {
      socket_proxy_recv_impl(r._socket, r._buffer, r._len, r._callback.recv, r._user_data, r._partial);
    }
  }
  return 0;
}

bool speed_limit_pass_now(bool download, uint32_t len) {
  if (!S().up) return false;
  sl_direction& d = download ? S().down : S().up_dir;
  // A waiting queue refuses even a small transfer, so nothing overtakes earlier requests. A
  // refusal here does not raise the wait count.
  if (list_size(&d.queue) > 0 || len >= d.allowance) return false;
  d.allowance -= len;
  return true;
}

void speed_limit_refund(bool download, uint32_t len) {
  if (!S().up) return;
  sl_direction& d = download ? S().down : S().up_dir;
  // Stops at SL_NO_LIMIT instead of wrapping: 0xFFFFFFF0 plus a refund of 0x20 gives 0xFFFFFFFF,
  // not 0x10.
  d.allowance = d.allowance > SL_NO_LIMIT - len ? SL_NO_LIMIT : d.allowance + len;
}

// Works like speed_limit_update_request, including the copy before the slip is freed, but TCP and
// UDP share one callback type here.
int speed_limit_update_send_request() {
  sl_direction& d = S().up_dir;
  while (S().up && list_size(&d.queue) > 0) {
    auto* head = static_cast<sl_upload_request*>(list_begin(&d.queue)->_data);
    if (!head->_cancelled && !head_passes(d, head->_len)) break;
    void* element = nullptr;
    list_pop(&d.queue, &element);
    const sl_upload_request r = *head;
    mpool_free_slip(S().upload_pool, head);
    if (r._cancelled) {
      uint32_t pending = 0;
      socket_proxy_peek_op_count(r._socket, r._device_type, &pending);
      r._callback(KX_MSG_CANCELLED, pending, r._buffer, r._len, r._user_data);
    } else if (r._device_type == KX_DEVICE_UDP) {
      socket_proxy_sendto_impl(r._socket, r._buffer, r._len, &r._addr, r._callback, r._user_data);
    } else {
      socket_proxy_send_impl(r._socket, r._buffer, r._len, r._callback, r._user_data);
    }
  }
  return 0;
}

// Counts both directions together; a stopped limiter reports 0 with success.
int speed_limit_peek_op_count(int32_t sock, uint16_t device_type, uint32_t* count) {
  if (!count) return SP_ERR_BAD_ARGUMENT;
  *count = 0;
  if (!S().up) return 0;
  *count = count_in<sl_download_request>(&S().down.queue, sock, device_type) +
           count_in<sl_upload_request>(&S().up_dir.queue, sock, device_type);
  return 0;
}

int speed_limit_cancel_request(int32_t sock, uint16_t device_type) {
  if (!S().up) return 0;
  cancel_in<sl_download_request>(&S().down.queue, sock, device_type);
  cancel_in<sl_upload_request>(&S().up_dir.queue, sock, device_type);
  return 0;
}

int speed_limit_timeout_handler(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code == KX_MSG_CANCELLED || !S().up) return 0;
  ++S().ticks;
  // The refill comes before the queues run, so this tick's releases already draw on the new
  // second's allowance.
  if (S().ticks % kTicksPerSecond == 0) {
    recompute(S().down, received_total());
    recompute(S().up_dir, sent_total());
  }
  speed_limit_update_request();
  speed_limit_update_send_request();
  return 0;
}

sl_state_view sl_get_state() {
  sl_state_view v{};
  v.download_limit = S().down.limit;
  v.upload_limit = S().up_dir.limit;
  v.download_allowance = S().down.allowance;
  v.upload_allowance = S().up_dir.allowance;
  v.download_granted = S().down.granted;
  v.upload_granted = S().up_dir.granted;
  v.download_wait = S().down.wait;
  v.upload_wait = S().up_dir.wait;
  v.recv_block_size = S().block;
  v.ticks = S().ticks;
  v.download_speed = S().down.speed;
  v.upload_speed = S().up_dir.speed;
  // The queues are read only while the limiter is up, since init is what sets up the lists.
  v.download_queued = S().up ? list_size(&S().down.queue) : 0;
  v.upload_queued = S().up ? list_size(&S().up_dir.queue) : 0;
  return v;
}
