// Hub answers as they come off the wire: decryption, then each answer
// parser over the result, and the CDN manager's reply reader over the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/res_query/hub_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> packet(data, data + size);
  uint32_t len = uint32_t(size);
  if (aes_decrypt(packet.data(), &len) != 0) len = uint32_t(size);
  const char* p = packet.data();

  server_res_resp_cmd shub;
  if (extract_server_res_resp_cmd(p, len, &shub) == 0 && shub._bcid_len) {
    volatile uint8_t sink = shub._bcid[shub._bcid_len - 1];
    (void)sink;
  }
  for (const server_res_record& r : shub._res) {
    volatile char sink = r._url_len ? r._url[r._url_len - 1] : 0;
    (void)sink;
  }
  peer_res_resp_cmd phub;
  extract_peer_res_resp_cmd(p, len, &phub);
  tracker_res_resp_cmd tracker;
  extract_tracker_res_resp_cmd(p, len, &tracker);
  enrollsp1_resp_cmd enroll;
  extract_enrollsp1_resp_cmd(p, len, &enroll);

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<cdn_node> nodes;
  extract_cdn_manager_nodes(text.c_str(), &nodes);
  return 0;
}
