// The hub queries of a P2SP task: when the shub, phub, tracker and CDN
// manager are asked and with what, what their answers do to the task, the
// two 120-second timers and the URL forms tried on the shub.
#include <cstring>
#include <set>
#include <string>

#include "engine/connect_manager/connect_manager.h"
#include "engine/download_task/download_task.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/res_query/res_query.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/codepage.h"
#include "runtime/common/settings.h"
#include "runtime/common/url.h"
#include "runtime/common/utility.h"

namespace {

constexpr uint32_t kWanted = 20;
constexpr uint8_t kTrackerWanted = 20;
constexpr uint8_t kPhubReserved = 4;
// Equals 10 * 1024 * 1024. The test against it is strictly greater, so a file of exactly 10485760
// bytes stays in origin mode and one byte more leaves it.
constexpr uint64_t kLeaveOriginSize = 10485760;

ev_p2sp_query_state& S() { return ev_g().p2sp_query; }

uint32_t now_ms() { return kx_clock_ms32(); }

// The fallback is returned by name on a failed read, so whatever the settings call may have left
// in v does not matter.
int setting_int(const char* key, int fallback) {
  int v = fallback;
  if (settings_get_int_item(key, &v) != 0) return fallback;
  return v;
}

// Clamped before the cast because the hub calls take one byte: 300 becomes 255 and -1 becomes 0,
// while a bare cast would turn 256 into 0.
uint8_t bonus_count() {
  const int v = setting_int("res_query._bonus_res_num", 20);
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The hubs hand back the requester given with the query. A null result makes each answer handler
// return PT_ERR_BAD_STATE before it touches anything.
p2sp_task* task_of(void* requester) {
  auto* r = static_cast<res_query_requester*>(requester);
  return r ? r->_task : nullptr;
}

bool dm_running(p2sp_task* t) { return dm_get_status_code(&t->_data_manager) == DM_STATUS_RUNNING; }

bool has_control_byte(const char* s) {
  for (; *s; ++s) {
    // The cast matters where char is signed: bytes from 0x80 up, which multi-byte text is full of,
    // would otherwise be negative and count as below 0x20.
    const auto c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Answer time of a query that started at `start`, into the hub's figures.
void count_answer(uint32_t start, res_query_hub_stat* s, bool failure) {
  // The signed difference survives the wrap of the 32-bit millisecond clock: start 0xFFFFFFF0 and
  // now 0x10 give 32. A start that lies ahead of now counts as 0.
  const int32_t diff = int32_t(now_ms() - start);
  const uint32_t t = diff < 0 ? 0 : uint32_t(diff);
  if (t > s->_max_ms) s->_max_ms = t;
  // A stored minimum of 0 means no time has been recorded yet, so the first answer sets it instead
  // of being compared with it.
  s->_min_ms = s->_min_ms == 0 ? t : (t < s->_min_ms ? t : s->_min_ms);
  // The running mean weighs the old average by all earlier results, so it must be worked out
  // before either counter below goes up. With an average of 100 over 3 results, a new time of 200
  // gives (200 + 300) / 4 = 125. The product is 64 bits wide so that it cannot overflow.
  const uint64_t n = uint64_t(s->_answers) + s->_failures;
  s->_avg_ms = uint32_t((t + uint64_t(s->_avg_ms) * n) / (n + 1));
  if (failure) ++s->_failures;
  else ++s->_answers;
}

bool task_cid(p2sp_task* t, uint8_t cid[CID_SIZE]) {
  return t->_cid_known && dm_get_cid(&t->_data_manager, cid) == 1;
}

// Only the gcid kept as the shub's counts here; one calculated from the content is not used for
// queries.
bool task_gcid(p2sp_task* t, uint8_t gcid[CID_SIZE]) {
  return t->_gcid_known && dm_get_shub_gcid(&t->_data_manager, gcid) == 1;
}

bool origin_url(p2sp_task* t, const char** url, const char** ref) {
  char* u = nullptr;
  if (dm_get_origin_url(&t->_data_manager, &u) != 1 || !u || !u[0]) return false;
  char* r = nullptr;
  *url = u;
  *ref = dm_get_origin_ref_url(&t->_data_manager, &r) == 1 && r ? r : "";
  return true;
}

int timer_callback(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id);

// Does nothing when that timer is already armed, so every answer may call it. Both timers share
// one callback and differ by the device id, 0 for the shub and 1 for the peers, which is how
// timer_callback picks the handler.
int arm_timer(p2sp_task* t, bool shub) {
  uint32_t& armed = shub ? t->_shub_timer_armed : t->_peer_timer_armed;
  if (armed) return 0;
  uint32_t id = 0;
  if (int rc = start_timer(timer_callback, -1, PT_QUERY_RETRY_MS, shub ? 0 : 1, t, &id)) return rc;
  (shub ? t->_shub_timer_id : t->_peer_timer_id) = id;
  armed = 1;
  // Membership is what lets timer_callback accept a message for this task. The set holds one entry
  // per task, whichever of the two timers is armed.
  S().timer_tasks.insert(t);
  return 0;
}

void cancel_task_timer(p2sp_task* t, bool shub) {
  uint32_t& armed = shub ? t->_shub_timer_armed : t->_peer_timer_armed;
  if (!armed) return;
  cancel_timer(shub ? t->_shub_timer_id : t->_peer_timer_id);
  armed = 0;
  // The entry serves both timers, so it goes only when neither is armed; dropping it earlier would
  // silence the one still running.
  if (!t->_shub_timer_armed && !t->_peer_timer_armed) S().timer_tasks.erase(t);
}

int timer_callback(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED) return 0;
  auto* t = static_cast<p2sp_task*>(info->_user_data);
  // The pointer is only looked up in the set, not followed, so a message that outlives its task is
  // dropped without reading the record.
  if (S().timer_tasks.count(t) == 0) return 0;
  return info->_device_id == 0 ? pt_handle_query_shub_timeout(t, msg_id) : pt_handle_query_peer_timeout(t, msg_id);
}

// The shub query by cid: with the gcid when it is known, else with the
// placeholder URL.
int shub_by_cid(p2sp_task* t, const uint8_t* cid, uint64_t size, const uint8_t* gcid, uint8_t bonus) {
  const uint32_t seq = t->_query_seq++;
  // One text parameter carries either the raw gcid bytes or a URL, and the 1 or 0 before it
  // changes along with it. The two must be kept in step.
  const int rc = gcid ? res_query_shub_by_cid(&t->_requester, pt_notify_res_query_shub, cid, size, 1,
                                              reinterpret_cast<const char*>(gcid), 1, kWanted, bonus, seq, 0)
                      : res_query_shub_by_cid(&t->_requester, pt_notify_res_query_shub, cid, size, 0,
                                              PT_PLACEHOLDER_URL, 1, kWanted, bonus, seq, 0);
  // The start time is stamped only for a request that was accepted; count_answer measures the
  // answer time from it. The sequence number is used up either way.
  if (rc == 0) t->_query_para._shub_start_ms = now_ms();
  return rc;
}

int shub_by_url(p2sp_task* t, const char* url, const char* ref, uint8_t bonus) {
  const uint32_t seq = t->_query_seq++;
  const int rc = res_query_shub_by_url(&t->_requester, pt_notify_res_query_shub, url, ref, 1, kWanted, bonus, seq);
  if (rc == 0) t->_query_para._shub_start_ms = now_ms();
  return rc;
}

// A LAN URL naming its content ("<cid>_<size>.<ext>") is asked by that cid.
bool lan_cid(p2sp_task* t, const char* url, uint8_t cid[CID_SIZE], uint64_t* size) {
  return t->_lan_url && kx_get_cid_filesize_from_lan_url(url, cid, size) == 0;
}

// Fails with PT_ERR_CID_DIFFERS before changing any state when no cid is known. Otherwise the shub
// state is already RUNNING when the request goes out, and the caller has to take it back if the
// request is refused. The peer hubs are asked alongside only when the gcid is known too.
int ask_shub_by_cid(p2sp_task* t, uint8_t bonus, bool peers_too) {
  uint8_t cid[CID_SIZE];
  if (!task_cid(t, cid)) return PT_ERR_CID_DIFFERS;
  t->_shub_state = PT_QUERY_RUNNING;
  const uint64_t size = dm_get_file_size(&t->_data_manager);
  uint8_t gcid[CID_SIZE];
  const bool with_gcid = task_gcid(t, gcid);
  if (with_gcid && peers_too) pt_start_query_phub_tracker_cdn(t, cid, gcid, size, bonus);
  return shub_by_cid(t, cid, size, with_gcid ? gcid : nullptr, bonus);
}

// Ends the task with the failure code and hands rc back, so callers can return it directly. The
// value 0x0FFFFFFF is recorded as -1, but the caller still gets it unchanged.
int fail_task(p2sp_task* t, int rc) {
  dt_failure_exit(t, uint32_t(rc == 0x0FFFFFFF ? -1 : rc));
  return rc;
}

// Converters of one text into another code page; true when text came out.
typedef int (*converter)(const char*, int, char*, int*);
bool convert(converter fn, const char* text, char* out, uint32_t size) {
  // n goes in as the room in out and comes back as the length written. Text holding a control byte
  // is refused even when the converter reports success; out may then hold leftovers, which the
  // caller clears or overwrites.
  int n = int(size);
  if (fn(text, int(std::strlen(text)), out, &n) != 0 || n <= 0) return false;
  return !has_control_byte(out);
}

}  // namespace

// Gives the next form of the URL to try and moves *stage on, so repeated calls walk through the
// forms and end. Text guessed as GBK yields the decoded text (stage 1), GBK to UTF-8 (2), Big5 to
// UTF-8 (3) and UTF-8 to GBK (4), as long as each conversion works. Stage 5 means nothing is left.
// A URL that cannot be decoded returns PT_ERR_URL_DECODE and leaves the stage alone.
int pt_convert_url_format(uint32_t* stage, const char* url, char* out, uint32_t size) {
  if (!stage || !url || !out || size < PT_URL_FORM_SIZE) return -1;
  char decoded[PT_URL_FORM_SIZE] = {};
  const int d = url_object_to_noauth_decode_string(url, decoded, int(sizeof decoded));
  if (d < 0) return PT_ERR_URL_DECODE;
  auto give = [&](uint32_t next) {
    *stage = next;
    return 0;
  };
  // Clearing out keeps the remains of a failed conversion from being taken for a URL.
  auto none = [&] {
    *stage = 5;
    std::memset(out, 0, size);
    return -1;
  };
  uint32_t s = *stage;
  if (s == 0) {
    if (d > 0 && !has_control_byte(decoded)) {
      std::memset(out, 0, size);
      std::memcpy(out, decoded, std::strlen(decoded));
      return give(1);
    }
    s = 1;
  }
  // Coming from stage 0, only an empty decoded text gets past this line; one with a control byte
  // ends the walk at once with stage 5.
  if (has_control_byte(decoded)) return none();
  switch (s) {
    case 1:
      // The guess is made at stage 1 only. Later stages go on by number, and each failed
      // conversion falls through to the next one within the same call.
      switch (kx_conjecture_code_page(decoded)) {
        case KX_CP_GBK:
          if (convert(kx_gbk_2_utf8, decoded, out, size)) return give(2);
          if (convert(kx_big5_2_utf8, decoded, out, size)) return give(3);
          if (convert(kx_utf8_2_gbk, decoded, out, size)) return give(4);
          return none();
        case KX_CP_UTF8:
          // Text that already looks like UTF-8 skips the two conversions into UTF-8 and goes
          // straight to stage 4.
          if (convert(kx_utf8_2_gbk, decoded, out, size)) return give(4);
          return none();
        case KX_CP_BIG5:
          if (convert(kx_big5_2_utf8, decoded, out, size)) return give(3);
          if (convert(kx_utf8_2_gbk, decoded, out, size)) return give(4);
          return none();
        default:
          return none();
      }
    case 2:
      if (convert(kx_big5_2_utf8, decoded, out, size)) return give(3);
      if (convert(kx_utf8_2_gbk, decoded, out, size)) return give(4);
      return none();
    case 3:
      if (convert(kx_utf8_2_gbk, decoded, out, size)) return give(4);
      return none();
    default:
      return none();
  }
}

// Picks the strongest key the task has: its own cid for the cid kinds, else the cid named in a LAN
// URL, else the recorded cid of a continued URL task, else the URL itself. Returns 0 without
// asking when a shub query is already running, so it can be called again at will.
int pt_start_query(p2sp_task* t) {
  if (!t || t->_shub_state == PT_QUERY_RUNNING) return 0;
  const uint8_t bonus = bonus_count();
  t->_requester._task = t;
  t->_requester._file_index = -1;
  int rc = 0;
  if (t->_kind == P2SP_NEW_BY_CID || t->_kind == P2SP_CONTINUE_BY_CID || t->_kind == P2SP_BY_CID_SIZE_GCID) {
    rc = ask_shub_by_cid(t, bonus, true);
    // The state was not touched in this case, so there is nothing to undo below.
    if (rc == PT_ERR_CID_DIFFERS) return rc;
  } else {
    const char* url = nullptr;
    const char* ref = nullptr;
    if (!origin_url(t, &url, &ref)) return PT_ERR_NOTHING_TO_QUERY;
    uint8_t cid[CID_SIZE];
    uint64_t size = 0;
    if (lan_cid(t, url, cid, &size)) {
      // The cid read from the URL is not stored in the task, so an empty answer still leads to the
      // URL forms, which have to start from stage 0.
      t->_url_stage = 0;
      t->_shub_state = PT_QUERY_RUNNING;
      rc = shub_by_cid(t, cid, size, nullptr, bonus);
    } else if (t->_kind == P2SP_CONTINUE_BY_URL && task_cid(t, cid)) {
      rc = ask_shub_by_cid(t, bonus, true);
    } else {
      t->_url_stage = 0;
      t->_shub_state = PT_QUERY_RUNNING;
      rc = shub_by_url(t, url, ref, bonus);
    }
  }
  // Left at RUNNING, the state would make every later call return early although no answer is
  // coming.
  if (rc != 0) t->_shub_state = PT_QUERY_NONE;
  return rc;
}

// Asks each hub that has no query running. A refused request only puts that hub's state back to
// NONE; the function itself returns 0, so a caller learns nothing about refusals from it. LAN
// tasks ask none of these hubs.
int pt_start_query_phub_tracker_cdn(p2sp_task* t, const uint8_t* cid, const uint8_t* gcid, uint64_t file_size,
                                    uint32_t bonus) {
  if (t->_lan_url) {
    t->_cdn_manager_state = t->_phub_state = t->_tracker_state = PT_QUERY_NOT_ASKED;
    return 0;
  }
  const uint8_t b = uint8_t(bonus > 255 ? 255 : bonus);
  // The CDN manager is asked only for vod-style tasks and not again once it has answered, whereas
  // phub and tracker are asked anew on later rounds.
  if (t->_vod_style && t->_cdn_manager_state != PT_QUERY_RUNNING && t->_cdn_manager_state != PT_QUERY_ANSWERED &&
      cm_is_need_more_cdn_res(&t->_connect_manager, -1) == 1) {
    t->_cdn_manager_state = PT_QUERY_RUNNING;
    if (res_query_cdn_manager(1, gcid, file_size, pt_notify_res_query_cdn, &t->_requester) != 0) {
      t->_cdn_manager_state = PT_QUERY_NONE;
    }
  }
  if (t->_phub_state != PT_QUERY_RUNNING) {
    t->_phub_state = PT_QUERY_RUNNING;
    if (res_query_phub(&t->_requester, pt_notify_res_query_phub, cid, gcid, file_size, b, kPhubReserved) == 0) {
      t->_query_para._phub_start_ms = now_ms();
    } else {
      t->_phub_state = PT_QUERY_NONE;
    }
  }
  if (t->_tracker_state != PT_QUERY_RUNNING) {
    t->_tracker_state = PT_QUERY_RUNNING;
    // The tracker gets back the value kept from its last good answer.
    if (res_query_tracker(&t->_requester, pt_notify_res_query_tracker, t->_tracker_last_value, gcid, file_size,
                          kTrackerWanted, b, 0, 0) == 0) {
      t->_query_para._tracker_start_ms = now_ms();
    } else {
      t->_tracker_state = PT_QUERY_NONE;
    }
  }
  t->_partner_cdn_state = PT_QUERY_NOT_ASKED;
  return 0;
}

int pt_stop_query(p2sp_task* t) {
  if (!t) return 0;
  struct Hub {
    uint32_t* state;
    int type;
  };
  const Hub hubs[] = {{&t->_shub_state, HUB_SHUB},
                      {&t->_phub_state, HUB_PHUB},
                      {&t->_tracker_state, HUB_TRACKER},
                      {&t->_cdn_manager_state, HUB_CDN_MANAGER},
                      {&t->_partner_cdn_state, HUB_PARTNER_CDN}};
  for (const Hub& h : hubs) {
    // Every device forgets the task, whatever its state says: an answer
    // must never reach a released record.
    res_query_cancel(&t->_requester, h.type);
    // Only a pending query changes state; ANSWERED and FAILED stay, so the outcome can still be
    // read after the stop.
    if (*h.state == PT_QUERY_RUNNING) *h.state = PT_QUERY_NOT_ASKED;
  }
  // With both timers cancelled the task leaves the timer set, and a timer message still under way
  // finds no entry.
  cancel_task_timer(t, true);
  cancel_task_timer(t, false);
  return 0;
}

// An answer ends in one of three ways: failed, another URL form sent to the shub, or accepted,
// which fills in suffix, cid, gcid and block hashes and then asks the peer hubs. Answers are
// ignored unless the data manager runs and a shub query is pending.
int pt_notify_res_query_shub(void* requester, int32_t error, uint8_t empty, uint64_t file_size, const uint8_t* cid,
                             const uint8_t* gcid, uint32_t gcid_level, const uint8_t* bcid, uint32_t bcid_len,
                             uint32_t block_size, uint8_t, const char* suffix, uint32_t) {
  p2sp_task* t = task_of(requester);
  if (!t) return PT_ERR_BAD_STATE;
  if (!dm_running(t)) {
    t->_shub_state = PT_QUERY_NOT_ASKED;
    return 0;
  }
  if (t->_shub_state != PT_QUERY_RUNNING) return -1;
  data_manager* dm = &t->_data_manager;
  bool empty_answer = empty != 0;
  count_answer(t->_query_para._shub_start_ms, &t->_query_para._shub, error != 0 || empty_answer);
  if (error) {
    t->_shub_state = PT_QUERY_FAILED;
    // No hub to ask is no hub answer to wait for: small sizes count as known.
    if (int rc = dm_shub_no_result(dm)) return fail_task(t, rc);
  } else {
    t->_shub_state = PT_QUERY_ANSWERED;
    if (!empty_answer) {
      t->_detail_err_flags |= 0x8000000u;
      // An answer without a valid gcid is handled like an empty one, although the flag for a
      // non-empty answer stays set.
      if (!gcid || !kx_is_cid_valid(gcid)) empty_answer = true;
    }
    if (empty_answer) {
      // Each empty answer to a URL query tries one more form, at most four as the stage goes from
      // 0 to 4. Forms are built from the origin URL each time, not from the previous form. The
      // return skips the timer because a new answer is now awaited.
      if (!t->_cid_known && t->_url_stage <= 3) {
        const char* url = nullptr;
        const char* ref = nullptr;
        if (!origin_url(t, &url, &ref)) return fail_task(t, PT_ERR_NOTHING_TO_QUERY);
        char form[PT_URL_FORM_SIZE];
        if (pt_convert_url_format(&t->_url_stage, url, form, sizeof form) == 0) {
          t->_shub_state = PT_QUERY_RUNNING;
          if (int rc = shub_by_url(t, form, ref, bonus_count())) return fail_task(t, rc);
          return 0;
        }
      }
      t->_shub_state = PT_QUERY_FAILED;
      if (int rc = dm_shub_no_result(dm)) return fail_task(t, rc);
    } else {
      const uint64_t known = dm_get_file_size(dm);
      // A known size decides: an answer about a file of another size is dropped whole. A known
      // size of 0 means unknown and accepts any.
      if (known != 0 && file_size != known) {
        t->_shub_state = PT_QUERY_FAILED;
        dm_shub_no_result(dm);
        return 0;
      }
      t->_shub_ok = 1;
      if (file_size != 0 && !t->_size_from_shub) {
        // Set before origin mode is left, because pt_set_origin_mode can start another shub query,
        // whose answer must not go through this step again.
        t->_size_from_shub = 1;
        if (t->_file_size == 0) t->_file_size = file_size;
        if (file_size > kLeaveOriginSize) pt_set_origin_mode(t, 0);
      }
      t->_insert_level = gcid_level;
      if (suffix && suffix[0]) {
        if (int rc = dm_set_file_suffix(dm, suffix)) return fail_task(t, rc);
      }
      t->_detail_err_flags |= 0x2000000u;
      // In origin-only use the task takes no cid, gcid or block hashes from the shub, and so asks
      // no peer hubs from here.
      if (!dm_only_use_origin(dm)) {
        if (!t->_cid_known && cid && kx_is_cid_valid(cid)) {
          if (int rc = dm_set_cid(dm, cid)) return fail_task(t, rc);
          t->_cid_known = 1;
        }
        if (!t->_gcid_known) {
          if (int rc = dm_set_gcid(dm, gcid)) return fail_task(t, rc);
          t->_gcid_known = 1;
        }
        if (bcid && bcid_len != 0 && !dm_bcid_is_valid(dm)) {
          // bcid_len is in bytes while the data manager is given the number of hashes, hence the
          // division.
          if (int rc = dm_set_hub_return_info(dm, gcid_level, bcid, bcid_len / CID_SIZE, block_size, file_size)) {
            return fail_task(t, rc);
          }
        }
        uint8_t c[CID_SIZE];
        uint8_t g[CID_SIZE];
        // Comes after the cid and gcid are stored, since both helpers read them back from the data
        // manager and its flags.
        if (cm_is_global_need_more_res() && cm_is_need_more_peer_res(&t->_connect_manager, -1) && task_cid(t, c) &&
            task_gcid(t, g)) {
          pt_start_query_phub_tracker_cdn(t, c, g, dm_get_file_size(dm), bonus_count());
        }
      }
      cm_create_pipes(&t->_connect_manager);
    }
  }
  if (int rc = arm_timer(t, true)) return fail_task(t, rc);
  return 0;
}

// The message id check drops a tick of an earlier timer. The retry limit stops the timer, not the
// task.
int pt_handle_query_shub_timeout(p2sp_task* t, uint32_t msg_id) {
  if (!t || !t->_shub_timer_armed || msg_id != t->_shub_timer_id) return 0;
  const int max_retry = setting_int("res_query.max_query_shub_retry_count", 2);
  const uint8_t bonus = bonus_count();
  // Must come before the state check: leaving origin mode can start a query itself, and the
  // RUNNING state then keeps this tick from sending a second one.
  pt_set_origin_mode(t, 0);
  if (t->_shub_state != PT_QUERY_RUNNING && int64_t(t->_shub_retry_count) < max_retry) {
    connect_manager* cm = &t->_connect_manager;
    if (t->_state == P2SP_TASK_RUNNING && cm_is_global_need_more_res() && cm_is_need_more_server_res(cm, -1)) {
      uint8_t cid[CID_SIZE];
      uint8_t gcid[CID_SIZE];
      const char* url = nullptr;
      const char* ref = nullptr;
      bool asked = true;
      int rc = 0;
      if (task_cid(t, cid)) {
        rc = shub_by_cid(t, cid, dm_get_file_size(&t->_data_manager), task_gcid(t, gcid) ? gcid : nullptr, bonus);
      } else if (origin_url(t, &url, &ref)) {
        t->_url_stage = 0;
        // The increment below brings this to 1, so with the default limit of 2 a task known only
        // by its URL goes on retrying.
        t->_shub_retry_count = 0;
        rc = shub_by_url(t, url, ref, bonus);
      } else {
        asked = false;
      }
      if (asked) {
        if (rc != 0) return fail_task(t, rc);
        t->_shub_state = PT_QUERY_RUNNING;
        ++t->_shub_retry_count;
      }
    }
  }
  // With a limit of 2, the tick that sends the second retry by cid also cancels the timer. The
  // answer to that retry arms it again, and the next tick finds the count at 2, asks nothing and
  // cancels it for good.
  if (int64_t(t->_shub_retry_count) >= max_retry) cancel_task_timer(t, true);
  return 0;
}

namespace {

// The common part of the phub and tracker answers.
int peer_answer(p2sp_task* t, uint32_t* state, uint32_t start, res_query_hub_stat* stat, uint32_t* ok, uint32_t flag,
                bool failed) {
  if (!dm_running(t)) {
    *state = PT_QUERY_NOT_ASKED;
    return 0;
  }
  // Empty answers come in as failed, so they count as failures in the hub's figures.
  count_answer(start, stat, failed);
  if (failed) {
    *state = PT_QUERY_FAILED;
  } else {
    *ok = 1;
    t->_detail_err_flags |= flag;
    *state = PT_QUERY_ANSWERED;
    cm_create_pipes(&t->_connect_manager);
  }
  // Armed after failures as well as successes, so the next round of peer queries comes either way.
  if (int rc = arm_timer(t, false)) return fail_task(t, rc);
  return 0;
}

}  // namespace

int pt_notify_res_query_phub(void* requester, int32_t error, uint8_t empty, uint32_t, uint32_t) {
  p2sp_task* t = task_of(requester);
  if (!t) return PT_ERR_BAD_STATE;
  return peer_answer(t, &t->_phub_state, t->_query_para._phub_start_ms, &t->_query_para._phub, &t->_phub_ok,
                     0x1000000u, error != 0 || empty != 0);
}

int pt_notify_res_query_tracker(void* requester, int32_t error, uint8_t empty, uint32_t, uint32_t value) {
  p2sp_task* t = task_of(requester);
  if (!t) return PT_ERR_BAD_STATE;
  const bool failed = error != 0 || empty != 0;
  // Stored before peer_answer and only from a good answer, so a failure does not overwrite the
  // value the next tracker query sends.
  if (!failed && dm_running(t)) t->_tracker_last_value = value;
  return peer_answer(t, &t->_tracker_state, t->_query_para._tracker_start_ms, &t->_query_para._tracker,
                     &t->_tracker_ok, 0x400000u, failed);
}

// Comes once for each node and then once with end set. A node is added at once while the state
// stays RUNNING; pipes are created and the timer armed only at the end.
int pt_notify_res_query_cdn(int32_t errcode, void* requester, uint8_t failed, uint8_t end, const char* host,
                            uint16_t port) {
  p2sp_task* t = task_of(requester);
  if (!t) return PT_ERR_BAD_STATE;
  if (!dm_running(t)) {
    t->_cdn_manager_state = PT_QUERY_NOT_ASKED;
    return 0;
  }
  if (errcode != 0 || failed) {
    t->_cdn_manager_state = PT_QUERY_FAILED;
  } else if (!end) {
    uint32_t ip = 0;
    if (!host) return KX_INET_ATON_FAILED;
    if (int rc = kx_inet_aton(host, &ip)) return rc;
    uint8_t gcid[CID_SIZE];
    if (task_gcid(t, gcid)) {
      cm_add_cdn_peer_resource(&t->_connect_manager, -1, nullptr, gcid, dm_get_file_size(&t->_data_manager), 0, ip,
                               port, 0, 0, 2);
    }
    return 0;
  } else {
    t->_cdn_manager_state = PT_QUERY_ANSWERED;
    cm_create_pipes(&t->_connect_manager);
  }
  if (int rc = arm_timer(t, false)) return fail_task(t, rc);
  return 0;
}

// Has no retry limit: the timer runs until pt_stop_query cancels it. Hubs whose query is still
// running are passed over by pt_start_query_phub_tracker_cdn.
int pt_handle_query_peer_timeout(p2sp_task* t, uint32_t msg_id) {
  if (!t || !t->_peer_timer_armed || msg_id != t->_peer_timer_id) return 0;
  connect_manager* cm = &t->_connect_manager;
  uint8_t cid[CID_SIZE];
  uint8_t gcid[CID_SIZE];
  if (t->_state == P2SP_TASK_RUNNING && cm_is_global_need_more_res() && cm_is_need_more_peer_res(cm, -1) &&
      task_cid(t, cid) && task_gcid(t, gcid)) {
    pt_start_query_phub_tracker_cdn(t, cid, gcid, dm_get_file_size(&t->_data_manager), bonus_count());
  }
  return 0;
}
