// Every account reply parser over any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "member/src/member_protocal_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MEMBER_BUFFER_SIZE) return 0;
  // An exact-size copy, so that any read past the reply is caught.
  std::vector<char> reply(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  const int32_t n = int32_t(size);
  member_session s{};
  uint8_t result = 0;
  int16_t vresult = 0;
  member_ping_reply p{};
  member_server_addr list[MEMBER_SERVER_LIST_SIZE]{};
  uint32_t count = 0;
  member_parse_login_resp(reply.data(), n, &s, &result);
  member_parse_user_info_resp(reply.data(), n, &s, &result);
  member_parse_login_vip_resp(reply.data(), n, &s, &vresult);
  member_parse_ping_resp(reply.data(), n, &p);
  if (member_parse_portal_resp(reply.data(), n, list, &count) == 0 && count > MEMBER_PORTAL_MAX) __builtin_trap();
  return 0;
}
