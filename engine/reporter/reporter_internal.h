#pragma once
// Shared between the reporter's sources; not for other modules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct reporter_cmd;

// An endpoint as read at module start: host (empty: not used) and port.
struct reporter_endpoint {
  char host[65];
  uint32_t port;
};
const reporter_endpoint* reporter_endpoint_of(int device_type);
bool reporter_endpoint_set(int device_type);

reporter_cmd* reporter_new_cmd(uint16_t cmd_id, struct p2sp_task* task);
void reporter_free_cmd(reporter_cmd* cmd);

namespace reporter_detail {

// Little-endian field writer.
struct writer {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void bytes(const void* p, size_t n);
  void text(const std::string& s);  // u32 length and the bytes
};

std::string capped(const char* s, size_t max);
// The engine version text (at most 63 characters).
std::string engine_version();
std::string partner_id();
// The 16-character peer id, or the error that kept it from being known.
int peer_id(std::string* out);
// A URL without "user:password@" in its authority.
std::string strip_user_info(const std::string& url);

}  // namespace reporter_detail
