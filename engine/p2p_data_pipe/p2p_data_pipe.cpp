#include "engine/p2p_data_pipe/p2p_data_pipe.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "runtime/common/clock.h"

namespace {

const p2p_resource* peer_of(const resource* res) {
  return res && res->_type == RESOURCE_TYPE_PEER ? reinterpret_cast<const p2p_resource*>(res) : nullptr;
}

}  // namespace

int p2p_resource_create(resource** res, const char* peerid, const uint8_t* gcid, uint64_t file_size, uint8_t capability,
                        uint32_t ip, uint32_t tcp_port, uint32_t udp_port, uint8_t level, uint8_t from) {
  if (!res) return -1;
  auto* r = static_cast<p2p_resource*>(calloc(1, sizeof(p2p_resource)));
  if (!r) return 1025;
  init_resource_info(&r->_base, RESOURCE_TYPE_PEER);
  if (gcid) memcpy(r->_gcid, gcid, sizeof r->_gcid);
  r->_file_size = file_size;
  r->_ip = ip;
  r->_tcp_port = tcp_port;
  r->_udp_port = udp_port;
  if (peerid) strncpy(r->_peerid, peerid, sizeof r->_peerid - 1);
  r->_capability = capability;
  r->_level = level;
  r->_from = from;
  set_resource_level(&r->_base, level);
  *res = &r->_base;
  return 0;
}

int p2p_resource_destroy(resource** res) {
  if (!res || !peer_of(*res)) return -1;
  uninit_resource_info(*res);
  free(reinterpret_cast<p2p_resource*>(*res));
  *res = nullptr;
  return 0;
}

int is_peer_res_equal(const resource* a, const resource* b) {
  const p2p_resource* x = peer_of(a);
  const p2p_resource* y = peer_of(b);
  if (!x || !y) return -1;
  return memcmp(x->_gcid, y->_gcid, sizeof x->_gcid) == 0 && x->_file_size == y->_file_size &&
                 strncasecmp(x->_peerid, y->_peerid, sizeof x->_peerid) == 0
             ? 1
             : 0;
}

int p2p_resource_copy_lack_info(resource* target, const resource* source) {
  const p2p_resource* s = peer_of(source);
  if (!s || !peer_of(target)) return 0;
  auto* t = reinterpret_cast<p2p_resource*>(target);
  t->_capability = s->_capability;
  t->_level = s->_level;
  set_resource_level(target, s->_level);
  t->_ip = s->_ip;
  t->_tcp_port = s->_tcp_port;
  t->_udp_port = s->_udp_port;
  return 1;
}

uint8_t p2p_get_res_level(const resource* res) { return peer_of(res) ? peer_of(res)->_level : 0; }
uint8_t p2p_get_capability(const resource* res) { return peer_of(res) ? peer_of(res)->_capability : 0; }
uint8_t p2p_get_from(const resource* res) { return peer_of(res) ? peer_of(res)->_from : 5; }
int p2p_is_cdn_resource(const resource* res) {
  return peer_of(res) && (peer_of(res)->_capability & PTL_CAP_CDN) ? 1 : 0;
}

// ELF hash over the peer id, the address and the port, bytes as signed values.
int get_peer_hash_value(const char* peerid, uint32_t peerid_len, uint32_t ip, uint16_t port, uint32_t* value) {
  if (!peerid || peerid_len != 16 || !value) return -1;
  uint32_t h = 0;
  auto step = [&h](int8_t c) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(c));
    const uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  };
  for (uint32_t i = 0; i < 16; ++i) step(static_cast<int8_t>(peerid[i]));
  for (int i = 0; i < 4; ++i) step(static_cast<int8_t>((ip >> (8 * i)) & 0xFF));
  for (int i = 0; i < 2; ++i) step(static_cast<int8_t>((port >> (8 * i)) & 0xFF));
  *value = h & 0x7FFFFFFFu;
  return 0;
}

int p2p_pipe_change_ranges(data_pipe*, const kx_range*, int) { return -1; }

int p2p_pipe_change_state(p2p_data_pipe* pipe, uint32_t state) {
  if (!pipe) return -1;
  pipe->_data_pipe._state = state;
  pipe->_data_pipe._state_time = kx_clock_ms32();
  return 0;
}

// The first error stays; later ones on a failed pipe change nothing.
int p2p_pipe_handle_error(p2p_data_pipe* pipe, int32_t error) {
  if (!pipe) return -1;
  if (pipe->_data_pipe._state == PIPE_STATE_FAILED) return 0;
  pipe->_error_code = error;
  if (pipe->_data_pipe._resource) set_resource_err_code(pipe->_data_pipe._resource, static_cast<uint32_t>(error));
  return p2p_pipe_change_state(pipe, PIPE_STATE_FAILED);
}

int handle_recv_cmd(p2p_data_pipe*, const char*, uint32_t) { return -1; }
int handle_request_resp_cmd(p2p_data_pipe*, const char*, uint32_t) { return -1; }
int p2p_send_hanshake_cmd(p2p_data_pipe*) { return -1; }
int p2p_pipe_handle_unit_complete(p2p_data_pipe*) { return -1; }
int p2p_pipe_notify_close(p2p_data_pipe*) { return 0; }
