/*
 * Runs one download task's sources and connections: it takes in servers, peers and CDN sources,
 * opens pipes on them within limits, and retires those that fail. A source enters an idle list,
 * moves to a using list with its first pipe, and after failures goes to a retry or discard list.
 * cm_create_pipes drives a round: CDN pipes first, then the status update, then new pipes.
 * Protocol differences stay behind a table of functions per kind. Pipe and resource counters here
 * must agree with the lists, and the cross-task dispatch is told of ordinary pipes as they come
 * and go.
 */
#include "engine/connect_manager/connect_manager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "engine/connect_manager/cm_internal.h"
#include "engine/connect_manager/connect_manager_setting.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/connect_manager/global_connect_dispatch.h"
#include "engine/connect_manager/pipe_score.h"
#include "engine/ftp_data_pipe/ftp_data_pipe.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/http_data_pipe/http_resource.h"
#include "engine/p2p_data_pipe/p2p_data_pipe.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/url.h"
#include "runtime/common/utility.h"
#include "runtime/interface/network.h"

namespace {

// list_result turns this one failure value of the list and map calls into -1, the engine's general
// failure; other results pass through unchanged.
constexpr int kRuntimeFailure = 0x0FFFFFFF;
constexpr uint32_t kMinExtraPipeSpeed = 1024;
// Tested with a strict greater-than, so an HTTP CDN source with 3 pipes still gets a fourth and
// one with 4 gets no more.
constexpr uint32_t kCdnMaxPipesBeforeMore = 3;
// Given to CDN peers of source kinds 2 and 7 in place of the announced value. Bit 0 is clear in
// 0x1a, so count_peer books such a peer as not being behind NAT.
constexpr uint8_t kCdnPeerCapability = 0x1a;

int list_result(int rc) { return rc == kRuntimeFailure ? -1 : rc; }

// --- the per-kind table ---------------------------------------------------------------

http_resource* http_of(resource* res) { return reinterpret_cast<http_resource*>(res); }

// The new resource is handed out through its _base member and http_of later casts that pointer
// back, which works only while _base sits at the very start of http_resource. The FTP row relies
// on the same layout.
int http_row_resource_create(const char* url, uint32_t url_len, const char* referer, uint32_t referer_len,
                             uint32_t origin, resource** out) {
  http_resource* res = nullptr;
  const int rc = http_resource_create(url, url_len, referer, referer_len, origin, &res);
  if (rc != 0) return rc;
  *out = &res->_base;
  return 0;
}
int http_row_resource_destroy(resource* res) {
  http_resource* h = http_of(res);
  return http_resource_destroy(&h);
}
uint32_t http_row_support_range(const resource* res) {
  return http_resource_is_support_range(reinterpret_cast<const http_resource*>(res));
}
int http_row_file_name(resource* res, char* buffer, uint32_t size) {
  return http_resource_get_file_name(http_of(res), buffer, size, 0);
}
const char* http_row_host(resource* res) { return http_resource_get_url_object(http_of(res))->host; }
int http_row_pipe_create(resource* res, pipe_interface* pi, data_manager* owner, data_pipe** out) {
  const int rc = http_pipe_create(pi, http_of(res), out);
  // The owner is set only after a successful create, since *out need not point to a pipe
  // otherwise.
  if (rc == 0) (*out)->_owner_data = owner;
  return rc;
}
// The cancel argument is dropped for HTTP and FTP; the peer row receives it, because
// p2p_pipe_change_ranges stands in the table directly.
int http_row_change_ranges(data_pipe* pipe, const kx_range* range, int) { return http_pipe_change_ranges(pipe, range); }
int ftp_row_change_ranges(data_pipe* pipe, const kx_range* range, int) { return ftp_pipe_change_ranges(pipe, range); }

ftp_resource* ftp_of(resource* res) { return reinterpret_cast<ftp_resource*>(res); }

// FTP takes no referrer.
int ftp_row_resource_create(const char* url, uint32_t url_len, const char*, uint32_t, uint32_t origin, resource** out) {
  ftp_resource* res = nullptr;
  const int rc = ftp_resource_create(url, url_len, origin, &res);
  if (rc != 0) return rc;
  *out = &res->_base;
  return 0;
}
int ftp_row_resource_destroy(resource* res) {
  ftp_resource* f = ftp_of(res);
  return ftp_resource_destroy(&f);
}
uint32_t ftp_row_support_range(const resource* res) {
  return ftp_resource_is_support_range(reinterpret_cast<const ftp_resource*>(res));
}
int ftp_row_file_name(resource* res, char* buffer, uint32_t size) {
  return ftp_resource_get_file_name(ftp_of(res), buffer, size, 0);
}
const char* ftp_row_host(resource* res) { return ftp_of(res)->_url.host; }
int ftp_row_pipe_create(resource* res, pipe_interface* pi, data_manager* owner, data_pipe** out) {
  const int rc = ftp_pipe_create(pi, ftp_of(res), out);
  if (rc == 0) (*out)->_owner_data = owner;
  return rc;
}

// The id in cm_peer_info is a fixed-size field without a terminator, so it is copied into a zeroed
// array one byte longer before being passed on as a string.
int peer_row_resource_create(const cm_peer_info* info, resource** out) {
  char id[sizeof info->peer_id + 1] = {};
  std::memcpy(id, info->peer_id, sizeof info->peer_id);
  return p2p_resource_create(out, id, info->content_id, info->file_size, info->capability, info->ip, info->tcp_port,
                             info->udp_port, info->level, info->source_kind);
}
int peer_row_resource_destroy(resource* res) { return p2p_resource_destroy(&res); }
int peer_row_resource_info(const resource* res, cm_peer_info* out) {
  // The type test has to come before the cast: CDN lists mix servers and peers, and callers pass
  // any resource and rely on -1 for those that are not peers.
  if (!res || res->_type != RESOURCE_TYPE_PEER) return -1;
  const auto* p = reinterpret_cast<const p2p_resource*>(res);
  std::memcpy(out->peer_id, p->_peerid, sizeof out->peer_id);
  std::memcpy(out->content_id, p->_gcid, sizeof out->content_id);
  out->file_size = p->_file_size;
  out->capability = p->_capability;
  out->ip = p->_ip;
  out->tcp_port = uint16_t(p->_tcp_port);
  out->udp_port = uint16_t(p->_udp_port);
  out->level = p->_level;
  out->source_kind = p->_from;
  return 0;
}
int peer_row_pipe_create(resource* res, pipe_interface*, data_manager* owner, data_pipe** out) {
  return p2p_pipe_create(owner, res, out, nullptr);
}

// The rows are indexed by CM_KIND_HTTP, CM_KIND_FTP and CM_KIND_PEER, and the initialisers are
// positional, so both the row order and the column order must follow their declarations. A null
// entry means that the kind lacks the operation; callers test for it before calling.
const cm_pipe_kind kDefaultRows[CM_KIND_COUNT] = {
    {http_row_resource_create, nullptr, http_row_resource_destroy, nullptr, http_row_support_range,
     http_row_file_name, http_row_host, http_row_pipe_create, http_pipe_open, http_pipe_close, http_pipe_get_speed,
     http_row_change_ranges, nullptr, nullptr},
    {ftp_row_resource_create, nullptr, ftp_row_resource_destroy, nullptr, ftp_row_support_range, ftp_row_file_name,
     ftp_row_host, ftp_row_pipe_create, ftp_pipe_open, ftp_pipe_close, ftp_pipe_get_speed, ftp_row_change_ranges,
     nullptr, nullptr},
    {nullptr, peer_row_resource_create, peer_row_resource_destroy, peer_row_resource_info, nullptr, nullptr, nullptr,
     peer_row_pipe_create, p2p_pipe_open, p2p_pipe_close, p2p_pipe_get_speed, p2p_pipe_change_ranges,
     p2p_is_ever_unchoke, ptl_get_connect_type},
};
// The live table is engine-wide state shared by all tasks, not a member of the manager. Callers
// look rows up anew, so a row replaced by cm_set_pipe_kind takes effect at the next call.
cm_pipe_kind* rows() { return ev_g().connect_manager.rows; }

// --- small helpers ----------------------------------------------------------------------

uint32_t now_ms() { return kx_clock_ms32(); }

bool is_peer(const resource* res) { return res->_type == RESOURCE_TYPE_PEER; }

bool list_has(tagLIST* list, void* element) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (n->_data == element) return true;
  }
  return false;
}

// Removal comes first and its failure ends the call, so a resource that is not in `from` is never
// entered in `to`.
int move_res(tagLIST* from, tagLIST* to, resource* res) {
  if (cm_list_remove(from, res) != 0) return -1;
  return list_result(list_push(to, res));
}

// Copies the element pointers so that loops can remove nodes, or move elements to other lists,
// while walking. The copy is not updated: an element destroyed during the loop remains in it as a
// stale pointer.
std::vector<void*> items(tagLIST* list) {
  std::vector<void*> out;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) out.push_back(n->_data);
  return out;
}

// A snapshot of the direct sub managers; deeper levels are reached by callers that recurse.
std::vector<connect_manager*> subs(connect_manager* m) {
  std::vector<connect_manager*> out;
  for (t_set_node* n = map_begin(&m->_sub_connect_manager_map); n != map_end(&m->_sub_connect_manager_map);
       n = successor(&m->_sub_connect_manager_map._set, n)) {
    out.push_back(static_cast<connect_manager*>(static_cast<kx_pair*>(n->_data)->_value));
  }
  return out;
}

// The hash itself is stored in the pointer-sized key, so there is no key memory to allocate or
// free. The pointer must never be followed; cm_value_compare orders keys by their numeric value.
void* key_of(uint32_t hash) { return reinterpret_cast<void*>(uintptr_t(hash)); }

bool map_has(kx_map* map, uint32_t hash) {
  t_set_node* node = nullptr;
  map_find_iterator(map, key_of(hash), &node);
  return node != map_end(map);
}

// An existing entry is kept and reported as success. Code that enters a live resource therefore
// checks map_has first, or the map would go on naming the older one.
int map_put(kx_map* map, uint32_t hash, void* value) {
  if (map_has(map, hash)) return 0;
  kx_pair pair{key_of(hash), value};
  return list_result(map_insert_node(map, &pair));
}

// The hash under which a live resource is entered, found by its value.
bool map_take_value(kx_map* map, void* value, uint32_t* hash) {
  // A linear walk, because a resource does not carry its hash. When the value is not found, as for
  // a passive peer that was never entered, the result is false and *hash is left alone.
  for (t_set_node* n = map_begin(map); n != map_end(map); n = successor(&map->_set, n)) {
    auto* pair = static_cast<kx_pair*>(n->_data);
    if (pair->_value == value) {
      *hash = uint32_t(reinterpret_cast<uintptr_t>(pair->_key));
      map_erase_iterator(map, n);
      return true;
    }
  }
  return false;
}

// The scheme (characters before the first ':') in lower case.
std::string lower_scheme(const char* text, uint32_t len) {
  std::string s = text ? std::string(text, len) : std::string();
  for (char& c : s) {
    if (c == ':') break;
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The 32-bit result is the whole identity of a URL in the maps; the text is not compared
// afterwards.
uint32_t url_hash(const std::string& url) {
  uint32_t hash = 0;
  kx_get_url_hash_value(url.data(), int(url.size()), &hash);
  return hash;
}

const cm_pipe_kind* server_row_for_url_type(int type) {
  if (type == KX_URL_HTTP || type == KX_URL_HTTPS) return &rows()[CM_KIND_HTTP];
  if (type == KX_URL_FTP) return &rows()[CM_KIND_FTP];
  return nullptr;
}

// Types other than HTTP, HTTPS and FTP pass here because they have no switch;
// server_row_for_url_type gives them no row, which is what stops them.
bool protocol_enabled(int type) {
  if (type == KX_URL_HTTP || type == KX_URL_HTTPS) return cm_is_enable_http_download() != 0;
  if (type == KX_URL_FTP) return cm_is_enable_ftp_download() != 0;
  return true;
}

// The output is cleared before the row is asked, so fields the row does not fill are zero. False
// means not a peer, or a peer kind that gives no information.
bool peer_info_of(const resource* res, cm_peer_info* info) {
  const cm_pipe_kind& row = rows()[CM_KIND_PEER];
  *info = cm_peer_info{};
  return row.peer_resource_info && row.peer_resource_info(res, info) == 0;
}

// Peer data can be checked only when the task holds the hub's block ids.
bool peers_verifiable(connect_manager* m) { return hook_dm_bcid_is_valid(m->_owner_data) != 0; }

// The row turns the capability into a connection type: 0 is refused, the listed odd values each
// depend on one setting, and other values are allowed. Without a connect_type function, passing
// the first test is enough.
bool peer_usable(connect_manager* m, uint8_t capability) {
  if (!cm_is_enable_peer_download() || m->_origin_only) return false;
  const cm_pipe_kind& row = rows()[CM_KIND_PEER];
  if (!row.connect_type) return true;
  switch (row.connect_type(capability)) {
    case 0: return false;
    case 1: return cm_is_enable_p2p_same_nat() != 0;
    case 3: return cm_is_enable_p2p_tcp() != 0;
    case 5: return cm_is_enable_p2p_udt() != 0;
    case 7: return cm_is_enable_punch_hole() != 0;
    case 9: return cm_is_enable_p2p_udp_broker() != 0;
    case 11: return cm_is_enable_p2p_tcp_broker() != 0;
    default: return true;
  }
}

// The comparison is strict: with a minimum of 20, a task holding 20 resources may still add one,
// and at 21 it is refused. While the global side wants more resources, the limit is not applied.
bool resource_limit_applies(connect_manager* m) { return !gcm_is_need_more_res() && m->_res_num > cm_min_res_num(); }

// The two counters of a peer's NAT case and source kind; `worked` picks the second of each pair.
void count_peer(connect_manager* m, uint8_t capability, uint8_t source_kind, bool worked) {
  // The NAT case combines our side with bit 0 of the capability. Bit 2 marks the same NAT and is a
  // further count, not an alternative: with us behind NAT, capability 5 raises both the both-NAT
  // and the same-NAT counter.
  cm_report_para& r = m->_report_para;
  const bool we = kx_is_in_nat(kx_get_local_ip()) != 0;
  const bool they = (capability & 1) != 0;
  const bool same = (capability & 4) != 0;
  auto bump = [worked](uint32_t& added, uint32_t& w) { ++(worked ? w : added); };
  if (we && !they) bump(r._peer_we_nat_added, r._peer_we_nat_worked);
  if (we && they) {
    bump(r._peer_both_nat_added, r._peer_both_nat_worked);
    if (same) bump(r._peer_same_nat_added, r._peer_same_nat_worked);
  }
  if (!we && !they) bump(r._peer_no_nat_added, r._peer_no_nat_worked);
  if (!we && they) bump(r._peer_they_nat_added, r._peer_they_nat_worked);
  switch (source_kind) {
    case 0: bump(r._peer_kind0_added, r._peer_kind0_worked); break;
    case 1: bump(r._peer_kind1_added, r._peer_kind1_worked); break;
    case 2: bump(r._peer_kind2_added, r._peer_kind2_worked); break;
    case 3: bump(r._peer_kind3_added, r._peer_kind3_worked); break;
    default: break;
  }
}

// State 1, counted the first time a pipe on it works.
void mark_worked(connect_manager* m, resource* res) {
  // Both conditions keep the figure to one count per resource: after the first success the state
  // is no longer NEW, and a resource with failures on record is not counted here, though its state
  // still changes below.
  if (res->_state == RESOURCE_STATE_NEW && res->_retry_count == 0) {
    if (is_peer(res)) {
      cm_peer_info info;
      if (peer_info_of(res, &info)) count_peer(m, info.capability, info.source_kind, true);
    } else {
      ++m->_report_para._server_res_worked;
    }
  }
  // A failed resource keeps its state, because handle_failed_pipes needs to see it in order to
  // close the remaining pipes and discard the resource.
  if (res->_state != RESOURCE_STATE_FAILED) res->_state = RESOURCE_STATE_WORKED;
}

void destroy_resource_by_kind(resource* res) {
  const cm_pipe_kind* row = cm_kind_of_resource(res);
  if (row && row->resource_destroy) row->resource_destroy(res);
}

void close_pipe_by_kind(data_pipe* pipe) {
  const cm_pipe_kind* row = cm_kind_of_pipe(pipe);
  if (row && row->pipe_close) row->pipe_close(pipe);
}

// Makes and opens one pipe on the resource; the pipe counts are the caller's.
int make_pipe(connect_manager* m, resource* res, data_pipe** out) {
  const cm_pipe_kind* row = cm_kind_of_resource(res);
  // pipe_open is checked here as well, before anything is created, because the callers later call
  // it through the table without a test.
  if (!row || !row->pipe_create || !row->pipe_open) return -1;
  data_pipe* pipe = nullptr;
  const int rc = row->pipe_create(res, &m->_pipe_interface, m->_owner_data, &pipe);
  if (rc != 0 || !pipe) return rc ? rc : -1;
  // Interface and owner are set here for each kind of pipe, so a replaced table row need not do
  // it; the pipe works through the task's own interface from here on.
  dp_set_pipe_interface(pipe, &m->_pipe_interface);
  pipe->_owner_data = m->_owner_data;
  *out = pipe;
  return 0;
}

// --- CDN ----------------------------------------------------------------------------------

void close_cdn_pipe(connect_manager* m, data_pipe* pipe, bool failed) {
  resource* res = pipe->_resource;
  if (failed) {
    ++m->_report_para._cdn_pipe_failures;
    ++res->_retry_count;
  }
  if (pipe->_max_speed > res->_max_speed) res->_max_speed = pipe->_max_speed;
  close_pipe_by_kind(pipe);
  if (res->_pipe_count) --res->_pipe_count;
}

// CDN pipes raise the resource's pipe count but neither _pipe_num nor the global registration, so
// they do not use up the task's pipe allowance. Closing them must go through close_cdn_pipe for
// the same reason.
int open_cdn_pipe(connect_manager* m, resource* res) {
  data_pipe* pipe = nullptr;
  int rc = make_pipe(m, res, &pipe);
  if (rc != 0) {
    ++m->_report_para._cdn_pipe_failures;
    return rc;
  }
  ++res->_pipe_count;
  rc = cm_kind_of_pipe(pipe)->pipe_open(pipe);
  if (rc != 0) {
    // Closed as not failed because the next line counts the failure itself; the resource's retry
    // count stays as it was.
    close_cdn_pipe(m, pipe, false);
    ++m->_report_para._cdn_pipe_failures;
    return rc;
  }
  return list_result(list_push(&m->_cdn_pipe_list, pipe));
}

bool cdn_pipe_is_idle(data_pipe* pipe, uint32_t now) {
  if (pipe->_state != PIPE_STATE_WORKING || pipe->_speed != 0) return false;
  // The no-activity marker is not a time and has to be ruled out before the subtraction. The
  // unsigned difference below stays right when the 32-bit millisecond clock wraps round.
  if (pipe->_last_activity_time == PIPE_NO_ACTIVITY) return false;
  return now - pipe->_last_activity_time > cm_pipe_speed_test_time();
}

// Refreshes the speed of working pipes and zeroes the others, so a stale figure from a stalled
// pipe is not summed. The peak kept in _max_cdn_speed matters beyond statistics: once nonzero, it
// stops cm_update_idle_status from counting idle ticks.
uint32_t cdn_speed(connect_manager* m) {
  uint32_t sum = 0;
  for (void* p : items(&m->_cdn_pipe_list)) {
    auto* pipe = static_cast<data_pipe*>(p);
    if (pipe->_state == PIPE_STATE_WORKING) {
      cm_update_data_pipe_speed(pipe);
    } else {
      pipe->_speed = 0;
    }
    sum += pipe->_speed;
  }
  if (sum > m->_max_cdn_speed) m->_max_cdn_speed = sum;
  return sum;
}

void update_max_cdn_count(connect_manager* m) {
  const uint32_t n = list_size(&m->_cdn_res_list);
  if (n > m->_report_para._max_cdn_res_num) m->_report_para._max_cdn_res_num = n;
}

// --- status update ------------------------------------------------------------------------

void update_retry_figures(resource* res, connect_manager* m) {
  const uint32_t interval = cm_pipe_retry_interval_time();
  if (res->_error_code == CM_ERR_SERVER_BUSY) {
    ++res->_retry_count;
    res->_retry_wait = res->_retry_count * interval;
    res->_max_retry_times = 3 * cm_max_res_retry_times();
  } else if (res->_error_code == CM_ERR_PEER_RETRY_FOREVER) {
    // The count is not raised and the limit is the largest value, so this resource does not reach
    // the discard list by running out of retries.
    res->_retry_wait = interval;
    res->_max_retry_times = 0xFFFFFFFFu;
  } else {
    ++res->_retry_count;
    res->_retry_wait += interval;
    res->_max_retry_times = cm_max_res_retry_times();
  }
  // This must follow the branches above, since it replaces the limit they chose with the origin's
  // own.
  if (res == m->_origin_res) res->_max_retry_times = cm_max_orgin_res_retry_times();
  res->_last_failure_time = now_ms();
}

// Closes failed pipes and settles where their resources go. `connecting` tells which list the
// pipes came from, because a pipe in the connecting list is also counted in the resource's
// _connecting_pipe_count.
int handle_failed_pipes(connect_manager* m, tagLIST* pipes, bool connecting, bool server) {
  tagLIST* using_list = server ? &m->_using_server_res_list : &m->_using_peer_res_list;
  tagLIST* retry_list = server ? &m->_retry_server_res_list : &m->_retry_peer_res_list;
  tagLIST* discard_list = server ? &m->_discard_server_res_list : &m->_discard_peer_res_list;
  for (void* p : items(pipes)) {
    auto* pipe = static_cast<data_pipe*>(p);
    resource* res = pipe->_resource;
    // A failed resource takes down all its pipes, including those that are still working.
    if (pipe->_state != PIPE_STATE_FAILED && res->_state != RESOURCE_STATE_FAILED) continue;
    // Unlinking and the connecting count come before the destroy call, which may free the pipe and
    // does not touch either of them.
    cm_list_remove(pipes, pipe);
    if (connecting && res->_connecting_pipe_count) --res->_connecting_pipe_count;
    cm_destroy_single_pipe(m, pipe);
    if (res->_state == RESOURCE_STATE_FAILED) {
      // The resource changes lists only when its last pipe is gone. No retry figures are updated
      // for it, since a failed resource goes to the discard list without a retry.
      if (res->_pipe_count == 0) move_res(using_list, discard_list, res);
      continue;
    }
    if (res->_pipe_count == 0) {
      // The count is tested before this failure is added. With a limit of 3 and a count of 2, an
      // ordinary failure still leads to the retry list and the count becomes 3; the next failure
      // leads to the discard list.
      if (res->_retry_count < res->_max_retry_times) {
        cm_calc_res_retry_score(retry_list, res);
        cm_move_res_to_order_list(using_list, retry_list, res);
      } else {
        move_res(using_list, discard_list, res);
      }
    }
    // Runs even when other pipes of the resource live on, so their next failure meets the raised
    // count and wait.
    update_retry_figures(res, m);
  }
  return 0;
}

// Matches the lists to the pipe states in both directions. It relies on handle_failed_pipes having
// run just before: a pipe that has left the connecting state can then be taken as working.
void move_state_changes(connect_manager* m, tagLIST* connecting, tagLIST* working, bool server) {
  for (void* p : items(connecting)) {
    auto* pipe = static_cast<data_pipe*>(p);
    if (pipe->_state == PIPE_STATE_CONNECTING) continue;
    cm_list_remove(connecting, pipe);
    list_push(working, pipe);
    resource* res = pipe->_resource;
    if (res->_connecting_pipe_count) --res->_connecting_pipe_count;
    mark_worked(m, res);
    // A server that takes connections but sends no data (a header, then
    // silence) would have its failures forgotten at every connection and be
    // tried for ever: its count clears once data flows (update_kind).
    if (!server) {
      res->_retry_count = 0;
      res->_retry_wait = 0;
    }
    gcm_register_working_pipe(m, pipe);
  }
  // A pipe that went back to connecting returns to the connecting list and is counted again, so it
  // weighs on the connecting limits. Pipes moved by the first loop are not in that state and stay
  // put.
  for (void* p : items(working)) {
    auto* pipe = static_cast<data_pipe*>(p);
    if (pipe->_state != PIPE_STATE_CONNECTING) continue;
    cm_list_remove(working, pipe);
    list_push(connecting, pipe);
    ++pipe->_resource->_connecting_pipe_count;
  }
}

// Compares the present speed with the best one seen. With a ratio of 2 and a best of 1000, a sum
// of 400 adds a tick, as 800 is below 1000, while a sum of 500 sets the ticks back to 0. After
// enough slow rounds in a row, earlier rejections are dropped.
void forget(connect_manager* m, bool server, uint32_t sum) {
  uint32_t& best = server ? m->_max_server_speed : m->_max_peer_speed;
  uint32_t& ticks = server ? m->_server_forget_ticks : m->_peer_forget_ticks;
  if (sum > best) best = sum;
  // The product is formed in 64 bits so that a high speed times the ratio cannot wrap and look
  // slow.
  if (uint64_t(cm_clear_hash_map_speed_ratio()) * sum < best) {
    ++ticks;
  } else {
    ticks = 0;
  }
  if (ticks <= cm_clear_hash_map_ticks()) return;
  // These maps hold the hashes of destroyed sources, which the add functions refuse as known.
  // Clearing them lets such sources be announced and added again.
  map_clear(server ? &m->_destroy_server_hash_map : &m->_destroy_peer_hash_map);
  ticks = 0;
  // Reviving discarded resources is meant for a task that holds few; with enough resources,
  // clearing the map is all that happens.
  if (m->_res_num >= cm_discard_res_use_limit()) return;
  tagLIST* discard = server ? &m->_discard_server_res_list : &m->_discard_peer_res_list;
  tagLIST* using_list = server ? &m->_using_server_res_list : &m->_using_peer_res_list;
  uint32_t tried = 0;
  for (void* r : items(discard)) {
    if (tried >= cm_discard_res_max_use_num()) break;
    // Failed attempts count towards the limit too, so one call makes a bounded number of
    // connection attempts. Resources whose pipe could not be made stay in the discard list.
    ++tried;
    auto* res = static_cast<resource*>(r);
    const int rc = server ? cm_create_single_server_pipe(m, res) : cm_create_single_active_peer_pipe(m, res);
    if (rc == 0) move_res(discard, using_list, res);
  }
}

// A kind without the range function, such as the default peer row, is not reported as ignoring
// ranges.
bool ignores_ranges(resource* res) {
  const cm_pipe_kind* row = cm_kind_of_resource(res);
  return row && row->resource_is_support_range && !row->resource_is_support_range(res);
}

// A server that ignores ranges sends every pipe the file from its start:
// one pipe reads it, and the others on it close (working ones are kept
// before connecting ones).
void close_surplus_pipes(connect_manager* m) {
  // Holds the resources whose one pipe has been kept. The first pipe met for a resource stays and
  // later ones close, so walking the working list first is what favours working pipes.
  std::vector<resource*> served;
  for (tagLIST* list : {&m->_working_server_pipe_list, &m->_connecting_server_pipe_list}) {
    for (void* p : items(list)) {
      auto* pipe = static_cast<data_pipe*>(p);
      resource* res = pipe->_resource;
      // The pipe count is read again for each pipe and falls as pipes are destroyed, so the
      // closing stops at the last one.
      if (!res || res->_pipe_count < 2 || !ignores_ranges(res)) continue;
      if (std::find(served.begin(), served.end(), res) == served.end()) {
        served.push_back(res);
        continue;
      }
      cm_list_remove(list, pipe);
      if (list == &m->_connecting_server_pipe_list && res->_connecting_pipe_count) --res->_connecting_pipe_count;
      cm_destroy_single_pipe(m, pipe);
    }
  }
}

// The order matters: failed pipes go first so they are not taken for working ones, then the lists
// are matched to the states, then surplus pipes close so that their speed is not in the sum. The
// sum feeds forget at the end.
void update_kind(connect_manager* m, bool server) {
  tagLIST* connecting = server ? &m->_connecting_server_pipe_list : &m->_connecting_peer_pipe_list;
  tagLIST* working = server ? &m->_working_server_pipe_list : &m->_working_peer_pipe_list;
  handle_failed_pipes(m, working, false, server);
  handle_failed_pipes(m, connecting, true, server);
  move_state_changes(m, connecting, working, server);
  if (server) close_surplus_pipes(m);
  uint32_t sum = 0;
  cm_update_list_pipe_score(working, &sum);
  if (server) {
    for (void* p : items(working)) {
      auto* pipe = static_cast<data_pipe*>(p);
      // A nonzero top speed proves that data has flowed, which is when a server's failures may be
      // forgotten.
      if (pipe->_max_speed == 0) continue;
      pipe->_resource->_retry_count = 0;
      pipe->_resource->_retry_wait = 0;
    }
  }
  (server ? m->_server_speed : m->_peer_speed) = sum;
  forget(m, server, sum);
}

// The origin resource is kept, and so is a resource for which the owner's callback returns 0; it
// stays in the list and is asked about again at the next update. Without a callback, discarded
// resources are destroyed at once.
int destroy_discarded(connect_manager* m, tagLIST* discard) {
  for (void* r : items(discard)) {
    auto* res = static_cast<resource*>(r);
    if (res == m->_origin_res) continue;
    if (m->_abandon_callback && m->_abandon_callback(m->_owner_data, res) == 0) continue;
    cm_list_remove(discard, res);
    cm_destroy_res(m, res);
  }
  return 0;
}

// Closes the working and connecting pipes of one kind; `keep` spares some.
template <class Keep>
void close_pipes_of(connect_manager* m, bool server, Keep keep) {
  tagLIST* connecting = server ? &m->_connecting_server_pipe_list : &m->_connecting_peer_pipe_list;
  tagLIST* working = server ? &m->_working_server_pipe_list : &m->_working_peer_pipe_list;
  for (tagLIST* list : {connecting, working}) {
    for (void* p : items(list)) {
      auto* pipe = static_cast<data_pipe*>(p);
      if (keep(pipe)) continue;
      cm_list_remove(list, pipe);
      if (list == connecting && pipe->_resource->_connecting_pipe_count) --pipe->_resource->_connecting_pipe_count;
      cm_destroy_single_pipe(m, pipe);
    }
  }
}

// A null predicate closes all CDN pipes. They are closed as not failed, so neither the failure
// figure nor the retry count changes.
void close_cdn_pipes_if(connect_manager* m, bool (*pred)(data_pipe*)) {
  for (void* p : items(&m->_cdn_pipe_list)) {
    auto* pipe = static_cast<data_pipe*>(p);
    if (pred && !pred(pipe)) continue;
    cm_list_remove(&m->_cdn_pipe_list, pipe);
    close_cdn_pipe(m, pipe, false);
  }
}

bool is_kind2_peer_pipe(data_pipe* pipe) {
  resource* res = pipe->_resource;
  if (!is_peer(res)) return false;
  cm_peer_info info;
  return peer_info_of(res, &info) && info.source_kind == 2;
}

// Runs both kinds in the order asked for. The allowance of the second kind is worked out after the
// first has opened its pipes, so whichever goes first has first claim on the shared limits.
int create_servers_then_peers(connect_manager* m, bool peers_first) {
  for (int step = 0; step < 2; ++step) {
    const bool servers = (step == 0) != peers_first;
    uint32_t created = 0;
    const int rc = servers ? cm_create_server_pipes(m, cm_get_new_server_pipe_num(m), &created)
                           : cm_create_active_peer_pipes(m, cm_get_new_peer_pipe_num(m), &created);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// --- kind table -----------------------------------------------------------------------------

void cm_set_pipe_kind(uint32_t kind, const cm_pipe_kind* row) {
  if (kind >= CM_KIND_COUNT) return;
  rows()[kind] = row ? *row : kDefaultRows[kind];
}

// The kind is not checked here and must be below CM_KIND_COUNT.
cm_pipe_kind cm_default_pipe_kind(uint32_t kind) { return kDefaultRows[kind]; }

const cm_pipe_kind* cm_get_pipe_kind(uint32_t kind) { return kind < CM_KIND_COUNT ? &rows()[kind] : nullptr; }

const cm_pipe_kind* cm_kind_of_resource(const resource* res) {
  if (!res) return nullptr;
  switch (res->_type) {
    case RESOURCE_TYPE_HTTP:
      return &rows()[CM_KIND_HTTP];
    case RESOURCE_TYPE_FTP:
      return &rows()[CM_KIND_FTP];
    case RESOURCE_TYPE_PEER:
      return &rows()[CM_KIND_PEER];
    default: return nullptr;
  }
}

const cm_pipe_kind* cm_kind_of_pipe(const data_pipe* pipe) {
  if (!pipe) return nullptr;
  switch (pipe->_type) {
    case PIPE_TYPE_HTTP:
      return &rows()[CM_KIND_HTTP];
    case PIPE_TYPE_FTP:
      return &rows()[CM_KIND_FTP];
    case PIPE_TYPE_PEER:
      return &rows()[CM_KIND_PEER];
    default: return nullptr;
  }
}

// A pipe of unknown kind, or of a kind without this function, counts as success with nothing
// changed.
int cm_pipe_change_ranges(data_pipe* pipe, const kx_range* range, int cancel) {
  const cm_pipe_kind* row = cm_kind_of_pipe(pipe);
  return row && row->pipe_change_ranges ? row->pipe_change_ranges(pipe, range, cancel) : 0;
}

// --- module ---------------------------------------------------------------------------------

int init_connect_manager_module() {
  int rc = build_globla_pipe_function_table();
  if (rc == 0) rc = cm_init_connect_manager_setting();
  if (rc == 0) rc = gcm_init_struct();
  return rc;
}

int uninit_connect_manager_module() {
  gcm_uninit_struct();
  cm_uninit_connect_manager_setting();
  return clear_globla_pipe_function_table();
}

// The keys are numbers held in pointers. They are compared, not subtracted, because a difference
// of two such values need not fit the int result.
int cm_value_compare(const void* a, const void* b) {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// A 32-bit FNV-1a hash over 22 bytes: 16 of the id, 4 of the address and 2 of the TCP port.
// Numbers are fed low byte first through shifts, so the byte order of the machine does not matter.
// A null id counts as 16 zero bytes.
uint32_t get_peer_hash_value(const char* peer_id, uint32_t ip, uint16_t tcp_port) {
  uint32_t h = 2166136261u;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (int i = 0; i < 16; ++i) mix(uint8_t(peer_id ? peer_id[i] : 0));
  for (int i = 0; i < 4; ++i) mix(uint8_t(ip >> (8 * i)));
  mix(uint8_t(tcp_port));
  mix(uint8_t(tcp_port >> 8));
  return h;
}

// Removes the first match and returns -1 when the element is absent, which move_res uses to tell
// whether the resource was in the list at all.
int cm_list_remove(tagLIST* list, void* element) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (n->_data == element) return list_result(list_erase(list, n));
  }
  return -1;
}

// --- lifecycle -----------------------------------------------------------------------------

int cm_init_connect_manager(connect_manager* m, data_manager* owner_data, cm_abandon_callback callback) {
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  m->_owner_data = owner_data;
  m->_start_time = now_ms();
  m->_need_more_server_res = 1;
  m->_need_more_peer_res = 1;
  m->_origin_only = cm_is_only_using_origin_server();
  for (tagLIST* l : {&m->_idle_server_res_list, &m->_idle_peer_res_list, &m->_using_server_res_list,
                     &m->_using_peer_res_list, &m->_candidate_server_res_list, &m->_candidate_peer_res_list,
                     &m->_retry_server_res_list, &m->_retry_peer_res_list, &m->_discard_server_res_list,
                     &m->_discard_peer_res_list, &m->_connecting_server_pipe_list, &m->_connecting_peer_pipe_list,
                     &m->_working_server_pipe_list, &m->_working_peer_pipe_list, &m->_cdn_res_list,
                     &m->_cdn_pipe_list}) {
    list_init(l);
  }
  for (kx_map* map : {&m->_server_hash_map, &m->_peer_hash_map, &m->_destroy_server_hash_map,
                      &m->_destroy_peer_hash_map, &m->_sub_connect_manager_map}) {
    map_init(map, cm_value_compare);
  }
  cm_init_filter_manager(&m->_filter);
  pi_init_pipe_interface(&m->_pipe_interface, PIPE_INTERFACE_TYPE_TASK, -1, 0, pft_get_common_pipe_function_table());
  m->_abandon_callback = callback;
  return gcm_register_connect_manager(m);
}

// Takes the task apart from the outside in: sub managers, then pipes, then resources, then the
// maps. Pipes must go before resources, because closing a pipe writes the speed and pipe count of
// its resource.
int cm_uninit_connect_manager(connect_manager* m) {
  for (connect_manager* sub : subs(m)) cm_uninit_connect_manager(sub);
  map_clear(&m->_sub_connect_manager_map);
  cm_destroy_all_pipes(m);
  for (tagLIST* l : {&m->_idle_server_res_list, &m->_using_server_res_list, &m->_candidate_server_res_list,
                     &m->_retry_server_res_list, &m->_discard_server_res_list, &m->_idle_peer_res_list,
                     &m->_using_peer_res_list, &m->_candidate_peer_res_list, &m->_retry_peer_res_list,
                     &m->_discard_peer_res_list}) {
    for (void* r : items(l)) cm_destroy_res(m, static_cast<resource*>(r));
    list_clear(l);
  }
  for (void* r : items(&m->_cdn_res_list)) {
    // CDN resources were never counted in _res_num or by gcm_add_res_num, so cm_destroy_res, which
    // lowers both, must not be used for them.
    gcm_mark_res_dead(static_cast<resource*>(r));
    destroy_resource_by_kind(static_cast<resource*>(r));
  }
  list_clear(&m->_cdn_res_list);
  // Cleared after the resources, since cm_destroy_res itself moves hashes into the two destroy
  // maps.
  for (kx_map* map : {&m->_server_hash_map, &m->_peer_hash_map, &m->_destroy_server_hash_map,
                      &m->_destroy_peer_hash_map}) {
    map_clear(map);
  }
  return gcm_unregister_connect_manager(m);
}

// An index of -1 stands for the manager itself; other indexes are looked up among its direct sub
// managers. *out is null whenever an error is returned.
int cm_get_sub_connect_manager(connect_manager* m, int32_t file_index, connect_manager** out) {
  *out = nullptr;
  if (!m) return CM_ERR_NO_SUB_MANAGER;
  if (file_index == -1) {
    *out = m;
    return 0;
  }
  void* value = nullptr;
  map_find_node(&m->_sub_connect_manager_map, key_of(uint32_t(file_index)), &value);
  if (!value) return CM_ERR_NO_SUB_MANAGER;
  *out = static_cast<connect_manager*>(value);
  return 0;
}

// --- adding sources --------------------------------------------------------------------------

int cm_add_server_resource(connect_manager* manager, int32_t file_index, const char* url, uint32_t url_len,
                           const char* referer, uint32_t referer_len, uint32_t kind) {
  if (kind == CM_CDN_SERVER_KIND) {
    return cm_add_cdn_server_resource(manager, file_index, url, url_len, referer, referer_len);
  }
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0 || !url) return 0;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(referer, referer ? referer_len : 0);
  const uint32_t hash = url_hash(u);
  // The second map remembers sources already tried and destroyed, so a hub that keeps naming a bad
  // server does not bring it back. The memory lasts until forget clears it.
  if (map_has(&m->_server_hash_map, hash) || map_has(&m->_destroy_server_hash_map, hash)) {
    return CM_ERR_SERVER_KNOWN;
  }
  if (resource_limit_applies(m)) return 0;
  const int type = kx_get_url_type(u.data(), int(u.size()));
  if (m->_origin_only || !protocol_enabled(type)) return 0;
  ++m->_report_para._server_res_added;
  const cm_pipe_kind* row = server_row_for_url_type(type);
  if (!row || !row->server_resource_create) return 0;
  resource* res = nullptr;
  if (row->server_resource_create(u.data(), uint32_t(u.size()), r.empty() ? nullptr : r.data(), uint32_t(r.size()),
                                  0, &res) != 0 ||
      !res) {
    return 0;
  }
  if (int rc = map_put(&m->_server_hash_map, hash, res); rc != 0) {
    // Nothing else refers to the resource yet, so it has to be destroyed here or it would leak.
    destroy_resource_by_kind(res);
    return rc;
  }
  ++m->_res_num;
  if (list_push(&m->_idle_server_res_list, res) == 0) gcm_add_res_num();
  return 0;
}

// Unlike other servers, the origin is not held back by the resource limit or by origin-only mode,
// and an unsupported URL type is reported as an error. The resource is created with the origin
// flag 1 and remembered in _origin_res, which gives it its own retry limit and spares it from
// destroy_discarded.
int cm_add_origin_server_resource(connect_manager* manager, int32_t file_index, const char* url, uint32_t url_len,
                                  const char* referer, uint32_t referer_len, resource** out) {
  if (out) *out = nullptr;
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0 || !url) return 0;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(referer, referer ? referer_len : 0);
  const uint32_t hash = url_hash(u);
  if (map_has(&m->_server_hash_map, hash) || map_has(&m->_destroy_server_hash_map, hash)) {
    return CM_ERR_SERVER_KNOWN;
  }
  const int type = kx_get_url_type(u.c_str(), int(std::strlen(u.c_str())));
  const cm_pipe_kind* row = server_row_for_url_type(type);
  if (!row) return CM_ERR_ORIGIN_URL_TYPE;
  if (!protocol_enabled(type)) return 0;
  ++m->_report_para._server_res_added;
  if (!row->server_resource_create) return -1;  // the kind is not running
  resource* res = nullptr;
  int rc = row->server_resource_create(u.data(), uint32_t(u.size()), r.empty() ? nullptr : r.data(),
                                       uint32_t(r.size()), 1, &res);
  if (rc != 0 || !res) return rc ? rc : -1;
  if ((rc = map_put(&m->_server_hash_map, hash, res)) != 0) {
    destroy_resource_by_kind(res);
    return rc;
  }
  ++m->_res_num;
  if (list_push(&m->_idle_server_res_list, res) == 0) gcm_add_res_num();
  m->_origin_res = res;
  if (out) *out = res;
  return 0;
}

// CDN servers share the server hash map with ordinary ones, so a URL serves in one role only. They
// live in _cdn_res_list, have their own number limit and are left out of _res_num.
int cm_add_cdn_server_resource(connect_manager* manager, int32_t file_index, const char* url, uint32_t url_len,
                               const char* referer, uint32_t referer_len) {
  connect_manager* m = nullptr;
  if (int rc = cm_get_sub_connect_manager(manager, file_index, &m); rc != 0) return rc;
  if (!url) return 0;
  const std::string u = lower_scheme(url, url_len);
  const std::string r = lower_scheme(referer, referer ? referer_len : 0);
  const uint32_t hash = url_hash(u);
  if (map_has(&m->_server_hash_map, hash) || map_has(&m->_destroy_server_hash_map, hash)) {
    return CM_ERR_SERVER_KNOWN;
  }
  if (list_size(&m->_cdn_res_list) >= cm_cdn_res_num()) return 0;
  const cm_pipe_kind* row = server_row_for_url_type(kx_get_url_type(u.data(), int(u.size())));
  if (!row || !row->server_resource_create) return 0;
  resource* res = nullptr;
  int rc = row->server_resource_create(u.data(), uint32_t(u.size()), r.empty() ? nullptr : r.data(),
                                       uint32_t(r.size()), 0, &res);
  if (rc != 0 || !res) return 0;
  set_resource_level(res, CM_CDN_LEVEL);
  if ((rc = map_put(&m->_server_hash_map, hash, res)) == 0) rc = list_result(list_push(&m->_cdn_res_list, res));
  // Either step may have failed, so the map entry is removed if it is there and the resource is
  // then destroyed; otherwise the map would keep a pointer to freed memory.
  if (rc != 0) {
    uint32_t ignored = 0;
    map_take_value(&m->_server_hash_map, res, &ignored);
    destroy_resource_by_kind(res);
    return rc;
  }
  update_max_cdn_count(m);
  // CDN pipes are opened straight away here, without waiting for the next round, unless the
  // network is of type CM_NET_TYPE_UP and CDN mode is off.
  if (m->_cdn_mode || kx_get_net_type() != CM_NET_TYPE_UP) open_cdn_pipe(m, res);
  return 0;
}

int cm_add_active_peer_resource(connect_manager* manager, int32_t file_index, const char* peer_id,
                                const uint8_t* content_id, uint64_t file_size, uint8_t capability, uint32_t ip,
                                uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint8_t source_kind) {
  // Kind 6 is dropped without an error. Kind 3, and any peer with bit 0x10 in its capability, is
  // handed to the CDN path below, which has its own duplicate test and limits.
  if (source_kind == 6) return 0;
  if (source_kind == 3 || (capability & 0x10)) {
    return cm_add_cdn_peer_resource(manager, file_index, peer_id, content_id, file_size, capability, ip, tcp_port,
                                    udp_port, level, source_kind);
  }
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0 || !peer_id) return 0;
  const uint32_t hash = get_peer_hash_value(peer_id, ip, tcp_port);
  if (map_has(&m->_peer_hash_map, hash) || map_has(&m->_destroy_peer_hash_map, hash)) return CM_ERR_PEER_KNOWN;
  if (!peer_usable(m, capability) || resource_limit_applies(m)) return 0;
  // Counted as added before the resource is created, so the report also covers peers whose
  // creation then fails.
  count_peer(m, capability, source_kind, false);
  const cm_pipe_kind& row = rows()[CM_KIND_PEER];
  if (!row.peer_resource_create) return 0;
  cm_peer_info info{};
  // Copies the full field width, so peer_id must point to that many readable bytes; no terminator
  // is needed.
  std::memcpy(info.peer_id, peer_id, sizeof info.peer_id);
  if (content_id) std::memcpy(info.content_id, content_id, sizeof info.content_id);
  info.file_size = file_size;
  info.capability = capability;
  info.ip = ip;
  info.tcp_port = tcp_port;
  info.udp_port = udp_port;
  info.level = level;
  info.source_kind = source_kind;
  resource* res = nullptr;
  if (row.peer_resource_create(&info, &res) != 0 || !res) return 0;
  set_resource_level(res, level);
  if (int rc = map_put(&m->_peer_hash_map, hash, res); rc != 0) {
    destroy_resource_by_kind(res);
    return rc;
  }
  // Keeps the idle list sorted by falling level, with newcomers behind their equals. Adding level
  // 3 to 5, 3, 3, 1 stops at the 1 and gives 5, 3, 3, 3, 1. When no lower level is found, the peer
  // goes to the end. Rounds take from the front, so high levels are tried first.
  t_list_node* before = list_end(&m->_idle_peer_res_list);
  for (t_list_node* n = list_begin(&m->_idle_peer_res_list); n != list_end(&m->_idle_peer_res_list);
       n = n->_nxt_node) {
    if (static_cast<resource*>(n->_data)->_level < level) {
      before = n;
      break;
    }
  }
  ++m->_res_num;
  if (list_insert(&m->_idle_peer_res_list, res, before) == 0) gcm_add_res_num();
  return 0;
}

// The level argument is ignored in favour of CM_CDN_LEVEL.
int cm_add_cdn_peer_resource(connect_manager* manager, int32_t file_index, const char* peer_id,
                             const uint8_t* content_id, uint64_t file_size, uint8_t capability, uint32_t ip,
                             uint16_t tcp_port, uint16_t udp_port, uint8_t, uint8_t source_kind) {
  if (!cm_is_enable_peer_download() || !manager || manager->_origin_only) return 0;
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  if (list_size(&m->_cdn_res_list) >= cm_cdn_res_num()) return 0;
  // CDN peers are not entered in the peer hash map, so duplicates are found by address and TCP
  // port. The id would not do, because kinds 2 and 7 all carry the same one.
  for (void* r : items(&m->_cdn_res_list)) {
    cm_peer_info held;
    auto* res = static_cast<resource*>(r);
    if (is_peer(res) && peer_info_of(res, &held) && held.ip == ip && held.tcp_port == tcp_port) {
      return CM_ERR_PEER_KNOWN;
    }
  }
  cm_peer_info info{};
  if (peer_id) std::memcpy(info.peer_id, peer_id, sizeof info.peer_id);
  if (source_kind == 2 || source_kind == 7) {
    capability = kCdnPeerCapability;
    // The id is filled with the character '0', not with zero bytes.
    std::memset(info.peer_id, '0', sizeof info.peer_id);
  }
  if (content_id) std::memcpy(info.content_id, content_id, sizeof info.content_id);
  info.file_size = file_size;
  info.capability = capability;
  info.ip = ip;
  info.tcp_port = tcp_port;
  info.udp_port = udp_port;
  info.level = uint8_t(CM_CDN_LEVEL);
  info.source_kind = source_kind;
  count_peer(m, capability, source_kind, false);
  const cm_pipe_kind& row = rows()[CM_KIND_PEER];
  resource* res = nullptr;
  if (!row.peer_resource_create || row.peer_resource_create(&info, &res) != 0 || !res) return 0;
  set_resource_level(res, CM_CDN_LEVEL);
  if (list_push(&m->_cdn_res_list, res) != 0) {
    destroy_resource_by_kind(res);
    return 0;
  }
  update_max_cdn_count(manager);
  // Kinds 3 and 7 connect at once and kind 2 only in CDN mode. A peer of another kind waits for
  // cm_update_cdn_pipes, which opens a pipe on it when it has none.
  if ((source_kind == 2 && m->_cdn_mode) || source_kind == 3 || source_kind == 7) open_cdn_pipe(m, res);
  return 0;
}

// Takes in a peer that connected to us, whose pipe already exists. On a refusal nothing has been
// entered, so the resource and pipe remain the caller's. On success they belong to this manager,
// straight in the using and working lists.
int cm_add_passive_peer(connect_manager* manager, int32_t file_index, resource* res, data_pipe* pipe) {
  if (!manager) return CM_ERR_NO_SUB_MANAGER;
  connect_manager* m = nullptr;
  if (!cm_is_enable_peer_download() || manager->_origin_only || !peers_verifiable(manager) ||
      cm_get_sub_connect_manager(manager, file_index, &m) != 0 || resource_limit_applies(m)) {
    return CM_ERR_PASSIVE_PEER_REFUSED;
  }
  cm_peer_info info;
  if (!res || !pipe || !peer_info_of(res, &info)) return CM_ERR_PASSIVE_PEER_REFUSED;
  // The same peer means equal content id, file size and peer id. Address and ports are left out,
  // so a peer that comes in from another port is still recognised.
  auto same_peer = [&info](resource* other) {
    cm_peer_info o;
    return peer_info_of(other, &o) && std::memcmp(o.content_id, info.content_id, sizeof o.content_id) == 0 &&
           o.file_size == info.file_size && std::memcmp(o.peer_id, info.peer_id, sizeof o.peer_id) == 0;
  };
  for (tagLIST* list : {&m->_connecting_peer_pipe_list, &m->_working_peer_pipe_list}) {
    for (void* p : items(list)) {
      auto* other = static_cast<data_pipe*>(p);
      // Relies on the order of the pipe state values: states below choked do not count as
      // connected, so a pending outgoing attempt does not block the incoming one.
      if (other->_state >= PIPE_STATE_CHOKED && other->_state != PIPE_STATE_FAILED && same_peer(other->_resource)) {
        // The remaining choked resource gets a random wait of 0 to 8 seconds.
        if (other->_state == PIPE_STATE_CHOKED) other->_resource->_retry_wait = uint32_t(kx_rand()) % 9;
        return CM_ERR_PEER_ALREADY_CONNECTED;
      }
    }
  }
  // Older records of the same peer that have no pipe are replaced by the new one, which takes over
  // their retry limit. Destroying them also puts their hash among the destroyed ones, so the peer
  // is not added again as an active source.
  for (tagLIST* list : {&m->_idle_peer_res_list, &m->_candidate_peer_res_list, &m->_retry_peer_res_list,
                        &m->_discard_peer_res_list}) {
    for (void* r : items(list)) {
      auto* old = static_cast<resource*>(r);
      if (old == res || !same_peer(old)) continue;
      res->_max_retry_times = old->_max_retry_times;
      cm_list_remove(list, old);
      cm_destroy_res(m, old);
    }
  }
  dp_set_pipe_interface(pipe, &m->_pipe_interface);
  pipe->_owner_data = m->_owner_data;
  pipe->_resource = res;
  // These steps repeat by hand what create_single does for an outgoing pipe, so the counts match
  // when cm_destroy_single_pipe and cm_destroy_res lower them later. The connecting count is left
  // out, as the pipe goes directly to the working list.
  ++m->_res_num;
  gcm_add_res_num();
  ++m->_pipe_num;
  ++res->_pipe_count;
  list_push(&m->_using_peer_res_list, res);
  list_push(&m->_working_peer_pipe_list, pipe);
  gcm_register_pipe(m, pipe);
  gcm_register_working_pipe(m, pipe);
  return 0;
}

// --- pipe rounds ---------------------------------------------------------------------------

int cm_create_pipes(connect_manager* m) {
  if (!m) return -1;
  if (is_pause_global_pipes() || m->_pause) return 0;
  // Must run first, because it decides _cdn_only, which is tested next.
  cm_update_cdn_pipes(m);
  int rc = 0;
  if (m->_cdn_only) {
    close_pipes_of(m, true, [](data_pipe*) { return false; });
    close_pipes_of(m, false, [](data_pipe*) { return false; });
  } else if (gcm_is_global_strategy() && m->_global_level != 0) {
    cm_order_using_pipes(m);
  } else {
    cm_update_connect_status(m);
    // Setting the round to 0 makes it even, so servers go first whenever more of them than peers
    // are waiting. Otherwise the order alternates from round to round.
    if (list_size(&m->_idle_server_res_list) > list_size(&m->_idle_peer_res_list)) m->_round = 0;
    cm_filter_pipes(m);
    rc = create_servers_then_peers(m, (m->_round & 1) != 0);
    ++m->_round;
  }
  if (rc != 0) return rc;
  // Sub managers run their own round with their own limits and counters; their results are not
  // passed on.
  for (connect_manager* sub : subs(m)) cm_create_pipes(sub);
  return 0;
}

// The smallest of four allowances. With 14 of 30 pipes open, 2 of 5 connecting servers, 8 working
// servers under a server limit of 12, and 3 connecting peers under a connecting limit of 8, the
// allowances are 16, 3, 2 and 3, so 2 pipes may be made.
uint32_t cm_get_new_server_pipe_num(connect_manager* m) {
  const uint32_t pc = m->_pipe_num;
  const uint32_t cs = list_size(&m->_connecting_server_pipe_list);
  const uint32_t ws = list_size(&m->_working_server_pipe_list);
  const uint32_t cp = list_size(&m->_connecting_peer_pipe_list);
  // Besides ending early, these tests keep the unsigned subtractions below from wrapping to huge
  // numbers. The per-kind figure is not covered by them, so it is computed signed and cut off at
  // 0.
  if (pc >= cm_max_pipe_num() || cs > cm_max_connecting_server_pipe_num() || cs + cp > cm_max_connecting_pipe_num()) {
    return 0;
  }
  const int64_t by_kind = int64_t(cm_max_server_pipe_num()) - int64_t(cs + ws);
  return std::min({cm_max_pipe_num() - pc, cm_max_connecting_server_pipe_num() - cs,
                   by_kind > 0 ? uint32_t(by_kind) : 0u, cm_max_connecting_pipe_num() - (cs + cp)});
}

uint32_t cm_get_new_peer_pipe_num(connect_manager* m) {
  const uint32_t pc = m->_pipe_num;
  const uint32_t cp = list_size(&m->_connecting_peer_pipe_list);
  const uint32_t wp = list_size(&m->_working_peer_pipe_list);
  const uint32_t cs = list_size(&m->_connecting_server_pipe_list);
  if (pc >= cm_max_pipe_num() || cp > cm_max_connecting_peer_pipe_num() || cs + cp > cm_max_connecting_pipe_num()) {
    return 0;
  }
  const int64_t by_kind = int64_t(cm_max_peer_pipe_num()) - int64_t(cp + wp);
  return std::min({cm_max_pipe_num() - pc, cm_max_connecting_peer_pipe_num() - cp,
                   by_kind > 0 ? uint32_t(by_kind) : 0u, cm_max_connecting_pipe_num() - (cs + cp)});
}

// Opens up to `count` pipes, one per resource. *created is not reset here: it adds up over several
// lists, so the caller must set it to 0 before the first call.
int cm_create_pipes_from_list(connect_manager* m, tagLIST* list, bool is_server, uint32_t count, bool wait_retry,
                              uint32_t* created) {
  tagLIST* using_list = is_server ? &m->_using_server_res_list : &m->_using_peer_res_list;
  tagLIST* discard = is_server ? &m->_discard_server_res_list : &m->_discard_peer_res_list;
  const uint32_t now = now_ms();
  for (void* r : items(list)) {
    if (*created >= count) break;
    auto* res = static_cast<resource*>(r);
    // The wait is in seconds and the clock in milliseconds: a wait of 10 keeps a peer back until
    // 10000 ms after its last failure. The product is taken in 64 bits, and the unsigned clock
    // difference survives a wrap. Skipped peers stay in the list.
    if (wait_retry && !is_server && now - res->_last_failure_time < uint64_t(res->_retry_wait) * 1000) continue;
    const int rc = is_server ? cm_create_single_server_pipe(m, res) : cm_create_single_active_peer_pipe(m, res);
    if (rc == 0) {
      ++*created;
      move_res(list, using_list, res);
    } else {
      // A resource on which no pipe could be made goes to the discard list, not to the retry list.
      move_res(list, discard, res);
    }
  }
  return 0;
}

int cm_create_server_pipes(connect_manager* m, uint32_t count, uint32_t* created) {
  *created = 0;
  if (count == 0) return 0;
  cm_create_pipes_from_list(m, &m->_idle_server_res_list, true, count, false, created);
  if (*created >= count) return 0;
  // Extra pipes and second tries wait while idle sources of either kind could fill the gap. With 5
  // wanted and 2 made, 3 are missing; 4 idle peers are enough to stop here and leave the room to
  // them.
  if (count - *created < list_size(&m->_idle_server_res_list) + list_size(&m->_idle_peer_res_list)) return 0;
  for (void* p : items(&m->_working_server_pipe_list)) {
    if (*created >= count) break;
    auto* pipe = static_cast<data_pipe*>(p);
    resource* res = pipe->_resource;
    // A pipe still connecting rules the server out, and creating one raises that count, so a
    // server gets at most one extra pipe in a call, however many working pipes it has in the list.
    if (res->_pipe_count >= cm_max_pipe_num_each_server() || res->_connecting_pipe_count > 0) continue;
    // Skips a server that shows no speed now and has not reached the minimum before; a stalled
    // pipe on a server that was once fast still qualifies.
    if (pipe->_speed == 0 && res->_max_speed < kMinExtraPipeSpeed) continue;
    const cm_pipe_kind* row = cm_kind_of_resource(res);
    // A second pipe is useful only if it can start elsewhere in the file, so the server must
    // support ranges.
    if (!row || !row->resource_is_support_range || !row->resource_is_support_range(res)) continue;
    if (cm_create_single_server_pipe(m, res) == 0) ++*created;
  }
  cm_create_pipes_from_list(m, &m->_candidate_server_res_list, true, count, false, created);
  cm_create_pipes_from_list(m, &m->_retry_server_res_list, true, count, false, created);
  return 0;
}

// Peers follow the same pattern as servers without the extra pipes: idle ones first, then
// candidates, then the retry list with its waiting time observed.
int cm_create_active_peer_pipes(connect_manager* m, uint32_t count, uint32_t* created) {
  *created = 0;
  if (count == 0 || m->_origin_only || !peers_verifiable(m)) return 0;
  cm_create_pipes_from_list(m, &m->_idle_peer_res_list, false, count, false, created);
  if (*created >= count) return 0;
  if (count - *created < list_size(&m->_idle_server_res_list) + list_size(&m->_idle_peer_res_list)) return 0;
  cm_create_pipes_from_list(m, &m->_candidate_peer_res_list, false, count, false, created);
  cm_create_pipes_from_list(m, &m->_retry_peer_res_list, false, count, true, created);
  return 0;
}

namespace {
// Counts and registration come before the open, so a failed open is undone by the ordinary
// cm_destroy_single_pipe. That function does not lower the connecting count, which is why it is
// raised only after the open succeeded. Moving the resource to a using list is left to the caller.
int create_single(connect_manager* m, resource* res, tagLIST* connecting) {
  data_pipe* pipe = nullptr;
  int rc = make_pipe(m, res, &pipe);
  if (rc != 0) return rc;
  ++m->_pipe_num;
  ++res->_pipe_count;
  gcm_register_pipe(m, pipe);
  rc = cm_kind_of_pipe(pipe)->pipe_open(pipe);
  if (rc != 0) {
    cm_destroy_single_pipe(m, pipe);
    return rc;
  }
  ++res->_connecting_pipe_count;
  return list_result(list_push(connecting, pipe));
}
}  // namespace

int cm_create_single_server_pipe(connect_manager* m, resource* res) {
  return create_single(m, res, &m->_connecting_server_pipe_list);
}

int cm_create_single_active_peer_pipe(connect_manager* m, resource* res) {
  if (!peers_verifiable(m)) return -1;
  return create_single(m, res, &m->_connecting_peer_pipe_list);
}

// The caller must first take the pipe off its list and lower the connecting count if it was
// connecting. The top speed is saved to the resource and the dispatch told while the pipe still
// exists.
int cm_destroy_single_pipe(connect_manager* m, data_pipe* pipe) {
  resource* res = pipe->_resource;
  if (res && pipe->_max_speed > res->_max_speed) res->_max_speed = pipe->_max_speed;
  gcm_mark_pipe_dead(pipe);
  gcm_unregister_pipe(m);
  close_pipe_by_kind(pipe);  // may free the pipe
  if (res && res->_pipe_count) --res->_pipe_count;
  if (m->_pipe_num) --m->_pipe_num;
  return 0;
}

// Removing the resource from its list is the caller's task. The hash moves from the live map to
// the destroyed one, where the value 1 is a mere filler and only the key is looked at. The kind is
// read before the resource is destroyed.
int cm_destroy_res(connect_manager* m, resource* res) {
  if (res == m->_origin_res) m->_origin_res = nullptr;
  gcm_mark_res_dead(res);
  const bool peer = is_peer(res);
  uint32_t hash = 0;
  if (map_take_value(peer ? &m->_peer_hash_map : &m->_server_hash_map, res, &hash)) {
    map_put(peer ? &m->_destroy_peer_hash_map : &m->_destroy_server_hash_map, hash, reinterpret_cast<void*>(1));
  }
  destroy_resource_by_kind(res);
  if (m->_res_num) --m->_res_num;
  gcm_sub_res_num();
  return 0;
}

int cm_destroy_all_pipes(connect_manager* m) {
  close_pipes_of(m, true, [](data_pipe*) { return false; });
  close_pipes_of(m, false, [](data_pipe*) { return false; });
  close_cdn_pipes_if(m, nullptr);
  return 0;
}

// Discards are cleared first, so a resource discarded during this update survives until the next
// one, and forget has a chance to take it back into use.
int cm_update_connect_status(connect_manager* m) {
  if (m->_pause) return 0;
  destroy_discarded(m, &m->_discard_server_res_list);
  destroy_discarded(m, &m->_discard_peer_res_list);
  update_kind(m, true);
  m->_need_more_server_res = list_size(&m->_idle_server_res_list) <= cm_need_idle_server_res_num();
  update_kind(m, false);
  m->_need_more_peer_res = list_size(&m->_idle_peer_res_list) <= cm_need_idle_peer_res_num() &&
                           list_size(&m->_retry_peer_res_list) <= cm_need_retry_peer_res_num();
  // Added in 64 bits so that two high speeds cannot wrap below the limit. While set, this
  // overrides both need-more flags in the queries.
  m->_refuse_more_res = uint64_t(m->_server_speed) + m->_peer_speed > cm_refuse_more_res_speed_limit();
  return cm_update_idle_status(m);
}

// Idle ticks count calls in a row with no speed, no CDN speed so far, no idle or retry sources,
// and not all pipes waiting. With a limit of 10, the eleventh such call sets _idle. Activity
// resets the ticks but leaves _idle as it is; cm_set_not_idle_status clears both.
int cm_update_idle_status(connect_manager* m) {
  const bool idle = m->_server_speed + m->_peer_speed == 0 && m->_max_cdn_speed == 0 &&
                    list_size(&m->_idle_server_res_list) == 0 && list_size(&m->_idle_peer_res_list) == 0 &&
                    list_size(&m->_retry_server_res_list) == 0 && list_size(&m->_retry_peer_res_list) == 0 &&
                    !m->_all_pipes_wait;
  if (!idle) {
    m->_idle_ticks = 0;
    return 0;
  }
  if (++m->_idle_ticks > cm_status_idle_ticks()) m->_idle = 1;
  return 0;
}

// Watches the CDN pipes and opens new ones. It also decides whether the task runs on the CDN
// alone, so cm_create_pipes calls it before anything else.
int cm_update_cdn_pipes(connect_manager* m) {
  const uint32_t now = now_ms();
  const bool slow_net = kx_get_net_type() < CM_NET_TYPE_FAST;
  uint32_t sum = 0;
  for (void* p : items(&m->_cdn_pipe_list)) {
    auto* pipe = static_cast<data_pipe*>(p);
    if (pipe->_state == PIPE_STATE_WORKING) {
      cm_update_data_pipe_speed(pipe);
      // On a network below CM_NET_TYPE_FAST, one working CDN pipe is enough to make the round
      // close all server and peer pipes. The flag falls again once no CDN pipe is left.
      if (slow_net) m->_cdn_only = 1;
      mark_worked(m, pipe->_resource);
    } else {
      pipe->_speed = 0;
    }
    sum += pipe->_speed;
    // A working pipe that has been silent for too long is treated like a failed one and adds to
    // the resource's retry count.
    if (pipe->_state == PIPE_STATE_FAILED || cdn_pipe_is_idle(pipe, now)) {
      cm_list_remove(&m->_cdn_pipe_list, pipe);
      close_cdn_pipe(m, pipe, true);
    }
  }
  if (sum > m->_max_cdn_speed) m->_max_cdn_speed = sum;
  if (list_size(&m->_cdn_pipe_list) == 0) m->_cdn_only = 0;
  for (void* r : items(&m->_cdn_res_list)) {
    auto* res = static_cast<resource*>(r);
    // HTTP sources gain at most one pipe per call until they have 4; FTP and peer sources get a
    // single pipe, and only when they have none.
    if (res->_pipe_count > kCdnMaxPipesBeforeMore) continue;
    if (res->_type == RESOURCE_TYPE_HTTP) {
      open_cdn_pipe(m, res);
    } else if (res->_pipe_count == 0) {
      if (res->_type == RESOURCE_TYPE_FTP) {
        open_cdn_pipe(m, res);
      } else if (res->_error_code != CM_ERR_PEER_REFUSED) {
        cm_peer_info info;
        const bool kind2 = peer_info_of(res, &info) && info.source_kind == 2;
        if (!kind2 || m->_cdn_mode) open_cdn_pipe(m, res);
      }
    }
  }
  return 0;
}

int cm_create_cdn_pipes(connect_manager* m) { return cm_update_cdn_pipes(m); }

// --- modes -------------------------------------------------------------------------------------

int cm_pause_pipes(connect_manager* m) {
  for (connect_manager* sub : subs(m)) cm_pause_pipes(sub);
  cm_destroy_all_pipes(m);
  for (void* r : items(&m->_using_server_res_list)) {
    move_res(&m->_using_server_res_list, &m->_candidate_server_res_list, static_cast<resource*>(r));
  }
  for (void* r : items(&m->_using_peer_res_list)) {
    move_res(&m->_using_peer_res_list, &m->_candidate_peer_res_list, static_cast<resource*>(r));
  }
  m->_pause = 1;
  return 0;
}

int cm_resume_pipes(connect_manager* m) {
  // The flag must be cleared before the round, which would otherwise return without doing
  // anything.
  m->_pause = 0;
  return cm_create_pipes(m);
}

uint32_t cm_is_pause_pipes(connect_manager* m) { return m->_pause; }

// Keeps the origin's pipes and sends the other server and peer resources to the discard lists, to
// be destroyed at the next status update. Pipes are closed first, because a discarded resource may
// be destroyed and must not have a pipe still using it. A null origin changes nothing.
int cm_set_origin_download_mode(connect_manager* m, resource* origin) {
  if (!origin) return 0;
  m->_origin_only = 1;
  close_pipes_of(m, true, [origin](data_pipe* p) { return p->_resource == origin; });
  for (tagLIST* list : {&m->_idle_server_res_list, &m->_using_server_res_list, &m->_candidate_server_res_list,
                        &m->_retry_server_res_list}) {
    for (void* r : items(list)) {
      if (r != origin) move_res(list, &m->_discard_server_res_list, static_cast<resource*>(r));
    }
  }
  close_pipes_of(m, false, [](data_pipe*) { return false; });
  for (tagLIST* list : {&m->_idle_peer_res_list, &m->_using_peer_res_list, &m->_candidate_peer_res_list,
                        &m->_retry_peer_res_list}) {
    for (void* r : items(list)) move_res(list, &m->_discard_peer_res_list, static_cast<resource*>(r));
  }
  return 0;
}

// Changes only the flag and leaves open pipes alone. Switching off has no effect while the setting
// asks for the origin server alone.
int cm_set_origin_mode(connect_manager* m, int on) {
  if (on) {
    m->_origin_only = 1;
  } else if (!cm_is_only_using_origin_server()) {
    m->_origin_only = 0;
  }
  return 0;
}

uint32_t cm_get_origin_mode(connect_manager* m) { return m->_origin_only; }

int cm_set_cdn_mode(connect_manager* manager, int32_t file_index, int on) {
  connect_manager* m = nullptr;
  if (int rc = cm_get_sub_connect_manager(manager, file_index, &m); rc != 0) return rc;
  const uint32_t mode = on ? 1 : 0;
  if (m->_cdn_mode == mode) return 0;
  m->_cdn_mode = mode;
  if (mode) return cm_update_cdn_pipes(m);
  // Leaving the mode closes just the kind 2 peers, the ones that depend on it; other CDN pipes go
  // on.
  close_cdn_pipes_if(m, is_kind2_peer_pipe);
  return 0;
}

// --- queries -----------------------------------------------------------------------------------

int cm_get_connect_manager_list(connect_manager* m, tagLIST* out) {
  if (!m || !out) return -1;
  if (int rc = list_push(out, m); rc != 0) return list_result(rc);
  for (connect_manager* sub : subs(m)) list_push(out, sub);
  return 0;
}

namespace {
// The member pointer selects which list to give. The caller gets the manager's own list, not a
// copy, so it changes with each round and is valid only as long as the manager. For a null manager
// *out becomes null.
int give_list(connect_manager* m, tagLIST connect_manager::*field, tagLIST** out) {
  if (!out) return -1;
  *out = m ? &(m->*field) : nullptr;
  return m ? 0 : -1;
}
// Adds f over the manager and, by recursion, all levels of sub managers.
template <class F>
uint32_t total(connect_manager* m, F f) {
  uint32_t sum = f(m);
  for (connect_manager* sub : subs(m)) sum += total(sub, f);
  return sum;
}
}  // namespace

int cm_get_connecting_server_pipe_list(connect_manager* m, tagLIST** out) {
  return give_list(m, &connect_manager::_connecting_server_pipe_list, out);
}
int cm_get_working_server_pipe_list(connect_manager* m, tagLIST** out) {
  return give_list(m, &connect_manager::_working_server_pipe_list, out);
}
int cm_get_connecting_peer_pipe_list(connect_manager* m, tagLIST** out) {
  return give_list(m, &connect_manager::_connecting_peer_pipe_list, out);
}
int cm_get_working_peer_pipe_list(connect_manager* m, tagLIST** out) {
  return give_list(m, &connect_manager::_working_peer_pipe_list, out);
}
int cm_get_cdn_pipe_list(connect_manager* m, tagLIST** out) {
  return give_list(m, &connect_manager::_cdn_pipe_list, out);
}

uint32_t cm_get_connecting_server_pipe_num(connect_manager* m) {
  return total(m, [](connect_manager* c) { return list_size(&c->_connecting_server_pipe_list); });
}
uint32_t cm_get_working_server_pipe_num(connect_manager* m) {
  return total(m, [](connect_manager* c) { return list_size(&c->_working_server_pipe_list); });
}
uint32_t cm_get_connecting_peer_pipe_num(connect_manager* m) {
  return total(m, [](connect_manager* c) { return list_size(&c->_connecting_peer_pipe_list); });
}
uint32_t cm_get_working_peer_pipe_num(connect_manager* m) {
  return total(m, [](connect_manager* c) { return list_size(&c->_working_peer_pipe_list); });
}
uint32_t cm_get_working_cdn_pipe_num(connect_manager* m) {
  return total(m, [](connect_manager* c) {
    uint32_t n = 0;
    for (void* p : items(&c->_cdn_pipe_list)) n += static_cast<data_pipe*>(p)->_state == PIPE_STATE_WORKING;
    return n;
  });
}

// Refreshes the server and peer speeds as well as summing them, so it has side effects. It also
// sets _all_pipes_wait, which needs at least one working pipe and both kinds waiting; that flag
// keeps cm_update_idle_status from calling the task idle.
uint32_t cm_get_current_task_speed(connect_manager* m) {
  return total(m, [](connect_manager* c) {
    uint32_t server_wait = 1;
    uint32_t peer_wait = 1;
    cm_update_server_pipe_speed(c, &server_wait);
    cm_update_peer_pipe_speed(c, &peer_wait);
    const bool any = list_size(&c->_working_server_pipe_list) + list_size(&c->_working_peer_pipe_list) > 0;
    c->_all_pipes_wait = any && server_wait && peer_wait ? 1 : 0;
    return c->_server_speed + c->_peer_speed + cdn_speed(c);
  });
}
// Returns the sum from the last update without measuring again; the CDN query below does measure.
uint32_t cm_get_current_task_server_speed(connect_manager* m) {
  return total(m, [](connect_manager* c) { return c->_server_speed; });
}
uint32_t cm_get_current_task_peer_speed(connect_manager* m) {
  return total(m, [](connect_manager* c) { return c->_peer_speed; });
}
uint32_t cm_get_cdn_speed(connect_manager* m) { return total(m, [](connect_manager* c) { return cdn_speed(c); }); }
uint32_t cm_get_current_connect_manager_cdn_speed(connect_manager* m) { return cdn_speed(m); }
uint32_t cm_get_upload_speed(connect_manager* m) { return m->_upload_speed; }

// The first server in use whose name is rated 1 wins. Failing that, the origin is asked and its
// own result is returned, whatever it is. The buffer is cleared before each attempt so that no
// rest of an earlier, longer name remains.
int cm_get_excellent_filename(connect_manager* m, char* buffer, uint32_t length) {
  if (!buffer || length == 0) return 0;
  for (void* r : items(&m->_using_server_res_list)) {
    auto* res = static_cast<resource*>(r);
    const cm_pipe_kind* row = cm_kind_of_resource(res);
    std::memset(buffer, 0, length);
    if (row && row->resource_get_file_name && row->resource_get_file_name(res, buffer, length) == 1) return 1;
  }
  if (m->_origin_res) {
    const cm_pipe_kind* row = cm_kind_of_resource(m->_origin_res);
    std::memset(buffer, 0, length);
    if (row && row->resource_get_file_name) return row->resource_get_file_name(m->_origin_res, buffer, length);
  }
  return 0;
}

// The task asks for servers only when its idle list is short, its speed is under the refusal limit
// and it is not restricted to the origin. An unknown file index needs nothing.
uint32_t cm_is_need_more_server_res(connect_manager* manager, int32_t file_index) {
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  return !m->_refuse_more_res && m->_need_more_server_res && !m->_origin_only;
}

uint32_t cm_is_need_more_peer_res(connect_manager* manager, int32_t file_index) {
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 0;
  return !m->_refuse_more_res && m->_need_more_peer_res && !m->_origin_only;
}

int cm_is_need_more_cdn_res(connect_manager* manager, int32_t file_index) {
  connect_manager* m = nullptr;
  if (int rc = cm_get_sub_connect_manager(manager, file_index, &m); rc != 0) return rc;
  return list_size(&m->_cdn_res_list) < cm_cdn_res_num() ? 1 : 0;
}

uint32_t cm_is_global_need_more_res() { return gcm_is_need_more_res(); }

uint32_t cm_is_idle_status(connect_manager* manager, int32_t file_index) {
  connect_manager* m = nullptr;
  // A file without a manager counts as idle.
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return 1;
  return m->_idle;
}

int cm_set_not_idle_status(connect_manager* m) {
  m->_idle = 0;
  m->_idle_ticks = 0;
  return 0;
}

// Points into the manager, so the figures keep changing and the pointer must not outlive it.
cm_report_para* cm_get_report_para(connect_manager* manager, int32_t file_index) {
  connect_manager* m = nullptr;
  if (cm_get_sub_connect_manager(manager, file_index, &m) != 0) return nullptr;
  return &m->_report_para;
}

// The request is capped by the network: 80 becomes 50 on a fast one and 10 on a slower one. It
// then goes to the global limit or to the per-task setting, depending on which strategy is active.
int cm_set_task_max_pipe(uint32_t count) {
  const uint32_t cap = kx_get_net_type() >= CM_NET_TYPE_FAST ? 50 : 10;
  count = std::min(count, cap);
  if (gcm_is_global_strategy()) return gcm_set_max_pipe_num(count);
  return cm_set_settings_max_pipe(count);
}

// --- used by the cross-task dispatch ------------------------------------------------------------

namespace cm_detail {
// The leading :: picks the file's own helper; without it these functions would call themselves.
bool peers_verifiable(connect_manager* m) { return ::peers_verifiable(m); }
int move_res(tagLIST* from, tagLIST* to, resource* res) { return ::move_res(from, to, res); }
std::vector<void*> items(tagLIST* list) { return ::items(list); }
bool list_has(tagLIST* list, void* element) { return ::list_has(list, element); }
// Null when the kind has no host function, as in the default peer row.
const char* server_host(resource* res) {
  const cm_pipe_kind* row = cm_kind_of_resource(res);
  return row && row->resource_host ? row->resource_host(res) : nullptr;
}
// The exception covers ordinary HTTP server pipes. Peer and CDN pipes are closed even if their
// other end is on the local network, and a pipe whose host is unknown closes too.
void close_pipes_except_local(connect_manager* m) {
  auto local = [](data_pipe* p) {
    if (p->_type != PIPE_TYPE_HTTP) return false;
    const char* host = server_host(p->_resource);
    return host && kx_check_if_in_nat_host(host) == 1;
  };
  close_pipes_of(m, true, local);
  close_pipes_of(m, false, [](data_pipe*) { return false; });
  close_cdn_pipes_if(m, nullptr);
}
}  // namespace cm_detail
