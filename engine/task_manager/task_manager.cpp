#include "engine/task_manager/task_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_manager/data_manager.h"
#include "engine/data_manager/file_info.h"
#include "engine/dispatcher/dispatcher.h"
#include "engine/download_task/download_task.h"
#include "engine/ftp_data_pipe/ftp_data_pipe.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/http_data_pipe/mini_http.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/tcp/tcp_device.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_file.h"
#include "engine/res_query/res_query.h"
#include "engine/socket_proxy/cmd_proxy.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/socket_proxy/speed_limit.h"
#include "engine/task_manager/engine_state.h"
#include "engine/vod_data_manager/vod_data_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/bytebuffer.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/common/sharebrd.h"

namespace {
std::atomic<ev_globals*> g_engine{nullptr};  // the one pointer to the running state
}  // namespace

ev_globals& ev_g() {
  ev_globals* g = g_engine.load(std::memory_order_acquire);
  if (g) return *g;
  auto* made = new ev_globals();
  if (g_engine.compare_exchange_strong(g, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *g;
}

void ev_globals_make() { ev_g(); }

void ev_globals_drop() { delete g_engine.exchange(nullptr, std::memory_order_acq_rel); }

void ev_process_reset_for_test() {
  tm_use_peer_ports(-1, -1);
  reporter_file_reset_for_test();
  g_vdm_buffer_size = VDM_DEFAULT_BUFFER_UNITS;
}

// One call's completion: the handler marks it done under the lock, after
// which only the caller touches the block.
struct call_completion {
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;
};

namespace {

// Process-wide, across engine starts: callers on any thread reach the bridge
// before a start, during a run and after a stop.
std::mutex g_bridge;  // one posted call at a time
std::atomic<bool> g_bridge_up{false};
// Tests only: the peer ports of every later start (-1: the settings' ones).
int g_peer_ports[2] = {-1, -1};

ev_task_manager_state& S() { return ev_g().task_manager; }

int as_code(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

int finish(posted_call_block* b, int rc) {
  b->_result = rc;
  tm_signal_block(b);
  return rc;
}

posted_call_block* blk(void* p) { return static_cast<posted_call_block*>(p); }

int post_and_wait(tm_handler handler, posted_call_block* block) {
  if (!is_asyn_frame_running()) {
    const int err = get_critical_error();
    return err ? as_code(err) : -1;
  }
  call_completion done;
  block->_event = &done;
  block->_result = 0;
  const int rc = post_message_from_other_thread(handler, block);
  if (rc != 0) {
    block->_event = nullptr;
    return as_code(rc);
  }
  std::unique_lock<std::mutex> hold(done.lock);
  done.cond.wait(hold, [&] { return done.done; });
  block->_event = nullptr;
  return block->_result;
}

// Module steps of the start-up, in order; each undone in reverse.
struct module_step {
  const char* name;
  int (*start)();
  int (*stop)();
  // Its stop runs the frame until its connections have closed: it goes
  // first, while every other module still lives, so that nothing the frame
  // delivers then can reach a module already stopped.
  bool stops_first = false;
};

int start_bytebuffer() { return bytebuffer_init(nullptr) == nullptr ? 0 : 0; }
int nothing() { return 0; }
int start_data_manager() {
  int rc = init_data_manager_module();
  if (rc == 0) rc = dm_fill_engine_upcall_hooks();
  return rc;
}
int stop_data_manager() {
  set_engine_upcall_hooks(nullptr);
  return uninit_data_manager_module();
}
int start_p2sp() {
  int rc = init_p2sp_task_module();
  if (rc == 0) rc = init_download_task_module();
  return rc;
}
int stop_p2sp() {
  uninit_download_task_module();
  return uninit_p2sp_task_module();
}
// Peer pipes find a task by GCID through the engine's hooks; the HTTP
// client's close counts its request out, so that the pipes paused while it
// was open run again once the last one closes.
int start_p2p_pipe() {
  engine_upcall_hooks hooks = get_engine_upcall_hooks();
  hooks.tm_is_task_exist = tm_is_task_exist;
  hooks.tm_get_task_connect_manager = tm_get_task_connect_manager;
  hooks.tm_resume_global_pipes_after_close_mini_http = tm_resume_global_pipes_after_close_mini_http;
  set_engine_upcall_hooks(&hooks);
  return init_p2p_module();
}
// The transfer layer binds its listening TCP port and its UDP port
// ("ptl_setting.tcp_port", "ptl_setting.udp_port"). Its start stops at the
// first failure, e.g. a port in use, and returns that code; the steps it had
// taken are undone here, as the engine's undo covers only earlier steps.
int start_ptl() {
  if (g_peer_ports[0] >= 0) settings_set_int_item(PTL_TCP_PORT_SETTING, g_peer_ports[0]);
  if (g_peer_ports[1] >= 0) settings_set_int_item(PTL_UDP_PORT_SETTING, g_peer_ports[1]);
  const int rc = init_ptl_modular();
  if (rc != 0) uninit_ptl_modular();
  return rc;
}
// Peer connections closed with their tasks, and those the stop closes, end
// when their cancelled operations come back; their pipes are freed then. A
// stop waits (bounded) for that while the frame still delivers.
constexpr uint32_t kPeerCloseMs = 3000;
bool peer_connections_closed(void*) { return tcp_device_count() == 0; }
int stop_ptl() {
  const int rc = uninit_ptl_modular();
  run_asyn_frame_until(peer_connections_closed, nullptr, kPeerCloseMs);
  return rc;
}
int start_socket_proxy() {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_socket_proxy_speed_limit();
  return rc;
}
int stop_socket_proxy() {
  uninit_socket_proxy_speed_limit();
  return uninit_socket_proxy_module();
}

// Steps whose modules are not part of this build yet stay empty.
const module_step kSteps[] = {
    {"bytebuffer", start_bytebuffer, nothing},
    {"settings", settings_initialize, settings_uninitialize},
    {"range", init_range_module, uninit_range_module},
    {"dispatcher", init_dispatcher_module, uninit_dispatcher_module},
    {"connect_manager", init_connect_manager_module, uninit_connect_manager_module},
    {"data_manager", start_data_manager, stop_data_manager},
    {"file_manager", nothing, nothing},  // started with the data manager
    {"socket_proxy", start_socket_proxy, stop_socket_proxy},
    {"p2p_pipe", start_p2p_pipe, uninit_p2p_module},
    {"res_query", init_res_query_module, uninit_res_query_module},
    {"ptl", start_ptl, stop_ptl, true},
    {"http_pipe", init_http_pipe_module, uninit_http_pipe_module},
    {"ftp_pipe", init_ftp_pipe_module, uninit_ftp_pipe_module},
    {"reporter", init_reporter_module, uninit_reporter_module},
    {"p2sp_task", start_p2sp, stop_p2sp},
    {"mini_http", init_mini_http, uninit_mini_http},
    {"vod_data_manager", init_vod_data_manager_module, uninit_vod_data_manager_module},
    {"cmd_proxy", init_cmd_proxy_module, uninit_cmd_proxy_module},
};
constexpr int kStepCount = int(sizeof kSteps / sizeof kSteps[0]);

void stop_steps(int below) {
  for (int i = below - 1; i >= 0; --i) {
    if (kSteps[i].stops_first) kSteps[i].stop();
  }
  for (int i = below - 1; i >= 0; --i) {
    if (!kSteps[i].stops_first) kSteps[i].stop();
  }
}

void copy_text(char* to, const char* from, size_t size) {
  size_t n = 0;
  while (n + 1 < size && from[n]) ++n;
  std::memcpy(to, from, n);
  to[n] = 0;
}

int init_task_manager(const ev_proxy_info* proxy) {
  if (!S().fail_step.empty() && S().fail_step == "task_manager") return S().fail_code;
  auto* tm = new (std::nothrow) task_manager();
  if (!tm) return EV_ERR_NO_MEMORY;
  tm->_task_limit = 5;
  int limit = 0;
  if (settings_get_int_item("system.max_tasks", &limit) == 0 && limit > 0) {
    tm->_task_limit = limit > TM_MAX_TASKS ? TM_MAX_TASKS : limit;
  }
  if (proxy) {
    char text[129];
    settings_set_int_item("proxy.type", proxy->type);
    copy_text(text, proxy->host, sizeof proxy->host + 1);
    settings_set_str_item("proxy.host", text);
    settings_set_int_item("proxy.port", proxy->port);
    copy_text(text, proxy->user, sizeof proxy->user + 1);
    settings_set_str_item("proxy.user", text);
    copy_text(text, proxy->password, sizeof proxy->password + 1);
    settings_set_str_item("proxy.password", text);
    std::memset(text, 0, sizeof text);
  }
  list_init(&tm->_task_list);
  std::memset(S().table, 0, sizeof S().table);
  init_default_rw_sharebrd(S().table);
  S().tm = tm;
  return 0;
}

int uninit_task_manager() {
  if (!S().tm) return -1;
  if (S().tm->_task_count != 0) return TM_TASK_NOT_STOPPED;
  if (S().tm->_info_timer) cancel_timer(S().tm->_info_timer);
  uninit_default_rw_sharebrd();
  list_clear(&S().tm->_task_list);
  delete S().tm;
  S().tm = nullptr;
  return 0;
}

p2sp_task* task_at(t_list_node* n) { return static_cast<p2sp_task*>(n->_data); }

int info_tick(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code != 0 && code != -1) return 0;  // cancelled
  return tm_handle_update_info_timeout(msg_id);
}

void arm_timer() {
  if (S().tm->_info_timer) return;
  uint32_t id = 0;
  if (start_timer(info_tick, -1, 1000, 0, nullptr, &id) == 0) S().tm->_info_timer = id;
}

void fill_slot(ev_task_info* s, p2sp_task* t) {
  s->task_id = t->_task_id;
  s->speed = t->_speed;
  s->server_speed = t->_server_speed;
  s->peer_speed = t->_peer_speed;
  s->upload_speed = t->_upload_speed;
  s->percent = t->_percent;
  s->working_server_pipes = t->_working_server_pipes;
  s->connecting_server_pipes = t->_connecting_server_pipes;
  s->working_peer_pipes = t->_working_peer_pipes;
  s->connecting_peer_pipes = t->_connecting_peer_pipes;
  s->file_size = t->_file_size;
  s->state = t->_state;
  s->failure_code = t->_failure_code;
  s->start_time = t->_start_time;
  s->last_update = t->_last_update_time;
  s->file_creation = t->_file_create_result;
  s->downloaded_size = t->_downloaded_size;
  s->written_size = t->_written_size;
}

bool running(p2sp_task* t) { return t->_state == P2SP_TASK_RUNNING || t->_state == P2SP_TASK_VOD_COMPLETE; }

typedef int (*pt_creator)(posted_call_block*, p2sp_task**);

int tag_task(p2sp_task* t) {
  task_manager* tm = S().tm;
  tm->_operation = nullptr;
  if (int rc = list_push(&tm->_task_list, t)) return rc;
  ++tm->_id_counter;
  if (tm->_id_counter == 0) tm->_id_counter = 1;
  ++tm->_task_count;
  t->_task_id = tm->_id_counter;
  return 0;
}

int create_with(void* p, pt_creator creator) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  if (S().tm->_task_count >= S().tm->_task_limit) return finish(b, TM_TASK_LIMIT);
  if (S().tm->_operation) return finish(b, TM_IN_PROGRESS);
  S().tm->_operation = b;
  p2sp_task* t = nullptr;
  const int rc = creator(b, &t);
  if (rc == 0) {
    if (int tag = tag_task(t)) {
      // Not in the list: release it like a failed creation.
      pt_delete_task(t);
      S().tm->_operation = b;
      b->_result = as_code(tag);
      return tag;
    }
    *b->_out_task_id = t->_task_id;
    return finish(b, 0);
  }
  if (!t) {
    S().tm->_operation = nullptr;
    return finish(b, as_code(rc));
  }
  // The file is being closed; the close completes this call.
  b->_result = as_code(rc);
  return rc;
}

int find(uint32_t id, p2sp_task** t) { return tm_get_task_by_id(id, t); }

}  // namespace

// --- bridge ------------------------------------------------------------------

int tm_post_function(tm_handler handler, posted_call_block* block) {
  std::lock_guard<std::mutex> hold(g_bridge);
  return post_and_wait(handler, block);
}

int tm_post_function_urgent(tm_handler handler, posted_call_block* block) { return post_and_wait(handler, block); }

int tm_post_function_unblock(tm_handler handler, posted_call_block* block) {
  if (!is_asyn_frame_running()) {
    const int err = get_critical_error();
    return err ? as_code(err) : -1;
  }
  // The values travel inside the message: a later call cannot change them.
  auto* copy = new (std::nothrow) posted_call_block(*block);
  if (!copy) return EV_ERR_NO_MEMORY;
  copy->_event = nullptr;
  const int rc = post_message_from_other_thread(handler, copy);
  if (rc != 0) {
    delete copy;
    return as_code(rc);
  }
  block->_result = 0;
  return 0;
}

void tm_signal_block(posted_call_block* block) {
  call_completion* done = block->_event;
  if (!done) return;
  std::lock_guard<std::mutex> hold(done->lock);
  done->done = true;
  done->cond.notify_all();
}

// --- start and stop ------------------------------------------------------------

int tm_init(void* proxy) {
  if (S().tm) return TM_STARTED_ALREADY;
  S().open_requests.store(0);
  g_bridge_up.store(true);
  int i = 0;
  int rc = 0;
  for (; i < kStepCount; ++i) {
    rc = (!S().fail_step.empty() && S().fail_step == kSteps[i].name) ? S().fail_code : kSteps[i].start();
    if (rc != 0) break;
  }
  if (rc == 0) rc = init_task_manager(static_cast<const ev_proxy_info*>(proxy));
  if (rc != 0) {
    stop_steps(i);
    // The frame ends with this failure and closes the sockets whose close
    // was still under way (the listening and UDP sockets of the transfer
    // layer): forget them, so that a later start binds afresh.
    tm_force_close_resource();
    g_bridge_up.store(false);
    return as_code(rc);
  }
  if (S().last_task_id) {
    S().tm->_id_counter = *S().last_task_id;
    S().last_task_id.reset();
  }
  return 0;
}

namespace {

constexpr uint32_t kUninitCloseMs = 10000;

bool no_operation(void*) { return !S().tm->_operation; }
bool tasks_closed(void*) { return S().uninit_closes == 0; }
bool pipes_closed(void*) { return http_pipe_count() == 0 && ftp_pipe_count() == 0; }

// Tasks left at shut-down are stopped and deleted, and their files closed,
// before any module goes: modules left half alive would meet the next start.
void close_tasks_left() {
  task_manager* tm = S().tm;
  S().uninit_closes = 0;
  // A create or delete still waiting for its close finishes first: every
  // close after it is one of these deletes.
  run_asyn_frame_until(no_operation, nullptr, kUninitCloseMs);
  if (tm->_operation) return;
  while (tm->_task_count > 0 && list_size(&tm->_task_list) > 0) {
    t_list_node* node = list_begin(&tm->_task_list);
    p2sp_task* t = task_at(node);
    list_erase(&tm->_task_list, node);
    --tm->_task_count;
    if (t->_task_type != 0) continue;
    if (t->_state != P2SP_TASK_CREATED && t->_state != P2SP_TASK_STOPPED) pt_stop_task(t);
    if (pt_delete_task(t) == PT_DELETE_PENDING) ++S().uninit_closes;
  }
  run_asyn_frame_until(tasks_closed, nullptr, kUninitCloseMs);
}

// HTTP and FTP pipes still closing, those of tasks deleted just before the
// stop too, wait for their cancelled receives, which write into the pipes'
// buffers: they finish while their modules live (bounded). Past the bound
// the socket thread stops, so that nothing writes into what the modules
// then free.
void settle_pipe_closes() {
  run_asyn_frame_until(pipes_closed, nullptr, kPeerCloseMs);
  if (!pipes_closed(nullptr)) stop_socket_operations();
}

}  // namespace

int tm_uninit(void*) {
  int rc = uninit_task_manager();
  if (rc == TM_TASK_NOT_STOPPED) {
    close_tasks_left();
    // Still not closed: nothing is torn down under a file in use.
    if (S().uninit_closes != 0 || uninit_task_manager() != 0) return rc;
  } else if (rc != 0) {
    return rc;
  }
  settle_pipe_closes();
  // Proxy credentials live in memory only and not beyond the engine's run.
  settings_set_str_item("proxy.user", "");
  settings_set_str_item("proxy.password", "");
  stop_steps(kStepCount);
  g_bridge_up.store(false);
  return rc;
}

int tm_force_close_resource() {
  force_close_res_query_module_res();
  force_close_report_module_res();
  force_close_ptl_modular_res();
  force_close_http_server_module_res();
  return 0;
}

// --- handlers --------------------------------------------------------------------

int tm_create_new_task_by_url(void* b) { return create_with(b, pt_create_new_task_by_url); }
int tm_create_continue_task_by_url(void* b) { return create_with(b, pt_create_continue_task_by_url); }
int tm_create_new_task_by_vcid(void* b) { return create_with(b, pt_create_new_task_by_vcid); }
int tm_create_continue_task_by_vcid(void* b) { return create_with(b, pt_create_continue_task_by_vcid); }
int tm_create_task_by_vcid_file_size_gcid(void* b) { return create_with(b, pt_create_task_by_vcid_file_size_gcid); }

namespace {
int vod_mode(void* p, int (*set)(data_manager*)) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  p2sp_task* t = nullptr;
  if (int rc = find(b->_task_id, &t)) return finish(b, rc);
  if (t->_state != P2SP_TASK_CREATED) return finish(b, TM_TASK_STARTED);
  if (t->_task_type != 0) return finish(b, TM_NOT_ALLOWED);
  if (t->_kind == P2SP_CONTINUE_BY_URL || (t->_kind == P2SP_CONTINUE_BY_CID && !t->_vod_style)) {
    return finish(b, TM_NOT_ALLOWED);
  }
  return finish(b, set(&t->_data_manager));
}
}  // namespace

int tm_set_task_no_disk(void* b) { return vod_mode(b, dm_vod_set_no_disk_mode); }
int tm_set_task_check_data(void* b) { return vod_mode(b, dm_vod_set_check_data_mode); }

int tm_set_task_write_mode(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  p2sp_task* t = nullptr;
  if (int rc = find(b->_task_id, &t)) return finish(b, rc);
  if (t->_task_type != 0) return finish(b, TM_NOT_ALLOWED);
  return finish(b, file_info_set_write_mode(&t->_data_manager._file, uint32_t(b->_mode)));
}

int tm_start_task(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  p2sp_task* t = nullptr;
  if (int rc = find(b->_task_id, &t)) return finish(b, rc);
  if (t->_state != P2SP_TASK_CREATED) return finish(b, TM_TASK_STARTED);
  if (t->_task_type != 0) return finish(b, TM_NOT_P2SP);
  const int rc = pt_start_task(t);
  if (rc == 0) {
    tm_update_task_info();
    arm_timer();
  }
  return finish(b, as_code(rc));
}

int tm_stop_task(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  p2sp_task* t = nullptr;
  if (int rc = find(b->_task_id, &t)) return finish(b, rc);
  // Streaming ends first, also on a task never started: a read waiting on it
  // would hold the bridge.
  vdm_vod_stop_task(t);
  if (t->_state == P2SP_TASK_CREATED || t->_state == P2SP_TASK_STOPPED) return finish(b, TM_TASK_NOT_STARTED);
  if (running(t)) tm_update_task_info();
  if (t->_task_type != 0) return finish(b, TM_NOT_P2SP);
  return finish(b, as_code(pt_stop_task(t)));
}

int tm_delete_task(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  task_manager* tm = S().tm;
  if (tm->_task_count == 0) return finish(b, TM_NO_TASKS);
  t_list_node* node = list_begin(&tm->_task_list);
  for (; node != list_end(&tm->_task_list); node = node->_nxt_node) {
    if (task_at(node)->_task_id == b->_task_id) break;
  }
  if (node == list_end(&tm->_task_list) || b->_task_id == 0) return finish(b, TM_NO_SUCH_TASK);
  p2sp_task* t = task_at(node);
  if (t->_state != P2SP_TASK_CREATED && t->_state != P2SP_TASK_STOPPED) return finish(b, TM_TASK_NOT_STOPPED);
  if (tm->_operation) return finish(b, TM_IN_PROGRESS);
  tm->_operation = b;
  const uint32_t id = t->_task_id;
  vdm_vod_stop_task(t);  // a task read but never started still has a play window
  int rc = TM_NOT_P2SP;
  if (t->_task_type == 0) rc = pt_delete_task(t);
  // The slot goes now, or at the next tick when a reader holds the table.
  ev_task_info* table = nullptr;
  if (begin_write_data(reinterpret_cast<void**>(&table)) == 0) {
    for (ev_task_info& s : S().table) {
      if (s.task_id == id) std::memset(&s, 0, sizeof s);
    }
    end_write_data();
  } else {
    tm->_table_dirty = 1;
  }
  list_erase(&tm->_task_list, node);
  --tm->_task_count;
  if (tm->_task_count == 0 && !tm->_table_dirty && tm->_info_timer) {
    cancel_timer(tm->_info_timer);
    tm->_info_timer = 0;
  }
  if (rc == PT_DELETE_PENDING) {
    b->_result = 0;
    return 0;
  }
  tm->_operation = nullptr;
  return finish(b, rc);
}

int tm_get_all_task_id(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  std::memset(b->_ids, 0, size_t(*b->_count) * sizeof(uint32_t));
  if (S().tm->_task_count == 0) return finish(b, TM_NO_TASKS);
  const uint32_t count = uint32_t(S().tm->_task_count);
  if (*b->_count < count) {
    *b->_count = count;
    return finish(b, TM_BUFFER_SMALL);
  }
  *b->_count = count;
  uint32_t i = 0;
  for (t_list_node* n = list_begin(&S().tm->_task_list); n != list_end(&S().tm->_task_list); n = n->_nxt_node) {
    b->_ids[i++] = task_at(n)->_task_id;
  }
  return finish(b, 0);
}

namespace {
int started_task(posted_call_block* b, p2sp_task** t) {
  if (int rc = find(b->_task_id, t)) return rc;
  if ((*t)->_task_type != 0) return TM_NOT_ALLOWED;
  if ((*t)->_state == P2SP_TASK_CREATED) return TM_TASK_NOT_STARTED;
  return 0;
}
}  // namespace

int tm_get_task_file_name(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  p2sp_task* t = nullptr;
  if (int rc = started_task(b, &t)) return finish(b, rc);
  return finish(b, pt_get_task_file_name(t, b->_buffer, b->_length));
}

int tm_get_task_vcid(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  p2sp_task* t = nullptr;
  if (int rc = started_task(b, &t)) return finish(b, rc);
  return finish(b, pt_get_task_vcid(t, b->_vcid));
}

int tm_set_task_num(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  S().tm->_task_limit = TM_MAX_TASKS;
  return finish(b, settings_set_int_item("system.max_tasks", TM_MAX_TASKS));
}

int tm_set_task_connection_limit(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  return finish(b, cm_set_task_max_pipe(b->_number));
}

int tm_logout(void* p) { return finish(blk(p), S().tm ? 0 : -1); }

int tm_http_clear(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  return finish(b, S().http.http_clear());
}

namespace {
int http_start(void* p, bool post) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  cm_pause_global_pipes();
  const int rc =
      post ? S().http.http_post(b->_request, b->_request_id) : S().http.http_get(b->_request, b->_request_id);
  if (rc == 0) {
    S().open_requests.fetch_add(1);
  } else if (S().open_requests.load() == 0) {
    cm_resume_global_pipes();
  }
  return finish(b, rc);
}
}  // namespace

int tm_http_get(void* b) { return http_start(b, false); }
int tm_http_post(void* b) { return http_start(b, true); }

int tm_http_close(void* p) {
  posted_call_block* b = blk(p);
  if (!S().tm) return finish(b, -1);
  return finish(b, S().http.http_close(b->_task_id));
}

int tm_set_speed_limit(void* p) {
  posted_call_block* b = blk(p);  // a copy of the caller's block; ours to free
  int rc = S().tm ? 0 : -1;
  int on = 1;
  if (S().tm && (settings_get_bool_item("system.enable_limit_speed", &on) != 0 || on)) {
    sl_set_speed_limit(b->_download_limit, b->_upload_limit);
    settings_set_int_item("system.download_limit_speed", b->_download_limit);
    settings_set_int_item("system.upload_limit_speed", b->_upload_limit);
  }
  delete b;
  return rc;
}

// --- the table -------------------------------------------------------------------

int tm_get_task_info(uint32_t task_id, ev_task_info* info) {
  if (!g_bridge_up.load()) return -1;
  void* data = nullptr;
  begin_read_data_block(&data);
  int rc = TM_NO_SUCH_TASK;
  if (data) {
    const auto* table = static_cast<const ev_task_info*>(data);
    for (uint32_t i = 0; i < TM_TABLE_SLOTS; ++i) {
      if (table[i].task_id == task_id && task_id != 0) {
        std::memcpy(info, &table[i], sizeof *info);
        rc = 0;
        break;
      }
    }
  } else {
    rc = -1;
  }
  end_read_data();
  return rc;
}

int tm_update_task_info() {
  if (!S().tm) return -1;
  if (S().tm->_task_count == 0 && !S().tm->_table_dirty) return 0;
  void* data = nullptr;
  if (begin_write_data(&data) != 0) {
    S().tm->_table_dirty = 1;
    return 0;
  }
  std::memset(S().table, 0, sizeof S().table);
  uint32_t i = 0;
  for (t_list_node* n = list_begin(&S().tm->_task_list); n != list_end(&S().tm->_task_list); n = n->_nxt_node, ++i) {
    p2sp_task* t = task_at(n);
    if (t->_task_type == 0 && running(t)) pt_update_task_info(t);
    if (i < TM_TABLE_SLOTS) fill_slot(&S().table[i], t);
  }
  end_write_data();
  S().tm->_table_dirty = 0;
  return 0;
}

int tm_handle_update_info_timeout(uint32_t msg_id) {
  if (!S().tm) return -1;
  if (get_critical_error() != 0) return 0;
  if (msg_id == S().tm->_info_timer) {
    tm_update_task_info();
    cm_do_global_connect_dispatch();
    for (t_list_node* n = list_begin(&S().tm->_task_list); n != list_end(&S().tm->_task_list); n = n->_nxt_node) {
      p2sp_task* t = task_at(n);
      if (t->_task_type == 0 && running(t)) dm_handle_extra_things(&t->_data_manager);
    }
    if (S().tm->_task_count == 0 && !S().tm->_table_dirty) {
      cancel_timer(S().tm->_info_timer);
      S().tm->_info_timer = 0;
    }
  }
  res_query_update_hub();
  return 0;
}

// --- engine-internal ---------------------------------------------------------------

task_manager* tm_get_task_manager() { return S().tm; }

int tm_get_task_by_id(uint32_t task_id, p2sp_task** task) {
  if (!S().tm || S().tm->_task_count == 0) return TM_NO_TASKS;
  for (t_list_node* n = list_begin(&S().tm->_task_list); n != list_end(&S().tm->_task_list); n = n->_nxt_node) {
    if (task_at(n)->_task_id == task_id && task_id != 0) {
      *task = task_at(n);
      return 0;
    }
  }
  return TM_NO_SUCH_TASK;
}

namespace {
template <class Pred>
p2sp_task* find_p2sp(Pred pred) {
  if (!S().tm) return nullptr;
  for (t_list_node* n = list_begin(&S().tm->_task_list); n != list_end(&S().tm->_task_list); n = n->_nxt_node) {
    p2sp_task* t = task_at(n);
    if (t->_task_type == 0 && pred(t)) return t;
  }
  return nullptr;
}
}  // namespace

int tm_is_task_exist(const uint8_t* gcid) {
  return find_p2sp([&](p2sp_task* t) { return pt_is_task_exist_by_gcid(t, gcid) == 1; }) ? 1 : 0;
}

connect_manager* tm_get_task_connect_manager(const uint8_t* gcid, int32_t* file_index) {
  p2sp_task* t = find_p2sp([&](p2sp_task* x) { return pt_is_task_exist_by_gcid(x, gcid) == 1; });
  if (!t) return nullptr;
  if (file_index) *file_index = -1;
  return &t->_connect_manager;
}

int tm_is_task_exist_by_url(const char* url) {
  return find_p2sp([&](p2sp_task* t) { return pt_is_task_exist_by_url(t, url) == 1; }) ? 1 : 0;
}

int tm_is_task_exist_by_cid(const uint8_t* cid) {
  return find_p2sp([&](p2sp_task* t) { return pt_is_task_exist_by_cid(t, cid) == 1; }) ? 1 : 0;
}

int tm_pause_download_except_task(p2sp_task* task, int flag) {
  if (!S().tm) return -1;
  // Engine-thread state: done whether or not a reader holds the table.
  for (t_list_node* n = list_begin(&S().tm->_task_list); n != list_end(&S().tm->_task_list); n = n->_nxt_node) {
    p2sp_task* t = task_at(n);
    if (t == task || t->_task_type != 0 || !running(t)) continue;
    connect_manager* cm = &t->_connect_manager;
    if (flag == 1) {
      if (!cm_is_pause_pipes(cm)) {
        cm_pause_pipes(cm);
        ds_stop_dispatcher(&t->_dispatcher);
      }
    } else if (cm_is_pause_pipes(cm)) {
      pt_set_cdn_mode(t, 1);
      cm_resume_pipes(cm);
      ds_start_dispatcher(&t->_dispatcher);
    }
  }
  return 0;
}

int tm_signal_sevent_handle() {
  if (S().tm && !S().tm->_operation && S().uninit_closes > 0) --S().uninit_closes;
  if (!S().tm || !S().tm->_operation) return 0;
  posted_call_block* b = S().tm->_operation;
  S().tm->_operation = nullptr;
  tm_signal_block(b);
  return 0;
}

int tm_resume_global_pipes_after_close_mini_http() {
  // A request whose start failed was never counted: the count stays at 0.
  if (S().open_requests.load() <= 0) return 0;
  if (S().open_requests.fetch_sub(1) == 1) cm_resume_global_pipes();
  return 0;
}

tm_http_calls tm_engine_http_calls() { return tm_http_calls{kx_http_get, kx_http_post, kx_http_close, kx_http_clear}; }
int32_t tm_open_request_count() { return S().open_requests.load(); }
void tm_use_peer_ports(int tcp_port, int udp_port) {
  g_peer_ports[0] = tcp_port;
  g_peer_ports[1] = udp_port;
}
