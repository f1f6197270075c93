/*
 * Accepts a plain password or a ready digest, puts either as digest text in a local buffer for
 * member_login_impl, and wipes that buffer before returning.
 */
#include "member/src/member_interface.h"

#include <cstring>

#include "member/src/member_impl.h"
#include "member/src/member_protocal_interface.h"
#include "member/src/member_utility.h"

int member_login_by_utf8(const char* user_name, uint32_t user_name_length, const char* password, int is_hashed) {
  if (!password) return 1624;
  char digest[68] = {};
  uint32_t length = 0;
  if (is_hashed) {
    length = uint32_t(strnlen(password, 64));
    std::memcpy(digest, password, length);
  } else {
    encode_password_by_md5(password, int(std::strlen(password)), digest);
    // The computed digest is 32 characters, while a ready one may have up to 64.
    length = 32;
  }
  const int rc = member_login_impl(user_name, user_name_length, digest, length);
  member_wipe(digest, sizeof digest);
  return rc;
}

const char* get_member_error_info(int code) { return member_protocal_interface_error_info(code); }
