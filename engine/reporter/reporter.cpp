// The reporter's devices, their answers, retries and the report timer.
#include "engine/reporter/reporter.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/p2sp_download/p2sp_task.h"
#include "engine/reporter/reporter_file.h"
#include "engine/reporter/reporter_internal.h"
#include "engine/res_query/hub_cmd.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/asyn_frame/device.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

// Sends reports to three hubs, with one device per hub that has its own queue, current report and
// socket. A report enters through reporter_commit_cmd; reporter_execute_cmd takes the head of the
// queue, and the connect, send and receive callbacks carry it on until finish_current accepts the
// answer and starts the next. Network errors go to reporter_handle_network_error, which may queue
// the report again, while reporter_failure_exit gives it up. Settings, devices, timers and
// counters share the state behind S(), which init_reporter_module must fill first; its `up` flag
// tells late callbacks that the module has stopped.
constexpr int kDeviceTypes[] = {REPORTER_SHUB, REPORTER_STAT_HUB, REPORTER_EMB_HUB};
constexpr int kSlots = REPORTER_SLOTS;

struct EndpointKeys {
  const char* host;
  const char* port;
  uint32_t default_port;
};
// Rows follow the order of kDeviceTypes: slot_of gives one index that serves this table, the
// endpoints and the devices, so a new hub needs its entry at the same place in both tables.
constexpr EndpointKeys kKeys[kSlots] = {
    {"reporter_setting.shub_addr", "reporter_setting.shub_port", 3076},
    {"reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port", 3076},
    {"reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port", 83},
};

reporter_module_state& S() { return ev_g().reporter; }

// An unknown type gives -1, which device_of and reporter_endpoint_of turn into a null pointer.
int slot_of(int device_type) {
  for (int i = 0; i < kSlots; ++i)
    if (kDeviceTypes[i] == device_type) return i;
  return -1;
}

reporter_device* device_of(int device_type) {
  const int i = slot_of(device_type);
  return i < 0 ? nullptr : &S().devices[i];
}

uint64_t now_s() { return kx_clock_ms() / 1000; }

// The pointer and both lengths are reset together, so that send_callback sees no buffer and
// allocates a new one.
void free_buffer(reporter_device* d) {
  kx_free(d->_recv_buffer);
  d->_recv_buffer = nullptr;
  d->_recv_buffer_len = 0;
  d->_recv_len = 0;
}

// The closing rule of the socket proxy: close when nothing is pending, else
// cancel and close from the last callback.
void close_socket(reporter_device* d) {
  // A negative descriptor means no socket, so closing again does nothing.
  if (d->_socket < 0) return;
  uint32_t pending = 0;
  socket_proxy_peek_op_count(d->_socket, KX_DEVICE_TCP, &pending);
  if (pending == 0) {
    socket_proxy_close(d->_socket);
    d->_socket = -1;
  } else {
    // The descriptor stays set here: the cancelled callback still needs it to close the socket
    // once the pending count is 0.
    socket_proxy_cancel(d->_socket, KX_DEVICE_TCP);
  }
}

// A callback after the module stopped: only the socket is left to close.
bool module_gone(reporter_device* d, uint32_t pending) {
  if (S().up) return false;
  if (pending == 0 && d->_socket >= 0) {
    socket_proxy_close(d->_socket);
    d->_socket = -1;
  }
  return true;
}

// A report leaves for good without an answer.
void drop_cmd(reporter_cmd* cmd) {
  if (!cmd) return;
  // A nonzero batch serial marks a report the file part has to hear about; the call takes the
  // record, so it comes before the free.
  if (cmd->_batch_serial) reporter_from_file_dropped(cmd);
  reporter_free_cmd(cmd);
}

void free_queue(reporter_device* d) {
  void* item = nullptr;
  while (list_size(&d->_cmd_list) > 0 && list_pop(&d->_cmd_list, &item) == 0)
    drop_cmd(static_cast<reporter_cmd*>(item));
}

int recv_callback(int32_t result, uint32_t pending, char* buffer, uint32_t received, void* user_data);

int recv_more(reporter_device* d) {
  // One byte stays free for a terminating zero.
  const uint32_t room = d->_recv_buffer_len - 1 - d->_recv_len;
  // Appends behind what has already arrived. With a buffer of 1000 bytes and 300 received, at most
  // 699 are asked for.
  return socket_proxy_uncomplete_recv(d->_socket, d->_recv_buffer + d->_recv_len, room, recv_callback, d);
}

int grow_buffer(reporter_device* d, uint32_t capacity) {
  // The buffer only grows; one that is large enough stays as it is.
  if (capacity <= d->_recv_buffer_len) return 0;
  char* bigger = nullptr;
  if (int rc = kx_malloc(capacity, &bigger)) return rc;
  if (!bigger) return -1;
  std::memset(bigger, 0, capacity);
  // The old buffer is freed after this copy, so a failed allocation above leaves the received
  // bytes and the device unchanged.
  std::memcpy(bigger, d->_recv_buffer, d->_recv_len);
  kx_free(d->_recv_buffer);
  d->_recv_buffer = bigger;
  d->_recv_buffer_len = capacity;
  return 0;
}

void arm_report_timer(uint32_t ms);

// The answer of the current report was accepted.
void finish_current(reporter_device* d, uint16_t id, uint32_t interval) {
  reporter_cmd* cmd = d->_cur_cmd;
  d->_cur_cmd = nullptr;
  // The answered connection is given up, so once it is closed the next report connects afresh.
  close_socket(d);
  d->_recv_len = 0;
  if (id == REPORTER_CMD_INTERVAL && interval != 0) {
    // A zero interval would tick without pause; it is ignored.
    S().interval = interval;
    arm_report_timer(interval * REPORTER_INTERVAL_STEP_MS);
  }
  // An answered user-action report is announced as delivered and then freed directly; drop_cmd
  // would announce a batch report as lost.
  if (cmd && cmd->_cmd_id == REPORTER_CMD_USER_ACTION) {
    reporter_from_file_callback(cmd);
    reporter_free_cmd(cmd);
  } else {
    drop_cmd(cmd);
  }
  // Goes on with the queue; if it is empty, the call has nothing to start. The test leaves alone a
  // report that became current during the calls above.
  if (!d->_cur_cmd) reporter_execute_cmd(d);
}

// reporter_handle_recv_callback
int recv_callback(int32_t result, uint32_t pending, char*, uint32_t received, void* user_data) {
  auto* d = static_cast<reporter_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  // A cancel has two causes. After the watchdog it counts as a network error and the report may be
  // tried again; otherwise the socket is being closed and the report is dropped.
  if (result == KX_MSG_CANCELLED) {
    if (d->_is_hung) {
      d->_is_hung = false;
      return reporter_handle_network_error(d, KX_MSG_CANCELLED);
    }
    drop_cmd(d->_cur_cmd);
    d->_cur_cmd = nullptr;
    close_socket(d);
    return 0;
  }
  // An error that still brought bytes is not a failure yet: those bytes may complete the answer,
  // so they are parsed first.
  if (result != 0 && received == 0) return reporter_handle_network_error(d, result);
  d->_recv_len += received;
  // The zero fits because each receive asks for no more than the buffer length less one.
  d->_recv_buffer[d->_recv_len] = 0;
  uint32_t head_len = 0;
  uint32_t expected = 0;
  // The capacity is passed without the byte kept for the terminating zero.
  const int state = reporter_check_answer(d->_recv_buffer, d->_recv_len, d->_recv_buffer_len - 1, &head_len, &expected);
  if (state == REPORTER_ANSWER_MORE) {
    if (int rc = recv_more(d)) return reporter_handle_network_error(d, rc);
    return 0;
  }
  if (state == REPORTER_ANSWER_GROW) {
    // The total length is now known. An answer of 5000 bytes needs a buffer of 5001; if the
    // present one is large enough, nothing is reallocated and the missing bytes are simply read.
    if (grow_buffer(d, expected + 1) != 0) return reporter_failure_exit(d);
    const int rc = socket_proxy_recv(d->_socket, d->_recv_buffer + d->_recv_len, expected - d->_recv_len,
                                     recv_callback, d);
    if (rc != 0) return reporter_handle_network_error(d, rc);
    return 0;
  }
  // What remains is a malformed answer, which is treated like a broken connection and may be
  // retried.
  if (state != REPORTER_ANSWER_DONE) return reporter_handle_network_error(d, state);
  // Bytes beyond the announced answer are not read: the server closes.
  uint16_t id = 0;
  uint32_t interval = 0;
  // A complete answer that cannot be decoded or has an unknown id ends the report without a retry.
  if (reporter_handle_recv_resp_cmd(d->_device_type, d->_recv_buffer + head_len, expected - head_len, &id,
                                    &interval) != 0)
    return reporter_failure_exit(d);
  finish_current(d, id, interval);
  return 0;
}

int send_callback(int32_t result, uint32_t pending, char*, uint32_t, void* user_data) {
  auto* d = static_cast<reporter_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  // A cancel by the watchdog passes this test and reaches the error branch below, where the report
  // may be queued again.
  if (result == KX_MSG_CANCELLED && !d->_is_hung) {
    drop_cmd(d->_cur_cmd);
    d->_cur_cmd = nullptr;
    close_socket(d);
    return 0;
  }
  if (result != 0) return reporter_handle_network_error(d, result);
  // The buffer is allocated at the first answer and kept for later reports, including any growth,
  // until the device is shut down.
  if (!d->_recv_buffer) {
    if (kx_malloc(REPORTER_RECV_BUFFER_LEN, &d->_recv_buffer) != 0) return reporter_failure_exit(d);
    d->_recv_buffer_len = REPORTER_RECV_BUFFER_LEN;
  }
  // Clears what the previous answer left before a new one is collected from offset 0.
  std::memset(d->_recv_buffer, 0, d->_recv_buffer_len);
  d->_recv_len = 0;
  if (int rc = recv_more(d)) return reporter_handle_network_error(d, rc);
  return 0;
}

int connect_callback(int32_t result, uint32_t pending, void* user_data) {
  auto* d = static_cast<reporter_device*>(user_data);
  if (module_gone(d, pending)) return 0;
  // Same rule as in send_callback: a plain cancel drops the report, a watchdog cancel goes on as a
  // network error.
  if (result == KX_MSG_CANCELLED && !d->_is_hung) {
    drop_cmd(d->_cur_cmd);
    d->_cur_cmd = nullptr;
    close_socket(d);
    return 0;
  }
  if (result != 0) return reporter_handle_network_error(d, result);
  // A send that cannot start ends the report.
  if (socket_proxy_send(d->_socket, d->_cur_cmd->_packet, d->_cur_cmd->_packet_len, send_callback, d) != 0)
    return reporter_failure_exit(d);
  return 0;
}

int retry_timer_callback(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* d = static_cast<reporter_device*>(info->_user_data);
  // A cancelled timer, or one that fires after the stop, must not start a report.
  if (code == KX_MSG_CANCELLED || !S().up) return 0;
  // Cleared before the next start, because commits and error paths hold the queue back while this
  // flag is set.
  d->_retry_timer_armed = false;
  if (!d->_cur_cmd) reporter_execute_cmd(d);
  return 0;
}

// A report current for more than 50 s is cancelled and counts as a failure.
int watchdog_callback(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code == KX_MSG_CANCELLED || !S().up) return 0;
  const uint64_t now = now_s();
  for (reporter_device& d : S().devices) {
    // Devices already marked are skipped, so a slow cancel is not requested again every second.
    if (!d._cur_cmd || d._is_hung || d._socket < 0) continue;
    // The first test keeps the unsigned difference from wrapping if the clock went back. For a
    // start at 100, second 150 still passes and second 151 is cancelled.
    if (now < d._start_time_s || now - d._start_time_s <= REPORTER_HUNG_S) continue;
    // Set before the cancel, since the callbacks use this flag to tell a stuck report from a
    // normal close.
    d._is_hung = true;
    socket_proxy_cancel(d._socket, KX_DEVICE_TCP);
  }
  return 0;
}

// reporter_handle_timeout
int report_timer_callback(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED || !S().up) return 0;
  if (!S().report_timer_armed || msg_id != S().report_timer_id) return 0;  // an older chain
  S().report_timer_armed = false;
  char id[KX_PEERID_LEN + 1] = {};
  // Without a peer id or a network nothing is reported and the tick count stands still; the timer
  // just looks again later.
  const bool ready = get_peerid(id, sizeof id) == 0 && kx_is_net_ok();
  if (!ready) {
    arm_report_timer(REPORTER_OFFLINE_TICK_MS);
    return 0;
  }
  // True on ticks 0, 10, 20 and so on, so the first tick after the start includes the mobile
  // network report.
  const bool mobile = S().ticks % 10 == 0;
  ++S().ticks;
  if (mobile) reporter_mobile_network();
  reporter_from_file();
  // An answer 4102 may have re-armed the chain meanwhile.
  if (!S().report_timer_armed) arm_report_timer(S().interval * REPORTER_INTERVAL_STEP_MS);
  return 0;
}

void arm_report_timer(uint32_t ms) {
  // Stopping the armed timer first keeps a single chain running; the report timer fires once per
  // start and is armed again from its callback.
  if (S().report_timer_armed) cancel_timer(S().report_timer_id);
  S().report_timer_armed = false;
  if (start_timer(report_timer_callback, 1, ms, 0, nullptr, &S().report_timer_id) == 0) S().report_timer_armed = true;
}

void read_settings() {
  for (int i = 0; i < kSlots; ++i) {
    reporter_endpoint& e = S().endpoints[i];
    // An empty host means the hub is not used, which is what reporter_endpoint_set tests.
    std::memset(e.host, 0, sizeof e.host);
    settings_get_str_item(kKeys[i].host, e.host, int(sizeof e.host));
    int port = int(kKeys[i].default_port);
    settings_get_int_item(kKeys[i].port, &port);
    // A port outside 1 to 65535 falls back to the default of its row; 0 or 70000 for the first hub
    // gives 3076.
    e.port = port > 0 && port <= 65535 ? uint32_t(port) : kKeys[i].default_port;
  }
  int interval = int(REPORTER_DEFAULT_INTERVAL);
  settings_get_int_item("reporter_setting._online_peer_report_interval", &interval);
  S().interval = interval > 0 ? uint32_t(interval) : REPORTER_DEFAULT_INTERVAL;
  int retry = REPORTER_DEFAULT_RETRY_TIMES;
  settings_get_int_item("reporter_setting.cmd_retry_times", &retry);
  // This counts tries, not repeats: 1 means one try and no retry, and smaller settings are raised
  // to it.
  S().retry_times = retry < 1 ? 1 : retry;
}

// Expects `up` to be false already: if the socket has operations pending it is only cancelled
// here, and module_gone closes it from the last callback.
void uninit_device(reporter_device* d) {
  if (d->_retry_timer_armed) cancel_timer(d->_retry_timer_id);
  d->_retry_timer_armed = false;
  close_socket(d);
  drop_cmd(d->_cur_cmd);
  d->_cur_cmd = nullptr;
  free_buffer(d);
  free_queue(d);
}

// A task report: built, then queued on its device.
int queue_task_report(p2sp_task* task, uint16_t cmd_id, int device_type,
                      int (*build)(p2sp_task*, char**, uint32_t*)) {
  if (!task) return -1;
  // Tested before building, so an unused hub costs no packet and the caller gets success.
  if (!S().up || !reporter_endpoint_set(device_type)) return 0;  // not used: nothing is built
  reporter_cmd* cmd = reporter_new_cmd(cmd_id, task);
  if (!cmd) return EV_ERR_NO_MEMORY;
  // A failed build leaves the record with this function; it was never queued, so it is freed
  // without telling the file part.
  if (int rc = build(task, &cmd->_packet, &cmd->_packet_len)) {
    reporter_free_cmd(cmd);
    return rc;
  }
  // From here the record belongs to reporter_commit_cmd, even when that returns an error.
  return reporter_commit_cmd(cmd, device_type);
}

}  // namespace

const reporter_endpoint* reporter_endpoint_of(int device_type) {
  const int i = slot_of(device_type);
  return i < 0 ? nullptr : &S().endpoints[i];
}

bool reporter_endpoint_set(int device_type) {
  const reporter_endpoint* e = reporter_endpoint_of(device_type);
  return e && e->host[0] != 0;
}

// Gives a zeroed record, or null when memory is short. Each one counts as live until
// reporter_free_cmd, which also frees its packet.
reporter_cmd* reporter_new_cmd(uint16_t cmd_id, p2sp_task* task) {
  auto* cmd = new (std::nothrow) reporter_cmd{};
  if (!cmd) return nullptr;
  cmd->_cmd_id = cmd_id;
  cmd->_task = task;
  ++S().live_cmds;
  return cmd;
}

void reporter_free_cmd(reporter_cmd* cmd) {
  if (!cmd) return;
  kx_free(cmd->_packet);
  delete cmd;
  --S().live_cmds;
}

// Returns the value before the increment in one atomic step, so concurrent callers get different
// numbers.
uint32_t reporter_get_seq() { return S().seq.fetch_add(1); }

int init_reporter_module() {
  read_settings();
  for (int i = 0; i < kSlots; ++i) {
    reporter_device& d = S().devices[i];
    // Overwrites the device without freeing anything, so an earlier run must have gone through
    // uninit_reporter_module first.
    d = reporter_device{};
    d._device_type = kDeviceTypes[i];
    d._socket = -1;
    list_init(&d._cmd_list);
  }
  S().ticks = 0;
  S().report_timer_armed = false;
  reporter_file_reset_state();
  // Set before the timers start, because their callbacks return at once while it is false.
  S().up = true;
  arm_report_timer(REPORTER_FIRST_TICK_MS);
  // Unlike the report timer, which is started for one shot, this one repeats every 1000 ms.
  if (start_timer(watchdog_callback, -1, 1000, 0, nullptr, &S().watchdog_id) == 0) S().watchdog_armed = true;
  return 0;
}

int uninit_reporter_module() {
  if (!S().up) return 0;
  // Cleared before the devices are taken down, so that callbacks caused by the cancels only close
  // their socket and a report committed meanwhile is dropped. A second call returns above.
  S().up = false;
  uninit_device(device_of(REPORTER_EMB_HUB));
  if (S().report_timer_armed) cancel_timer(S().report_timer_id);
  S().report_timer_armed = false;
  if (S().watchdog_armed) cancel_timer(S().watchdog_id);
  S().watchdog_armed = false;
  uninit_device(device_of(REPORTER_STAT_HUB));
  uninit_device(device_of(REPORTER_SHUB));
  reporter_file_reset_state();
  return 0;
}

int force_close_report_module_res() {
  // Forgets the descriptors without calling the socket proxy; later close_socket calls then find
  // nothing to close.
  for (reporter_device& d : S().devices) d._socket = -1;
  return 0;
}

int reporter_set_version(const char* text, uint32_t length, int32_t number) {
  if (!text) return -1;
  char os[64] = {};
  if (int rc = kx_get_os(os, sizeof os)) return rc;
  // "<number>_<text>@<os>", at most 63 characters.
  std::string client = std::to_string(number) + "_" + std::string(text, strnlen(text, length)) + "@" + os;
  // Cuts at the end, so the system name is shortened first: 70 characters lose their last 7.
  if (client.size() > 63) client.resize(63);
  return set_ev_version(client.c_str());
}

// Takes ownership of the record on every path, so the caller must not touch it afterwards,
// whatever is returned.
int reporter_commit_cmd(reporter_cmd* cmd, int device_type) {
  reporter_device* d = device_of(device_type);
  if (!d) {
    drop_cmd(cmd);
    return REPORTER_ERR_DEVICE;
  }
  if (!S().up || !reporter_endpoint_set(device_type)) {
    // Not used: nothing is sent, nothing looked up.
    drop_cmd(cmd);
    return 0;
  }
  if (int rc = list_push(&d->_cmd_list, cmd)) {
    drop_cmd(cmd);
    return rc;
  }
  // The queue is bounded by giving up the oldest waiting report in favour of the new one; the
  // current report is not in the list and is not affected.
  if (list_size(&d->_cmd_list) > REPORTER_MAX_QUEUED) {
    void* oldest = nullptr;
    if (list_pop(&d->_cmd_list, &oldest) == 0) drop_cmd(static_cast<reporter_cmd*>(oldest));
  }
  // Starts at once only when the device is idle. During a retry wait the report stays queued until
  // the timer fires.
  if (!d->_cur_cmd && list_size(&d->_cmd_list) == 1 && !d->_retry_timer_armed) reporter_execute_cmd(d);
  return 0;
}

int reporter_execute_cmd(reporter_device* d) {
  if (!d) return REPORTER_ERR_DEVICE;
  // One report at a time: the running one starts its successor when it ends.
  if (d->_cur_cmd) return 0;
  if (list_size(&d->_cmd_list) == 0) {
    close_socket(d);
    return 0;
  }
  void* head = nullptr;
  list_pop(&d->_cmd_list, &head);
  d->_cur_cmd = static_cast<reporter_cmd*>(head);
  d->_is_hung = false;
  // The watchdog measures from here, so connecting, sending and receiving share one time limit.
  d->_start_time_s = now_s();
  const reporter_endpoint* e = reporter_endpoint_of(d->_device_type);
  if (!e) return reporter_failure_exit(d);
  int rc = 0;
  // With no socket the packet goes out from connect_callback; a socket still open is used for
  // sending directly.
  if (d->_socket < 0) {
    rc = socket_proxy_create(&d->_socket, 1);
    if (rc == 0) rc = socket_proxy_connect_by_domain(d->_socket, e->host, uint16_t(e->port), connect_callback, d);
  } else {
    rc = socket_proxy_send(d->_socket, d->_cur_cmd->_packet, d->_cur_cmd->_packet_len, send_callback, d);
  }
  // A start that is refused at once counts as a failed try, just like an error reported by a
  // callback.
  if (rc != 0) return reporter_handle_network_error(d, rc);
  return 0;
}

int reporter_handle_network_error(reporter_device* d, int32_t code) {
  close_socket(d);
  d->_recv_len = 0;
  d->_is_hung = false;
  reporter_cmd* cmd = d->_cur_cmd;
  if (cmd) {
    d->_cur_cmd = nullptr;
    // With a setting of 3, the first and second failures queue the report again and the third
    // drops it. It goes to the tail, so reports already waiting get their turn before it.
    if (++cmd->_retry_times < uint32_t(S().retry_times) && list_push(&d->_cmd_list, cmd) == 0) {
      // One timer serves the whole device, so a second failure during the wait does not start
      // another.
      if (!d->_retry_timer_armed &&
          start_timer(retry_timer_callback, 1, REPORTER_RETRY_MS, uint32_t(d->_device_type), d,
                      &d->_retry_timer_id) == 0)
        d->_retry_timer_armed = true;
      return code;
    }
    drop_cmd(cmd);
  }
  // Reached when there was no report or it was dropped for good; the next one starts without delay
  // unless a retry wait is running.
  if (list_size(&d->_cmd_list) > 0 && !d->_retry_timer_armed) reporter_execute_cmd(d);
  return code;
}

// Ends the current report without a retry, for failures such as lack of memory or an unusable
// answer, and moves on. The 0 tells the calling callback that the failure has been dealt with.
int reporter_failure_exit(reporter_device* d) {
  close_socket(d);
  d->_recv_len = 0;
  reporter_cmd* cmd = d->_cur_cmd;
  d->_cur_cmd = nullptr;
  drop_cmd(cmd);
  if (list_size(&d->_cmd_list) > 0 && !d->_retry_timer_armed) reporter_execute_cmd(d);
  return 0;
}

int reporter_check_answer(const char* buffer, uint32_t received, uint32_t capacity, uint32_t* head_len,
                          uint32_t* expected) {
  if (!buffer || received > capacity) return REPORTER_ERR_HTTP;
  const char* end = nullptr;
  // Adding 4 to the index, instead of subtracting it from the length, keeps the unsigned test
  // right when fewer than 4 bytes have arrived.
  for (uint32_t i = 0; i + 4 <= received; ++i) {
    if (std::memcmp(buffer + i, "\r\n\r\n", 4) == 0) {
      end = buffer + i;
      break;
    }
  }
  // If the buffer is full and the end of the HTTP head has not come, more reading cannot help, so
  // it is an error.
  if (!end) return received < capacity ? REPORTER_ANSWER_MORE : REPORTER_ERR_HTTP;
  const uint32_t head = uint32_t(end - buffer) + 4;
  static const char kStatus[] = "HTTP/1.1 200 ";
  const uint32_t status_len = sizeof kStatus - 1;
  bool ok = false;
  // The status text is looked for anywhere in the head, not just at its start; any other status or
  // HTTP version is refused.
  for (uint32_t i = 0; i + status_len <= head - 4 && !ok; ++i) ok = std::memcmp(buffer + i, kStatus, status_len) == 0;
  if (!ok) return REPORTER_ERR_HTTP;
  // The length field lies in the packet header, so the whole header must be there before it is
  // read.
  if (received - head < HUB_CMD_HEADER_LEN) return received < capacity ? REPORTER_ANSWER_MORE : REPORTER_ERR_HTTP;
  const auto* f = reinterpret_cast<const uint8_t*>(buffer + head + 8);
  // A little-endian count of the bytes after the packet header, at offset 8: 10 02 00 00 in hex
  // gives 528.
  const uint32_t rest = uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
  // Summed in 64 bits, so a huge announced length cannot wrap round and pass the limit below.
  const uint64_t total = uint64_t(head) + HUB_CMD_HEADER_LEN + rest;
  if (total > REPORTER_MAX_ANSWER) return REPORTER_ERR_HTTP;
  *head_len = head;
  *expected = uint32_t(total);
  // The outputs are set for both results: the caller needs the total to read the rest as well as
  // to cut out the packet.
  return received >= total ? REPORTER_ANSWER_DONE : REPORTER_ANSWER_GROW;
}

int reporter_handle_recv_resp_cmd(int device_type, char* packet, uint32_t len, uint16_t* id, uint32_t* interval) {
  *id = 0;
  *interval = 0;
  uint32_t id_end = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(packet);
  // Reads a little-endian word without a bounds check; callers compare the length first.
  auto u32_at = [&](uint32_t at) {
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
  };
  if (device_type == REPORTER_EMB_HUB) {
    if (len < 16) return REPORTER_ERR_ANSWER_ID;
    const uint32_t wide = u32_at(12);
    // Refused instead of cut to 16 bits: 0x107D6 would otherwise pass as 0x7D6, which is 2006.
    if (wide > 0xFFFF) return REPORTER_ERR_ANSWER_ID;
    *id = uint16_t(wide);
    id_end = 16;
  } else if (device_type == REPORTER_SHUB || device_type == REPORTER_STAT_HUB) {
    // These two hubs answer encrypted. The packet is decrypted in place and `len` becomes the
    // plain length, so the checks below use that; the id is then the 16 bits at offset 18.
    if (aes_decrypt(packet, &len) != 0 || len < 20) return REPORTER_ERR_ANSWER_ID;
    *id = uint16_t(p[18] | p[19] << 8);
    id_end = 20;
  } else {
    return REPORTER_ERR_DEVICE;
  }
  switch (*id) {
    case 2006:
    case 3010:
    case 3012:
    case 2102:
    case 2104:
    case 2106:
    case 2108:
    case 2110:
    case 3102:
    case 5102:
    case 5104:
    case 5106:
    case 5108:
    case 9102:
    case 9104:
      return 0;  // their fields are read and dropped
    case REPORTER_CMD_INTERVAL:
      // The interval is the sixth word after the id. For an id ending at 16 it lies at 36 to 39,
      // so at least 40 bytes are needed.
      if (len < id_end + 24) return REPORTER_ERR_ANSWER_ID;
      *interval = u32_at(id_end + 20);
      return 0;
    default:
      return REPORTER_ERR_ANSWER_ID;
  }
}

int reporter_dw_stat(p2sp_task* task) {
  return queue_task_report(task, REPORTER_CMD_DW_STAT, REPORTER_STAT_HUB, reporter_build_report_dw_stat_cmd);
}

int reporter_dw_fail(p2sp_task* task) {
  return queue_task_report(task, REPORTER_CMD_DW_FAIL, REPORTER_STAT_HUB, reporter_build_report_dw_fail_cmd);
}

int reporter_insertsres(p2sp_task* task) {
  if (!task) return -1;
  // Small files and files of the second type are not inserted.
  if (dm_get_file_size(&task->_data_manager) <= 10239 || dm_get_file_type(&task->_data_manager) == 2) return 0;
  // The smallest file reported is therefore 10240 bytes.
  return queue_task_report(task, REPORTER_CMD_INSERTSRES, REPORTER_SHUB, reporter_build_report_insertsres_cmd);
}

int emb_reporter_common_task_download_stat(p2sp_task* task) {
  return queue_task_report(task, REPORTER_CMD_COMMON_DW_STAT, REPORTER_EMB_HUB,
                           emb_reporter_build_common_task_download_stat_cmd);
}

int emb_reporter_common_task_download_fail(p2sp_task* task) {
  return queue_task_report(task, REPORTER_CMD_COMMON_DW_FAIL, REPORTER_EMB_HUB,
                           emb_reporter_build_common_task_download_fail_cmd);
}

int emb_reporter_common_stop_task(p2sp_task* task, const uint32_t* vod_stat) {
  if (!task) return -1;
  if (task->_task_type != 0) return REPORTER_ERR_NOT_P2SP;
  // Signed 64-bit values keep an update time before the start time negative instead of wrapping. A
  // start at 100 with an update at 102 sends nothing; 103 is reported.
  if (int64_t(task->_last_update_time) - int64_t(task->_start_time) <= 2) return 0;
  if (!S().up || !reporter_endpoint_set(REPORTER_EMB_HUB)) return 0;
  // The report does not refer to the task: it may be freed before it goes.
  reporter_cmd* cmd = reporter_new_cmd(REPORTER_CMD_COMMON_STOP_TASK, nullptr);
  if (!cmd) return EV_ERR_NO_MEMORY;
  // The builder gets the task directly, since the record holds none; everything needed must be in
  // the packet when this returns.
  if (int rc = emb_reporter_build_common_stop_task_cmd(task, vod_stat, &cmd->_packet, &cmd->_packet_len)) {
    reporter_free_cmd(cmd);
    return rc;
  }
  return reporter_commit_cmd(cmd, REPORTER_EMB_HUB);
}

reporter_device* reporter_get_device(int device_type) { return device_of(device_type); }
uint32_t reporter_live_cmd_count() { return S().live_cmds; }
uint32_t reporter_get_interval() { return S().interval; }
uint32_t reporter_tick_count() { return S().ticks; }
