// The UDP dispatch with a parser behind every datagram type it hands on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"

namespace {

// Bounds of the current input's copy, with g_end one past its last byte. They must be set before
// the dispatch runs, because inside() judges pointers against them.
const char* g_begin = nullptr;
const char* g_end = nullptr;

// Traps when a parsed field reaches outside the datagram. A zero length passes whatever the
// pointer is, and a field ending exactly at g_end still counts as inside.
void inside(const void* p, uint32_t n) {
  const char* c = static_cast<const char*>(p);
  if (n && (c < g_begin || c + n > g_end)) __builtin_trap();
}

// One handler serves all the types. Byte 4 is the type, after the four-byte version, so the
// dispatch must not deliver fewer than five bytes.
int parse(char* d, uint32_t len, uint32_t, uint16_t, int*) {
  switch (uint8_t(d[4])) {
    case SOMEONECALLYOU: { ptl_someonecallyou_cmd c; return ptl_extract_someonecallyou_cmd(d, len, &c); }
    case PUNCH_HOLE: { ptl_punch_hole_cmd c; return ptl_extract_punch_hole_cmd(d, len, &c); }
    case SYN: { udt_syn_cmd c; return udt_extract_syn_cmd(d, len, &c); }
    case RESET: { udt_port_cmd c; return udt_extract_reset_cmd(d, len, &c); }
    case NAT_KEEPALIVE: { udt_port_cmd c; return udt_extract_keepalive_cmd(d, len, &c); }
    case SN2NN_LOGOUT: { ptl_sn2nn_logout_cmd c; return ptl_extract_sn2nn_logout_cmd(d, len, &c); }
    case ADVANCED_ACK: {
      udt_advanced_ack_cmd c;
      int rc = udt_extract_advanced_ack_cmd(d, len, &c);
      // c starts uninitialised, so its pointer and length are looked at only after a successful
      // parse.
      if (rc == 0) inside(c._bitmap, c._bitmap_len);
      return rc;
    }
    case ADVANCED_DATA: {
      udt_advanced_data_cmd c;
      int rc = udt_extract_advanced_data_cmd(d, len, &c);
      if (rc == 0) inside(c._data, c._data_len);
      return rc;
    }
    case BROKER2: { ptl_broker2_cmd c; return ptl_extract_broker2_cmd(d, len, &c); }
    case UDP_BROKER: { ptl_udp_broker_cmd c; return ptl_extract_udp_broker_cmd(d, len, &c); }
    case ICALLSOMEONE_RESP: { ptl_icallsomeone_resp_cmd c; return ptl_extract_icallsomeone_resp_cmd(d, len, &c); }
    case PING_SN_RESP: { ptl_ping_sn_resp_cmd c; return ptl_extract_ping_sn_resp_cmd(d, len, &c); }
    case GET_MYSN_RESP: { ptl_get_mysn_resp_cmd c; return ptl_extract_get_mysn_resp_cmd(d, len, &c); }
    case GET_PEERSN_RESP: { ptl_get_peersn_resp_cmd c; return ptl_extract_get_peersn_resp_cmd(d, len, &c); }
    default: __builtin_trap();  // the dispatch handed on a type it should have refused
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    // Registering all 256 values, even unknown ones, lets a wrongly forwarded type reach the trap
    // in parse(). The counter is an int because a uint8_t would wrap to 0 and never end the loop.
    for (int t = 0; t < 256; ++t) ptl_register_recv_cmd_handler(uint8_t(t), parse);
    return true;
  }();
  (void)registered;
  // An exact-size copy, so that a read past the datagram is caught.
  std::vector<char> datagram(data, data + size);
  g_begin = datagram.data();
  g_end = datagram.data() + size;
  ptl_handle_recv_cmd(datagram.data(), uint32_t(size), 0x0100007F, 3027);
  // The control commands of a brokered TCP connection share the family.
  ptl_transfer_layer_control_cmd tc;
  // Called directly instead of through the dispatch; the result does not matter, only which bytes
  // get read.
  ptl_extract_transfer_layer_control_cmd(datagram.data(), uint32_t(size), &tc);
  ptl_transfer_layer_control_resp_cmd tr;
  ptl_extract_transfer_layer_control_resp_cmd(datagram.data(), uint32_t(size), &tr);
  return 0;
}
