/*
 * Runs one login at a time on the shared g_member and turns result codes into display text. A
 * login stores the record, takes a new serial and is then carried on by the reply handlers, which
 * end it through the response function here. Init must come first, because it clears the whole
 * object.
 */
#include "member/src/member_protocal_interface.h"

#include <cstring>

#include "member/src/member_protocal_impl.h"
#include "member/src/member_utility.h"

namespace {

void forget_digest(member_login_record* record) {
  member_wipe(record->password_digest, sizeof record->password_digest);
  record->digest_length = 0;
}

}  // namespace

int member_protocal_interface_init(const char* directory, uint32_t directory_length) {
  return member_protocal_impl_init(&g_member, directory, directory_length, MEMBER_TIME_OUT);
}

int member_protocal_interface_login(const member_login_record* record) {
  if (!record) return 1624;
  g_member.login_record = *record;
  // Raising the serial drops replies still on their way for an earlier login, which then gets no
  // report of its own.
  ++g_member.login_serial;
  g_member.login_active = 1;
  g_member.vip_done = 0;
  g_member.info_done = 0;
  const int rc = member_protocal_impl_login(&g_member);
  if (rc) {
    g_member.login_active = 0;
    ++g_member.login_serial;
    forget_digest(&g_member.login_record);
  }
  return rc;
}

int member_protocal_interface_ping(const member_session_key* key) { return member_protocal_impl_ping(&g_member, key); }

int member_protocal_interface_logout(const member_session_key* key) {
  return member_protocal_impl_logout(&g_member, key);
}

void member_protocal_interface_login_resp_impl(int result, const member_session* session) {
  // Later replies of this login are dropped from here on.
  g_member.login_active = 0;
  ++g_member.login_serial;
  // Wiped before the report, so a login started from inside it keeps its fresh digest. Until here
  // the server fallbacks need the digest to send the login again.
  forget_digest(&g_member.login_record);
  member_protocal_interface_login_resp(result, session);
}

const char* member_protocal_interface_error_info(int code) {
  switch (code) {
    case 2:
    case 3:
      return "帐号或密码错误";
    case 7:
      return "帐号已锁定";
    case 300:
      return "该帐号已经存在!";
    case 401:
      return "协议解析失败!";
    case 411:
      return "密码格式错误!";
    case 1011:
    case 20011:
    case 20012:
      return "用户名必须(且只能)由字母和数字组成!";
    case 20010:
      return "用户名长度必须在6-16以内!";
    case MEMBER_TIMED_OUT:
      return "网络连接超时,请重新登录";
    case MEMBER_KICKED:
      return "帐号在另一地点登录,您将被迫下线!";
    case MEMBER_NOT_ALLOWED:
      return "本次操作不允许";
    case -102:
      return "帐号未登录";
    case -101:
      return "初始化失败";
    // Also reached by -103 and -105, which have no text of their own.
    default:
      return "连接服务器失败";
  }
}
