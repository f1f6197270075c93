/*
 * Brings resources found by the hub queries into a task and gives the other engine modules a
 * narrow set of calls on it. A found server or peer arrives with an opaque requester, which leads
 * to the task and its connect manager; an origin server is also recorded in the data manager. The
 * remaining calls copy speeds and pipe counts into the task, mark it failed, or pass a request to
 * its dispatcher or data manager.
 */
#include "engine/download_task/download_task.h"

#include <cstring>
#include <string>

#include "engine/p2sp_download/p2sp_task.h"
#include "engine/res_query/res_query.h"
#include "runtime/common/clock.h"

int init_download_task_module() {
  return res_query_register_add_resource_handler(dt_add_server_resource, dt_add_peer_resource);
}

int uninit_download_task_module() { return 0; }

int dt_add_server_resource(void* requester, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                           int32_t origin, uint8_t res_type) {
  auto* r = static_cast<res_query_requester*>(requester);
  if (!r || !r->_task) return PT_ERR_BAD_STATE;
  p2sp_task* t = r->_task;
  // A task with a LAN URL ignores found servers and still reports success, so the query module
  // sees no error.
  if (t->_lan_url) return 0;
  if (origin != 1) {
    return cm_add_server_resource(&t->_connect_manager, r->_file_index, url, url_len, ref, ref_len, res_type);
  }
  if (t->_task_type != 0) return PT_ERR_BAD_STATE;
  // The data manager takes C strings while the URL comes with a length, so both texts are copied
  // to gain a terminating NUL. A null referrer becomes an empty one.
  const std::string u(url, url_len);
  const std::string rf = ref ? std::string(ref, ref_len) : std::string();
  dm_set_origin_url_info(&t->_data_manager, u.c_str(), rf.c_str());
  resource* res = nullptr;
  int rc = cm_add_origin_server_resource(&t->_connect_manager, r->_file_index, url, url_len, ref, ref_len, &res);
  if (rc == 0 && res) rc = dm_set_origin_resource(&t->_data_manager, res);
  // The one code 0x0FFFFFFF leaves here as -1; other results pass unchanged.
  return rc == 0x0FFFFFFF ? -1 : rc;
}

int dt_add_peer_resource(void* requester, const char* peer_id, const uint8_t* gcid, uint64_t file_size,
                         uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                         uint8_t source_kind) {
  auto* r = static_cast<res_query_requester*>(requester);
  if (!r || !r->_task) return -1;
  p2sp_task* t = r->_task;
  uint8_t shub_gcid[CID_SIZE];
  // Without a gcid the peer is taken to hold the task's own file, so hash and size both come from
  // the data manager. That needs a task of type 0 whose hub hash is known; otherwise the peer is
  // refused.
  if (!gcid) {
    if (t->_task_type != 0 || dm_get_shub_gcid(&t->_data_manager, shub_gcid) != 1) return -1;
    gcid = shub_gcid;
    file_size = dm_get_file_size(&t->_data_manager);
  }
  return cm_add_active_peer_resource(&t->_connect_manager, r->_file_index, peer_id, gcid, file_size, capability, ip,
                                     tcp_port, udp_port, level, source_kind);
}

int dt_update_task_info(p2sp_task* t) {
  connect_manager* cm = &t->_connect_manager;
  t->_speed = cm_get_current_task_speed(cm);
  t->_server_speed = cm_get_current_task_server_speed(cm);
  t->_peer_speed = cm_get_current_task_peer_speed(cm);
  // CDN pipes count as working server pipes here.
  t->_working_server_pipes = cm_get_working_server_pipe_num(cm) + cm_get_working_cdn_pipe_num(cm);
  t->_connecting_server_pipes = cm_get_connecting_server_pipe_num(cm);
  t->_working_peer_pipes = cm_get_working_peer_pipe_num(cm);
  t->_connecting_peer_pipes = cm_get_connecting_peer_pipe_num(cm);
  // Outside the running state the time stays at the last update made while the task ran.
  if (t->_state == P2SP_TASK_RUNNING) {
    uint32_t now = 0;
    if (kx_time(&now) == 0) t->_last_update_time = now;
  }
  if (t->_state == P2SP_TASK_SUCCESS || t->_state == P2SP_TASK_FAILED) {
    t->_report_one[0] = t->_report_one[1] = 1;
    std::memset(t->_report_zero, 0, sizeof t->_report_zero);
  }
  return 0;
}

int dt_dispatch_at_pipe(p2sp_task* t, data_pipe* pipe) { return ds_dispatch_at_pipe(&t->_dispatcher, pipe); }
int dt_start_dispatcher_immediate(p2sp_task* t) { return ds_start_dispatcher_immediate(&t->_dispatcher); }
// A null task, or one of another type than 0, answers 0 without a look at the data manager.
int dt_is_no_disk_task(p2sp_task* t) {
  return t && t->_task_type == 0 ? dm_vod_is_no_disk_mode(&t->_data_manager) : 0;
}
int dt_is_vod_check_data_task(p2sp_task* t) {
  return t && t->_task_type == 0 ? dm_vod_is_check_data_mode(&t->_data_manager) : 0;
}
int dt_failure_exit(p2sp_task* t, uint32_t code) {
  t->_state = P2SP_TASK_FAILED;
  t->_failure_code = code;
  return 0;
}
int dt_get_res_query_report_para(p2sp_task* t, res_query_report_para* out) {
  *out = t->_query_para;
  return 0;
}
