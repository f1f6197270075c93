/*
 * Runs the cloud-storage client's requests and reports their outcome through the callers'
 * callbacks. A request is built into an rc_action and posted by rc_post_req; engine events then
 * record its status, bytes and state. The dispatch timer drives rc_handle_action_list, which takes
 * finished actions off the list and has handle_reply parse the reply, update the local tree and
 * call back. Downloads and uploads share the list but are polled through their task ids. Session
 * data sits in g_rc, while g_lock covers what both threads touch.
 */
#include "evm/roam_case/rc_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/roam_case/rc_file_mgr.h"
#include "evm/roam_case/roam_case.h"
#include "evm/roam_case/rc_tree.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "runtime/common/clock.h"
#include "runtime/common/format.h"
#include "runtime/common/identity.h"
#include "runtime/common/log.h"

namespace {

// As used here, state is 0 without a session, 2 once a login reply is accepted and 3 while a
// logout is out. The value 1 arrives only through rc_set_rc_state, and rc_logout accepts it like
// 2. A timer id of 0 means that no timer runs.
struct client_state {
  uint32_t upload_timer_id;
  char url[128];
  uint32_t state;
  rc_base base;
  char jump_key[64];
  uint32_t login_time;
  uint32_t total_kb, used_kb;
  char cookie[512];
  char ref_page[512];
  uint32_t dispatch_timer_id;
};

client_state g_rc{};
// The action list and every action field the engine-thread events write
// (status, result, received length, state, the list file) are guarded by
// this lock. The list itself changes on the manager thread only. The lock is
// never held across an engine call: closing a request waits for its events.
std::recursive_mutex g_lock;
std::list<rc_action*> g_actions;
// Actions with a request out, by the key their events carry: from the post
// until the client is done with them and the engine has handed back all it
// was lent. A late event of a freed action finds no key.
std::map<uint64_t, rc_action*> g_posted;
// Starts at 1 because an engine_key of 0 marks an action with no request out.
uint64_t g_next_key = 1;

// Cuts the text to width - 1 characters and terminates it, so 70 characters into a 64-byte field
// leave 63. A null text gives an empty string; width must be at least 1.
void copy_text(char* out, size_t width, const char* text) {
  size_t n = text ? strnlen(text, width - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}

// In seconds: a listing may be long and gets 20, a logout gets 2, and the rest get 10.
uint32_t timeout_of(const rc_action* a) {
  if (a->type == RC_ACTION_LOGOUT) return 2;
  if (a->type == RC_ACTION_LIST) return 20;
  return 10;
}

// The caller holds g_lock. Only the pointer is compared, so the action itself is not read.
bool in_list(rc_action* a) { return std::find(g_actions.begin(), g_actions.end(), a) != g_actions.end(); }

int rc_dispatch_timeout(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  // A cancelled timer also reports here; it must not run the dispatch, only mark the timer as
  // gone.
  if (code == KX_MSG_CANCELLED) {
    g_rc.dispatch_timer_id = 0;
    return 0;
  }
  rc_handle_action_list();
  return 0;
}

// Called after each successful post. The id check keeps it to one timer, and a failed start leaves
// the id at 0 so that the next post tries again.
void start_dispatch() {
  if (g_rc.dispatch_timer_id != 0) return;
  uint32_t id = 0;
  if (em_start_timer(rc_dispatch_timeout, -1, 100, 0, nullptr, &id) == 0) g_rc.dispatch_timer_id = id;
}

void rc_stop_dispatch() {
  if (g_rc.upload_timer_id) em_cancel_timer(g_rc.upload_timer_id);
  g_rc.upload_timer_id = 0;
  if (g_rc.dispatch_timer_id) em_cancel_timer(g_rc.dispatch_timer_id);
  g_rc.dispatch_timer_id = 0;
}

// Setting -1 makes a repeated call do nothing, which matters because the finish event closes the
// file and handle_list or cancel_action closes it again.
void close_list_file(rc_action* a) {
  if (a->list.list_fd >= 0) ::close(a->list.list_fd);
  a->list.list_fd = -1;
}

// The client is done with the action: it is freed now, or by the event that
// hands back the last of its buffers the engine still holds.
void retire(rc_action* a) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // The buffers live inside the action, so freeing it while the engine still holds one would
    // leave the engine writing into freed memory. The action stays in g_posted so that the
    // callback can find it and finish the job.
    if (a->engine_key != 0 && a->lent != 0) {
      a->retired = 1;
      return;
    }
    if (a->engine_key != 0) g_posted.erase(a->engine_key);
    a->engine_key = 0;
  }
  rc_free_action(a);
}

// Engine thread.
int32_t rc_mini_http_post_callback(const ev_http_event* e) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  const auto found = g_posted.find(e->user_data);
  if (found == g_posted.end()) return -1;
  rc_action* a = found->second;
  // Each of these two events hands one buffer back: the body when it was sent, a receive buffer
  // when data came. The count is lowered before the checks below, so it stays right for cancelled
  // actions too.
  if ((e->type == EV_HTTP_DATA || e->type == EV_HTTP_POST_SENT) && a->lent) --a->lent;
  if (a->retired) {
    if (a->lent == 0) {
      g_posted.erase(found);
      rc_free_action(a);
    }
    return -1;
  }
  // An action off the list but not yet retired is being cancelled or handled by the manager
  // thread, so the event must not change its fields.
  if (!in_list(a)) return -1;
  switch (e->type) {
    case EV_HTTP_HEADER:
      if (e->header) a->status = e->header->status_code;
      return 0;
    case EV_HTTP_POST_SENT:
      kx_log_debug("\n rc_mini_http_post_callback:EHT_NOTIFY_SENT_DATA:data_len=%u\n", e->sent_length);
      return 0;
    case EV_HTTP_BUFFER_WANTED:
      if (!e->buffer || !e->buffer_length) return -1;
      // A listing is written to a file piece by piece, so the whole receive buffer can be reused
      // from its start each time.
      if (a->type == RC_ACTION_LIST) {
        *e->buffer = reinterpret_cast<uint8_t*>(a->recv);
        *e->buffer_length = RC_RECV_CAPACITY;
        ++a->lent;
        return 0;
      }
      // Later pieces go behind the earlier ones; a reply that does not fit fails.
      if (a->recv_length >= RC_RECV_CAPACITY) {
        a->result = RC_ERR_GUNZIP;
        return -1;
      }
      *e->buffer = reinterpret_cast<uint8_t*>(a->recv) + a->recv_length;
      *e->buffer_length = RC_RECV_CAPACITY - a->recv_length;
      ++a->lent;
      return 0;
    // For a listing, recv_length is the file offset reached so far: after a first piece of 32768
    // bytes, a second of 1000 is written at 32768 and the length becomes 33768. For other types it
    // is the fill level of the receive buffer.
    case EV_HTTP_DATA: {
      if (a->type == RC_ACTION_LIST) {
        // Opened with the first piece, so a reply without a body creates no file.
        if (a->list.list_fd < 0) {
          ::unlink(a->list.list_file);
          a->list.list_fd = ::open(a->list.list_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (a->list.list_fd < 0) return -1;
        }
        uint32_t done = 0;
        // pwrite may write less than asked, so the loop goes on from done until the piece is out;
        // an error or a zero write ends the transfer.
        while (done < e->received_length) {
          ssize_t n = ::pwrite(a->list.list_fd, e->received_buffer + done, e->received_length - done,
                               static_cast<off_t>(a->recv_length) + done);
          if (n <= 0) return -1;
          done += static_cast<uint32_t>(n);
        }
        a->recv_length += done;
        // Checked after the write, so the file can pass the limit by up to one piece before the
        // transfer is refused.
        if (a->recv_length > RC_LIST_FILE_MAX) return -1;
        return 0;
      }
      uint32_t room = RC_RECV_CAPACITY - a->recv_length;
      if (e->received_length > room) {
        a->recv_length = RC_RECV_CAPACITY;
        a->result = RC_ERR_GUNZIP;
        return -1;
      }
      a->recv_length += e->received_length;
      return 0;
    }
    case EV_HTTP_FINISHED:
      // An error already noted, such as a reply that did not fit, wins over the engine's own
      // result.
      if (a->result == 0) a->result = static_cast<uint32_t>(e->result);
      if (a->type == RC_ACTION_LIST) close_list_file(a);
      // State is what the dispatch polls, so it is set last, after the result is final and the
      // list file is closed.
      a->state = a->result != 0 ? 4 : 3;
      return 0;
    default:
      return 0;
  }
}

// The record lives on this stack frame, so the callback has to copy whatever it wants to keep. The
// same holds for the other records built in these functions.
void report_file(rc_action* a, uint32_t result, const char* local_path) {
  if (!a->callback) return;
  rc_file_resp r{};
  r.user_data = a->user_data;
  r.result = result;
  copy_text(r.local_path, sizeof r.local_path, local_path);
  copy_text(r.remote_path, sizeof r.remote_path, a->remote_path);
  reinterpret_cast<rc_record_callback>(a->callback)(&r);
}

void report_result(rc_action* a, uint32_t result) {
  if (a->callback) reinterpret_cast<rc_result_callback>(a->callback)(a->user_data, result);
}

void report_session(rc_action* a, uint32_t result, bool space) {
  if (!a->callback) return;
  rc_session_resp r{a->user_data, result, space ? a->account.total_kb : 0, space ? a->account.used_kb : 0};
  reinterpret_cast<rc_record_callback>(a->callback)(&r);
}

// Drops what identifies the session. The device fields, the space figures, the cookie and the ref
// page stay as they are.
void clear_session() {
  g_rc.base.user_id = 0;
  g_rc.jump_key[0] = '\0';
  g_rc.base.session_id[0] = '\0';
  g_rc.login_time = 0;
}

// Parses the reply in the receive buffer; the decoding failure, else the
// parse's first error.
uint32_t parse(rc_action* a, int (*parser)(const char*, uint32_t, rc_action*)) {
  int r = parser(a->recv, a->recv_length, a);
  return r != 0 ? static_cast<uint32_t>(r) : a->result;
}

std::string list_temp_dir() { return em_get_system_path() + "/roam_case_list_xml_file"; }

// Looks the node up by path at this moment rather than using a stored id. Without an open tree or
// a matching node nothing happens.
void delete_node_at(rc_action* a) {
  uint32_t node = 0;
  if (rc_get_tree_id() && rc_get_tree_node_id(a->remote_path, a->is_dir, &node) == 0)
    rc_delete_node(node, a->is_dir);
}

void handle_list(rc_action* a) {
  uint32_t result = a->result;
  rc_file_list list{};
  if (result == 0) {
    int r = rc_parse_resp_list_xml_file(a->list.list_file, list_temp_dir().c_str(), a);
    result = r != 0 ? static_cast<uint32_t>(r) : 0;
  }
  if (result == 0) {
    // The status decides where the answer comes from. 102 and 404 mean the directory is gone: its
    // node is deleted and 404 is reported. 304 means unchanged, so the list is read from the local
    // tree, which fails with 103435 if the directory is not known there. 200 uses the parsed items
    // and stores them in the tree if the directory has a node.
    uint32_t dir = 0;
    int found = rc_get_tree_id() ? rc_get_tree_node_id(a->remote_path, 1, &dir) : -1;
    uint32_t status = a->status;
    if (status == 102 || status == 404) {
      if (found == 0) rc_delete_node(dir, 1);
      result = 404;
    } else if (status == 304) {
      result = found == 0 ? static_cast<uint32_t>(rc_get_file_list_in_tree(a->remote_path, dir, a->list.start_index,
                                                                          a->list.max_count, a->list.order,
                                                                          a->list.from_end, &list))
                          : 103435u;
    } else if (status == 200 && a->result == 0) {
      rc_make_entries_from_items(a, &list);
      if (found == 0) rc_set_file_list_resp_to_tree(a);
    } else {
      // Any other status becomes the result itself, so a 500 is reported as 500 unless the parse
      // left an error.
      result = a->result ? a->result : status;
    }
  }
  list.user_data = a->user_data;
  list.result = result;
  // The entries are freed straight after the callback returns, so it must not keep pointers into
  // the list.
  if (a->callback) reinterpret_cast<rc_record_callback>(a->callback)(&list);
  rc_free_file_list(&list);
  close_list_file(a);
  ::unlink(a->list.list_file);
}

void handle_reply(rc_action* a) {
  // The tree may have changed since the post, so the node id is looked up again before the
  // handlers use it.
  if (rc_get_tree_id() && a->remote_path[0]) {
    uint32_t node = 0;
    if (rc_get_tree_node_id(a->remote_path, a->is_dir, &node) == 0) a->node_id = node;
  }
  // Kept apart because the parsers can also set a->result. A non-zero transfer means there is no
  // usable reply, and the handlers below then skip the parse.
  uint32_t transfer = a->result;
  switch (a->type) {
    case RC_ACTION_LIST:
      handle_list(a);
      break;
    case RC_ACTION_LOGIN: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_login_xml);
      if (r != 0) {
        g_rc.state = 0;
        report_session(a, r, false);
        break;
      }
      copy_text(g_rc.base.session_id, 64, a->login_session_id);
      kx_time(&g_rc.login_time);
      g_rc.state = 2;
      // A login is not reported yet: the account request takes over the user data and callback,
      // and its reply makes the report. Only if it cannot be posted is the session closed and the
      // failure reported here.
      int s = rc_account(a->user_data, reinterpret_cast<rc_record_callback>(a->callback), 1);
      if (s != 0) {
        rc_logout();
        report_session(a, static_cast<uint32_t>(s), false);
      }
      break;
    }
    case RC_ACTION_LOGOUT:
      // The session is dropped whatever the reply says, and no callback is made.
      if (transfer == 0) parse(a, rc_parse_resp_logout_xml);
      g_rc.state = 0;
      clear_session();
      break;
    case RC_ACTION_ACCOUNT: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_account_xml);
      if (r == 0) {
        copy_text(g_rc.cookie, sizeof g_rc.cookie, a->account.cookie);
        g_rc.total_kb = a->account.total_kb;
        g_rc.used_kb = a->account.used_kb;
        copy_text(g_rc.ref_page, sizeof g_rc.ref_page, a->account.ref_page);
        if (a->account.open_tree && rc_get_tree_id() == 0)
          r = static_cast<uint32_t>(rc_open_tree(g_rc.base.user_id));
      }
      // With open_tree set this is the second half of a login, so a failure here undoes the login.
      // A plain account refresh that fails leaves the session as it was.
      if (r != 0 && a->account.open_tree) rc_logout();
      report_session(a, r, true);
      break;
    }
    case RC_ACTION_REMOVE: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_remove_xml);
      // If the server no longer has the item, the goal is reached: 102 and 404 also delete the
      // local node and are reported as 0. A failed transfer proves nothing, so the node stays.
      if (transfer == 0 && (r == 0 || r == 102 || r == 404)) {
        delete_node_at(a);
        r = 0;
      }
      report_result(a, r);
      break;
    }
    case RC_ACTION_COPY:
    case RC_ACTION_MOVE: {
      uint32_t r = transfer ? transfer
                            : parse(a, a->type == RC_ACTION_COPY ? rc_parse_resp_copy_xml : rc_parse_resp_move_xml);
      // Here a missing source is an error: its stale local node is removed and both codes are
      // reported as 404.
      if (transfer == 0 && (r == 102 || r == 404)) {
        delete_node_at(a);
        r = 404;
      } else if (r == 0 && rc_get_tree_id()) {
        r = static_cast<uint32_t>(a->type == RC_ACTION_COPY ? rc_copy_node_in_tree(a) : rc_move_node_in_tree(a));
      }
      report_result(a, r);
      break;
    }
    case RC_ACTION_MAKEDIR: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_makedir_xml);
      if (r == 0 && rc_get_tree_id()) r = static_cast<uint32_t>(rc_add_node_to_tree(a));
      report_result(a, r);
      break;
    }
    case RC_ACTION_ADD: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_add_xml);
      if (r == 0) {
        if (rc_get_tree_id()) r = static_cast<uint32_t>(rc_add_node_to_tree(a));
        // A result of 1 tells the caller that the file's content still has to be uploaded, 0 that
        // it need not be.
        if (r == 0) r = a->add.need_upload ? 1 : 0;
      }
      report_file(a, r, a->add.local_path);
      break;
    }
    case RC_ACTION_QUERY: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_query_xml);
      if (r == 0) {
        uint32_t state = a->query.upload_state;
        if (state == 0 || state == 1 || state == 2 || state == 6) {
          // Still running: a new query reports later.
          uint32_t node = 0;
          bool known = rc_get_tree_id() && rc_get_tree_node_id(a->remote_path, 0, &node) == 0;
          // Leaves the switch without a report, since the new query now carries the callback;
          // reporting here as well would call it twice. This action is still retired below. If the
          // node is unknown or the query cannot be posted, the caller gets 0.
          if (known && rc_query(a->remote_path, a->query.local_path, a->query.transaction_id, a->user_data,
                                reinterpret_cast<rc_record_callback>(a->callback)) == 0)
            break;
          r = 0;
        } else if (state == 4) {
          if (rc_get_tree_id()) rc_set_node_upload_info(a);
          r = 0;
        } else {
          // The remaining states are failures to the caller and serve as the result, so state 5 is
          // reported as 5.
          r = state;
        }
      }
      report_file(a, r, a->query.local_path);
      break;
    }
    case RC_ACTION_STAT:
      if (transfer == 0) parse(a, rc_parse_resp_stat_xml);
      break;
    case RC_ACTION_THUMBNAIL: {
      if (a->thumbnail.fd >= 0) ::close(a->thumbnail.fd);
      a->thumbnail.fd = -1;
      // A transfer that succeeded may still carry an error page, so any status but 200 becomes the
      // result and the file is removed.
      uint32_t r = transfer ? transfer : (a->status != 200 ? a->status : 0);
      if (r != 0) ::unlink(a->thumbnail.path);
      report_file(a, r, a->thumbnail.path);
      break;
    }
    case RC_ACTION_PLAYVOD: {
      uint32_t r = transfer ? transfer : parse(a, rc_parse_resp_playvod_xml);
      if (a->callback) {
        rc_playvod_resp p{};
        p.user_data = a->user_data;
        p.result = r;
        if (r == 0) {
          copy_text(p.url, sizeof p.url, a->playvod.url);
          p.video_time = a->playvod.video_time;
          p.remain_time = a->playvod.remain_time;
          p.trans_state = a->playvod.trans_state;
          p.bit_rate = a->playvod.bit_rate;
          p.frame_rate = a->playvod.frame_rate;
        }
        reinterpret_cast<rc_record_callback>(a->callback)(&p);
      }
      break;
    }
    default:
      break;
  }
  // Comes last because the handlers read the action's fields up to this point; a must not be used
  // afterwards.
  retire(a);
}

// The action has already left the list.
void rc_action_finished(rc_action* a) {
  // Closing first ends the request's events before the reply is read. It is done without g_lock,
  // which those events need.
  if (a->http_id) iev_http_close(a->http_id);
  a->http_id = 0;
  handle_reply(a);
}

void rc_delete_task_tmp_file(rc_action* a) {
  std::string path = a->download.local_path;
  ::unlink(path.c_str());
  // Splits "/a/b.mp4" into "/a" and "b.mp4" for the engine's own temporary file. A path without a
  // slash only gets the unlink.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos)
    iev_remove_tmp_file(path.substr(0, slash).c_str(), path.substr(slash + 1).c_str());
}

// The state is read before the task is deleted and decides the rest; a task that cannot be found
// counts as 5. States 1, 4 and 5 remove the file, 2 and 3 keep it and note the download in the
// tree. Only 2 to 4 are reported, so stopping a running download makes no callback. Frees the
// action.
void rc_stop_download_file(rc_action* a) {
  ev_task_info info{};
  uint32_t state = iev_get_task_info(a->http_id, &info) == 0 ? info.state : 5;
  if (state == 1 || state == 4 || state == 5) rc_delete_task_tmp_file(a);
  else if ((state == 2 || state == 3) && rc_get_tree_id()) rc_set_node_download_info(a);
  iev_stop_task(a->http_id);
  iev_delete_task(a->http_id);
  rc_remove_action_from_list(a);
  if (state >= 2 && state <= 4) report_file(a, a->result, a->download.local_path);
  rc_free_action(a);
}

void rc_update_download_action(rc_action* a) {
  ev_task_info info{};
  if (iev_get_task_info(a->http_id, &info) != 0) return;
  if (info.state != 1 && info.state != 3 && info.state != 4) return;
  a->download.downloaded = info.downloaded_size;
  a->download.speed = info.speed;
  if (a->download.file_size == 0) a->download.file_size = info.file_size;
  // Progress is in ten-thousandths: 50 of 200 bytes gives 2500. The check avoids a division by
  // zero while the size is unknown.
  if (a->download.file_size)
    a->download.progress = static_cast<uint32_t>(info.downloaded_size * 10000 / a->download.file_size);
  if (info.state == 4) {
    rc_delete_task_tmp_file(a);
    a->result = info.failure_code;
  }
  // Must stay the last step, since the call frees the action.
  if (info.state == 3 || info.state == 4) rc_stop_download_file(a);
}

void rc_stop_upload_file(rc_action* a) {
  rc_upload_task_info info{};
  int r = rc_get_upload_task_info(a->http_id, &info);
  // If the task cannot be asked, it is treated as failed, so the caller still gets a report with
  // the error.
  if (r != 0) {
    a->result = static_cast<uint32_t>(r);
    info.state = 4;
  }
  bool query_took_over = false;
  // The data is sent, but the server may still be working on it. A query follows it up and
  // inherits the callback, and the upload itself reports only if that query could not be started.
  if (info.state == 3) {
    uint32_t node = 0;
    if (rc_get_tree_id() && rc_get_tree_node_id(a->remote_path, 0, &node) == 0)
      query_took_over = rc_query(a->remote_path, a->upload.local_path, a->upload.transaction_id, a->user_data,
                                 reinterpret_cast<rc_record_callback>(a->callback)) == 0;
  }
  rc_destroy_upload_task(a->http_id);
  rc_remove_action_from_list(a);
  if (info.state == 4 || (info.state == 3 && !query_took_over)) report_file(a, a->result, a->upload.local_path);
  rc_free_action(a);
}

void rc_update_upload_action(rc_action* a) {
  rc_upload_task_info info{};
  if (rc_get_upload_task_info(a->http_id, &info) != 0) return;
  if (info.state == 4) {
    a->result = info.error_code;
    rc_stop_upload_file(a);
  } else if (info.state == 3) {
    rc_stop_upload_file(a);
  } else if (info.state == 1) {
    a->upload.uploaded = info.uploaded_size;
    a->upload.speed = info.speed;
    a->upload.progress = info.total_size ? static_cast<uint32_t>(info.uploaded_size * 10000 / info.total_size) : 0;
    a->upload.pieces = info.pieces;
  }
}

// Ends an action without a reply: the request closed, the action freed.
void cancel_action(rc_action* a) {
  // Off the list first, so that events arriving during the close are turned away and do not write
  // to a list file that is about to be closed. The caller's callback is not called.
  rc_remove_action_from_list(a);
  if (a->http_id) iev_http_close(a->http_id);
  if (a->type == RC_ACTION_LIST) {
    close_list_file(a);
    ::unlink(a->list.list_file);
  } else if (a->type == RC_ACTION_THUMBNAIL) {
    if (a->thumbnail.fd >= 0) ::close(a->thumbnail.fd);
    ::unlink(a->thumbnail.path);
  }
  retire(a);
}

rc_action* new_session_action(uint32_t type) {
  rc_action* a = rc_new_action(type);
  if (!a) return nullptr;
  a->gzip = 1;
  a->encrypt = 1;
  // Copies the key into the action now, so a later clear_session does not change a request already
  // built.
  rc_get_aes_key(a->cookie);
  return a;
}

}  // namespace

void rc_set_rc_state(uint32_t state) { g_rc.state = state; }
uint32_t rc_get_rc_state() { return g_rc.state; }
void rc_set_user_id(uint64_t user_id) { g_rc.base.user_id = user_id; }
void rc_set_session_id(const char* text) { copy_text(g_rc.base.session_id, 64, text); }
void rc_set_jump_key(const char* text) { copy_text(g_rc.jump_key, 64, text); }
void rc_set_login_time_stamp(uint32_t seconds) { g_rc.login_time = seconds; }
void rc_set_user_space(uint32_t total_kb, uint32_t used_kb) {
  g_rc.total_kb = total_kb;
  g_rc.used_kb = used_kb;
}
void rc_get_user_space(uint32_t* total_kb, uint32_t* used_kb) {
  *total_kb = g_rc.total_kb;
  *used_kb = g_rc.used_kb;
}
void rc_set_cookie(const char* text) { copy_text(g_rc.cookie, sizeof g_rc.cookie, text); }
void rc_set_ref_page(const char* text) { copy_text(g_rc.ref_page, sizeof g_rc.ref_page, text); }
const rc_base* rc_get_base() { return &g_rc.base; }

// The buffer must hold RC_COOKIE_LINE bytes, 18 + 63 + 1 = 82. The line end is added by
// rc_post_req.
int rc_get_aes_key(char* out) {
  // 18 characters of prefix and a key text of up to 63 characters.
  return kx_snprintf(out, RC_COOKIE_LINE, "Cookie: sessionid=%s", g_rc.jump_key) < 0 ? -1 : 0;
}

int rc_init_mgr() {
  if (g_rc.state != 0) return RC_ERR_STATE;
  copy_text(g_rc.base.device, 64, "Apple Roamcase 1.0");
  get_peerid(g_rc.base.peer_id, 16);
  kx_get_device_name(g_rc.base.device_name, 64);
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_actions.clear();
  }
  rc_make_xml_file_store_dir();
  return 0;
}

int rc_uninit_mgr() { return 0; }

int rc_clean() {
  rc_clear_action_list();
  rc_close_tree();
  return 0;
}

// On success the action belongs to the list and the dispatch. On failure it still belongs to the
// caller, who has to free it.
int rc_post_req(rc_action* a, uint32_t* request_id) {
  char host[256] = "";
  em_settings_get_str_item("rc.server_host", host);
  if (!host[0]) return RC_ERR_NO_HOST;
  int32_t port = 80;
  em_settings_get_int_item("rc.server_port", &port);
  int n = kx_snprintf(g_rc.url, sizeof g_rc.url, "http://%s:%u/wireless_interface", host,
                      static_cast<uint32_t>(port));
  if (n < 0 || n >= static_cast<int>(sizeof g_rc.url)) return RC_ERR_NO_HOST;
  ev_http_request req{};
  req.url = g_rc.url;
  req.url_length = static_cast<uint32_t>(n);
  // Declared outside the block because req keeps a pointer into it until iev_http_post is called.
  std::string extra;
  if (a->encrypt) {
    extra = std::string(a->cookie) + "\r\n";
    req.extra_headers = extra.c_str();
    req.extra_headers_length = static_cast<uint32_t>(extra.size());
  }
  req.post_content_length = a->body_length;
  req.send_gzip = a->gzip;
  req.accept_gzip = a->gzip;
  req.post_data = reinterpret_cast<const uint8_t*>(a->body);
  req.post_data_length = a->body_length;
  req.recv_buffer = reinterpret_cast<uint8_t*>(a->recv);
  req.recv_buffer_length = RC_RECV_CAPACITY;
  a->recv_size = RC_RECV_CAPACITY;
  req.callback = rc_mini_http_post_callback;
  req.timeout_s = timeout_of(a);
  // The action's address makes the name unique among the actions alive at the same time.
  if (a->type == RC_ACTION_LIST && !a->list.list_file[0])
    snprintf(a->list.list_file, sizeof a->list.list_file, "%s/list_%p.xml", list_temp_dir().c_str(),
             static_cast<void*>(a));
  // The events check membership, so the action joins the list before the
  // request can answer.
  // The body and the receive buffer are the engine's from the start.
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    a->state = 1;
    a->engine_key = g_next_key++;
    // A request with a body starts with 2 buffers lent, one without a body with 1.
    a->lent = (req.post_content_length ? 1 : 0) + (req.recv_buffer_length ? 1 : 0);
    a->retired = 0;
    g_posted[a->engine_key] = a;
    g_actions.push_back(a);
    req.user_data = static_cast<uintptr_t>(a->engine_key);
  }
  int32_t r = iev_http_post(&req, request_id);
  // With no event to come, nothing would ever lower lent, so the registration is undone in full
  // and the caller can free the action directly.
  if (r != 0) {
    // A refused start sends no event.
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_actions.remove(a);
    g_posted.erase(a->engine_key);
    a->engine_key = 0;
    a->lent = 0;
    a->state = 0;
    return r == 0x0FFFFFFF ? -1 : r;
  }
  {
    // Events may already have run by now; they find the action by its key and do not need http_id.
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    a->http_id = *request_id;
  }
  return 0;
}

int rc_post_action(rc_action* a) {
  uint32_t id = 0;
  int r = rc_post_req(a, &id);
  if (r != 0) return r;
  start_dispatch();
  return 0;
}

// Adding an action twice has no effect, so it is handled once per dispatch.
int rc_add_action_to_list(rc_action* a) {
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!in_list(a)) g_actions.push_back(a);
  }
  start_dispatch();
  return 0;
}

// Takes the action off the list without freeing it; that stays with the caller.
int rc_remove_action_from_list(rc_action* a) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (!in_list(a)) return RC_ERR_NOT_IN_LIST;
  g_actions.remove(a);
  return 0;
}

int rc_check_action_in_list(rc_action* a) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return in_list(a) ? 0 : RC_ERR_NOT_IN_LIST;
}

// Returns the first match in list order. The lock ends with the call, so the pointer is good only
// until the dispatch or a clear frees the action.
rc_action* rc_get_action_by_remote_path(const char* path) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  for (rc_action* a : g_actions)
    if (strcmp(a->remote_path, path) == 0) return a;
  return nullptr;
}

rc_action* rc_get_first_action(const char* dir_path, const char* name) {
  std::string d(dir_path);
  // Joins with exactly one added slash where needed: "/a" and "b" give "/a/b", "/" and "b" give
  // "/b".
  std::string path = (!d.empty() && d.back() == '/') ? d + name : d + "/" + name;
  return rc_get_action_by_remote_path(path.c_str());
}

uint32_t rc_action_count() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return static_cast<uint32_t>(g_actions.size());
}

uint32_t rc_dispatch_timer_id() { return g_rc.dispatch_timer_id; }

// Counts the actions the client has finished with that wait for the engine to return their
// buffers.
uint32_t rc_held_action_count() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  uint32_t n = 0;
  for (const auto& entry : g_posted) n += entry.second->retired ? 1 : 0;
  return n;
}

int rc_logout() {
  if (g_rc.state != 1 && g_rc.state != 2) return RC_ERR_STATE;
  // Ends the other requests and closes the tree before the logout is posted, because this call
  // empties the list and would cancel the logout too.
  rc_clean();
  rc_action* a = new_session_action(RC_ACTION_LOGOUT);
  if (!a) return -1;
  int r = rc_build_req_logout(&g_rc.base, a);
  if (r == 0) r = rc_post_action(a);
  if (r != 0) {
    rc_free_action(a);
    return r;
  }
  // Set only after a successful post; a failed one leaves the state as it was, so logout can be
  // tried again.
  g_rc.state = 3;
  return 0;
}

int rc_account(void* user_data, rc_record_callback callback, uint32_t open_tree) {
  rc_action* a = new_session_action(RC_ACTION_ACCOUNT);
  if (!a) return -1;
  a->user_data = user_data;
  a->callback = reinterpret_cast<void*>(callback);
  a->account.open_tree = open_tree;
  int r = rc_build_req_account(&g_rc.base, a);
  if (r == 0) r = rc_post_action(a);
  if (r != 0) rc_free_action(a);
  return r;
}

int rc_query(const char* remote_path, const char* local_path, const char* transaction_id, void* user_data,
             rc_record_callback callback) {
  // A path must fit remote_path with its terminator; copy_text would cut it silently and the query
  // would name another file.
  if (strlen(remote_path) >= 512) return RC_ERR_PATH_TOO_LONG;
  uint32_t node = 0;
  // Needs an open tree that knows the file; without a tree the result is 103430.
  int r = rc_get_tree_id() ? rc_get_tree_node_id(remote_path, 0, &node) : 103430;
  if (r != 0) return r;
  rc_action* a = new_session_action(RC_ACTION_QUERY);
  if (!a) return -1;
  a->node_id = node;
  a->user_data = user_data;
  a->callback = reinterpret_cast<void*>(callback);
  copy_text(a->remote_path, sizeof a->remote_path, remote_path);
  copy_text(a->query.local_path, sizeof a->query.local_path, local_path);
  copy_text(a->query.transaction_id, sizeof a->query.transaction_id, transaction_id);
  r = rc_build_req_query(&g_rc.base, a);
  if (r == 0) r = rc_post_action(a);
  if (r != 0) rc_free_action(a);
  return r;
}

int rc_handle_action_list() {
  if (rc_action_count() == 0) {
    rc_stop_dispatch();
    return 0;
  }
  rc_up_task_dispatcher();
  std::list<rc_action*> snapshot;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // The handlers add and remove actions and cannot run under the lock, so the loop walks a copy.
    // An action posted meanwhile waits for the next timer tick.
    snapshot = g_actions;
  }
  for (rc_action* a : snapshot) {
    if (a->type == RC_ACTION_UPLOAD) {
      rc_update_upload_action(a);
      continue;
    }
    if (a->type == RC_ACTION_DOWNLOAD) {
      rc_update_download_action(a);
      continue;
    }
    bool done;
    {
      std::lock_guard<std::recursive_mutex> hold(g_lock);
      done = a->state == 3 || a->state == 4;
      // Removed before handling, so a late event finds it off the list and leaves the reply alone.
      if (done) g_actions.remove(a);
    }
    if (done) rc_action_finished(a);
  }
  // Counted again because a handler may have posted a follow-up, which still needs the timer.
  if (rc_action_count() == 0) rc_stop_dispatch();
  return 0;
}

int rc_clear_action_list() {
  std::list<rc_action*> snapshot;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    snapshot = g_actions;
  }
  for (rc_action* a : snapshot) {
    // Transfers go through their stop functions, which can still report to the caller; other
    // requests end without a callback.
    if (a->type == RC_ACTION_DOWNLOAD) rc_stop_download_file(a);
    else if (a->type == RC_ACTION_UPLOAD) rc_stop_upload_file(a);
    else cancel_action(a);
  }
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_actions.clear();
  }
  rc_stop_dispatch();
  return 0;
}
