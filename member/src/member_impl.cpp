// The account client layer: the account state, the ping timer, the account
// information and the application's events. UI thread only.
#include "member/src/member_impl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "member/src/member_interface.h"
#include "member/src/member_protocal_impl.h"
#include "member/src/member_protocal_interface.h"
#include "member/src/member_utility.h"
#include "runtime/common/codepage.h"
#include "toolkit/event/event.h"
#include "toolkit/timer/timer.h"
#include "toolkit/window/window.h"

namespace {

// Everything the layer knows about the one account. login_record is filled for a single send,
// while key is kept after login because each ping and the logout carry it. timer_flag is 1 while
// the ping timer is set, and unanswered counts pings sent since the last good reply.
struct member_module {
  WINDOW* wnd;
  uint32_t timer_flag;
  uint32_t unanswered;
  uint32_t login_type;
  char version[16];
  uint32_t state;
  member_event_callback callback;
  member_login_record login_record;
  member_session_key key;
  member_info info;
};

member_module g_module;

void report(int32_t event, int32_t code) {
  if (g_module.callback) g_module.callback(event, code);
}

// UTF-8 to GBK in a zero-terminated field, cut after the last whole character
// that fits; a character GBK lacks becomes '?'.
void to_gbk(const char* text, uint32_t length, char* out, size_t size) {
  std::memset(out, 0, size);
  size_t at = 0;
  uint32_t i = 0;
  while (i < length && text[i]) {
    const auto lead = uint8_t(text[i]);
    char code[2];
    size_t width = 1;
    uint32_t taken = 1;
    if (lead < 0x80) {
      code[0] = char(lead);
    } else {
      char16_t unit = 0;
      const int n = kx_uft8_to_unicode(text + i, int(length - i), &unit);
      if (n > 0 && kx_utf8_2_gbk_char(text + i, n, code) == 0) {
        width = 2;
        taken = uint32_t(n);
      } else {
        code[0] = '?';
        // Skip the rest of a sequence GBK cannot hold (4-byte ones included).
        while (i + taken < length && (uint8_t(text[i + taken]) & 0xC0) == 0x80) ++taken;
      }
    }
    // Stops while a byte remains for the terminator and never splits a two-byte character: with
    // size 32 and at = 30, a wide character is refused but one ASCII byte still fits.
    if (at + width >= size) break;
    std::memcpy(out + at, code, width);
    at += width;
    i += taken;
  }
}

// Writes the directory plus the file name, cut to size. Without a matching picture the result is
// the directory alone.
void avatar_path(const member_session& s, char* out, size_t size) {
  // Only the picture of this account: a file left by an earlier account's
  // download is not this one's.
  char own[64];
  const int n = member_get_icon_file_name(&s, own, sizeof own);
  const bool ours = n > 0 && s.avatar_file_length == uint32_t(n) && std::memcmp(s.avatar_file, own, size_t(n)) == 0;
  std::snprintf(out, size, "%.*s%s", int(s.storage_dir_length), s.storage_dir, ours ? own : "");
}

void fill_info(const member_session& s) {
  member_info& info = g_module.info;
  info = member_info{};
  info.vip_flag = s.vip_flag;
  info.user_id = s.user_id;
  if (s.name_flag == 1) {
    to_gbk(s.user_name, s.user_name_length, info.user_name, sizeof info.user_name);
  } else {
    std::snprintf(info.user_name, sizeof info.user_name, "%" PRIu64, s.user_number);
  }
  to_gbk(s.nickname, s.nickname_length, info.nickname, sizeof info.nickname);
  info.level = s.level;
  get_member_military_title(s.level, info.title);
  info.vip_grade = s.vip_grade;
  info.points = uint32_t(s.points);
  info.next_level_points = get_member_account(uint32_t(s.level) + 1);
  info.extra_value = uint32_t(s.extra_value);
  info.days_to_next_level = get_update_days(info.points, s.vip_grade);
  avatar_path(s, info.avatar_path, sizeof info.avatar_path);
}

void send_ping() {
  member_protocal_interface_ping(&g_module.key);
  // Counts the send whatever its outcome, so pings that cannot go out also lead to the timeout.
  ++g_module.unanswered;
}

}  // namespace

namespace member_detail {
uint32_t state() { return g_module.state; }
uint32_t unanswered_pings() { return g_module.unanswered; }
}  // namespace member_detail

int init_member_modular(member_event_callback callback, const char* directory, uint32_t directory_length,
                        uint32_t login_type, const char* version) {
  member_wipe(&g_module, sizeof g_module);
  g_module = member_module{};
  const KX_RECT rect{0, 0, 1, 1};
  g_module.wnd = create_window(0, &rect, 0, WINDOW_FLAG_NO_ACTIVATE);
  // Without a window the module still starts, but no handler is connected and member_start_timer
  // does nothing.
  if (g_module.wnd) {
    connect_event(&g_module.wnd->widget, EVENT_TIMER, nullptr, member_handle_timeout, 0);
    connect_event(&g_module.wnd->widget, MEMBER_EVENT_TRANSFER, nullptr,
                  member_send_cmd_common_callback_change_handler, 0);
  }
  g_module.unanswered = 0;
  g_module.timer_flag = 0;
  g_module.login_type = login_type;
  std::snprintf(g_module.version, sizeof g_module.version, "%s", version ? version : "");
  g_module.state = MEMBER_STATE_IDLE;
  g_module.callback = callback;
  member_protocal_interface_init(directory, directory_length);
  return 0;
}

int uninit_member_modular() {
  // Must precede the wipe: the window pointer and timer_flag are needed to remove the timer, and
  // the window must still exist.
  member_stop_timer();
  if (g_module.wnd) destroy_window(g_module.wnd);
  member_wipe(&g_module, sizeof g_module);
  g_module = member_module{};
  // The protocol layer's object holds its own session and login record, which would outlive
  // g_module if not wiped here.
  member_wipe(&g_member.session, sizeof g_member.session);
  member_wipe(&g_member.login_record, sizeof g_member.login_record);
  return 0;
}

// Starts a login from the idle, logged-out or error state. It fills login_record, passes it to the
// protocol layer and returns; the outcome arrives later in member_protocal_interface_login_resp.
int member_login_impl(const char* user_name, uint32_t user_name_length, const char* digest, uint32_t digest_length) {
  const uint32_t state = g_module.state;
  if (state != MEMBER_STATE_IDLE && state != MEMBER_STATE_LOGGED_OUT && state != MEMBER_STATE_ERROR)
    return MEMBER_NOT_ALLOWED;
  if ((!user_name && user_name_length) || !digest) return 1624;
  const char* peer_id = member_evm().get_peerid();
  if (!peer_id) return MEMBER_START_FAILED;

  member_login_record& rec = g_module.login_record;
  rec = member_login_record{};
  // The record was just zeroed, so a cap of 63 leaves a terminator in the 64-byte field; an
  // 80-byte name keeps its first 63 bytes.
  rec.user_name_length = user_name_length < 63 ? user_name_length : 63;
  if (rec.user_name_length) std::memcpy(rec.user_name, user_name, rec.user_name_length);
  rec.reserved = 0;
  rec.login_type = g_module.login_type;
  rec.digest_length = digest_length < 64 ? digest_length : 64;
  std::memcpy(rec.password_digest, digest, rec.digest_length);
  rec.peer_id_length = uint32_t(strnlen(peer_id, sizeof rec.peer_id));
  std::memcpy(rec.peer_id, peer_id, rec.peer_id_length);

  const int rc = member_protocal_interface_login(&rec);
  // The protocol layer keeps its own copy for as long as the login runs.
  member_wipe(rec.password_digest, sizeof rec.password_digest);
  rec.digest_length = 0;
  if (rc) return rc;
  // Set only after a successful send: a failure leaves the earlier state, from which login may be
  // tried again.
  g_module.state = MEMBER_STATE_LOGGING_IN;
  return 0;
}

int member_logout() {
  if (g_module.state != MEMBER_STATE_LOGGED_IN) return MEMBER_NOT_ALLOWED;
  member_protocal_interface_logout(&g_module.key);
  // The session is over on our side whatever the server answers.
  member_wipe(&g_module.key, sizeof g_module.key);
  g_module.state = MEMBER_STATE_LOGGED_OUT;
  member_stop_timer();
  // Reported last, with state and timer settled, because the callback may call back in, for
  // instance to log in again.
  report(MEMBER_EVENT_LOGOUT, 0);
  return 0;
}

int get_member_info(member_info* out) {
  if (g_module.state != MEMBER_STATE_LOGGED_IN) return MEMBER_NOT_ALLOWED;
  if (!out) return 1624;
  *out = g_module.info;
  return 0;
}

int is_member_logined() { return g_module.state == MEMBER_STATE_LOGGED_IN ? 1 : 0; }

const char* member_get_version() { return g_module.version; }

WINDOW* member_get_wnd() { return g_module.wnd; }

void member_start_timer(int period_ms) {
  // Clears any running timer first, so at most one exists. timer_flag is set only if add_timer
  // returned 0, and member_stop_timer removes nothing without it.
  member_stop_timer();
  if (!g_module.wnd) return;
  if (add_timer(&g_module.wnd->widget, MEMBER_PING_TIMER_ID, period_ms) == 0) g_module.timer_flag = 1;
}

void member_stop_timer() {
  if (g_module.timer_flag && g_module.wnd) remove_timer(&g_module.wnd->widget, MEMBER_PING_TIMER_ID);
  g_module.timer_flag = 0;
}

// Checks for loss before sending. With no replies, the ping at login makes unanswered 1 and the
// next two ticks make it 2 and 3; the third tick, 900 seconds after login at the 300-second
// period, reports the loss instead of sending a fourth ping.
int member_handle_timeout(WIDGET*, int, void*, int*) {
  if (g_module.unanswered >= 3) {
    member_handle_error(MEMBER_TIMED_OUT);
    return 0;
  }
  if (g_module.state == MEMBER_STATE_LOGGED_IN && g_module.login_type != MEMBER_LOGIN_TYPE_NO_PING) send_ping();
  return 0;
}

void member_handle_error(int code) {
  // The old state picks the event, so it is read before being overwritten. Losing a session
  // reports only the timed-out and kicked codes, a pending login reports any code, and other
  // states report nothing.
  const uint32_t was = g_module.state;
  g_module.state = MEMBER_STATE_ERROR;
  g_module.unanswered = 0;
  member_stop_timer();
  if (!g_module.callback) return;
  if (was == MEMBER_STATE_LOGGED_IN) {
    if (code == MEMBER_TIMED_OUT) report(MEMBER_EVENT_LOST, code);
    if (code == MEMBER_KICKED) report(MEMBER_EVENT_KICKED, code);
  } else if (was == MEMBER_STATE_LOGGING_IN) {
    report(MEMBER_EVENT_LOGIN_FAILED, code);
  }
}

// ---- reports of the protocol layer ----

void member_protocal_interface_login_resp(int result, const member_session* session) {
  if (g_module.state != MEMBER_STATE_LOGGING_IN || !g_module.callback) return;
  if (result != 0 || !session) {
    g_module.state = MEMBER_STATE_ERROR;
    g_module.unanswered = 0;
    // A success without a session still has to reach the application as a failure, so 0 becomes
    // -1.
    report(MEMBER_EVENT_LOGIN_FAILED, result ? result : -1);
    return;
  }
  fill_info(*session);
  g_module.key.user_id = session->user_id;
  std::memcpy(g_module.key.session_id, session->session_id, sizeof g_module.key.session_id);
  g_module.key.session_id_length = session->session_id_length;
  // Info and key are complete before the state and the event announce the login, so the callback
  // can already call get_member_info or member_logout.
  g_module.state = MEMBER_STATE_LOGGED_IN;
  g_module.unanswered = 0;
  report(MEMBER_EVENT_LOGIN, 0);
  // The callback may have logged out already.
  if (g_module.state != MEMBER_STATE_LOGGED_IN || g_module.login_type == MEMBER_LOGIN_TYPE_NO_PING) return;
  member_start_timer(MEMBER_PING_PERIOD_MS);
  send_ping();
}

void member_protocal_interface_ping_resp(int result, const member_ping_reply* reply) {
  if (g_module.state != MEMBER_STATE_LOGGED_IN || result != 0 || !reply) return;
  // A good reply clears the count even when its status then ends the session: 2 becomes the lost
  // event, 1 the kicked event.
  g_module.unanswered = 0;
  if (reply->status == 2) {
    member_handle_error(MEMBER_TIMED_OUT);
  } else if (reply->status == 1) {
    member_handle_error(MEMBER_KICKED);
  }
}

void member_protocal_interface_query_icon_resp(int result, const member_session* session) {
  if (result != 0 || !session || !g_module.callback) return;
  avatar_path(*session, g_module.info.avatar_path, sizeof g_module.info.avatar_path);
  report(MEMBER_EVENT_AVATAR, 0);
}

// Nothing is left to do: member_logout finished without waiting for this.
void member_protocal_interface_logout_resp() {}

void member_protocal_interface_refresh_resp() {}
