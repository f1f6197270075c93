#pragma once
// Hub commands: the 12-byte header, the body obfuscation (AES-128-ECB under
// the MD5 of the packet's first 8 bytes; the key travels with the packet, so
// it protects nothing and every answer stays untrusted input), the builders
// of the shub, phub, tracker and CDN-manager requests and the answer parsers.
//
// Engine thread only (the sequence counters are plain globals).
#include <cstdint>
#include <vector>

#include "engine/build/ev_codes.h"

// Device (hub) types.
enum : int {
  HUB_SHUB = 0,
  HUB_PHUB = 1,
  HUB_PARTNER_CDN = 2,
  HUB_TRACKER = 3,
  HUB_CDN_MANAGER = 9,
};

constexpr uint32_t HUB_VERSION_SHUB = 54;
constexpr uint32_t HUB_VERSION_PHUB = 65;

constexpr uint16_t CMD_QUERY_SERVER_RES = 2001;
constexpr uint16_t CMD_QUERY_SERVER_RES_RESP = 2002;
constexpr uint16_t CMD_QUERY_PEER_RES = 59;
constexpr uint16_t CMD_QUERY_PEER_RES_RESP = 60;
constexpr uint16_t CMD_QUERY_TRACKER_RES = 22;
constexpr uint16_t CMD_QUERY_TRACKER_RES_RESP = 236;
constexpr uint16_t CMD_ENROLLSP1_RESP = 1006;
constexpr uint16_t CMD_QUERY_CDN_MANAGER = 5001;

constexpr uint32_t HUB_CMD_HEADER_LEN = 12;
constexpr uint32_t HUB_URL_MAX = 512;  // URLs and referrers are shorter
constexpr uint32_t HUB_SUFFIX_MAX = 15;
constexpr const char* HUB_PLACEHOLDER_URL = "http://127.0.0.1";
constexpr uint32_t HUB_PEERID_LEN = 16;
constexpr uint32_t HUB_CID_LEN = 20;
// Data is addressed in units of this many bytes; a block is a whole number
// of units.
constexpr uint32_t HUB_UNIT_SIZE = 16384;

struct hub_cmd_header {
  uint32_t _version;
  uint32_t _seq;
  uint32_t _cmd_len;  // bytes after the header
};

// A hub's address: host (at most 64 bytes, empty when unset) and port.
struct hub_setting {
  char _host[65];
  uint32_t _port;
};

// Query records filled by the query functions. Texts are (pointer, length)
// and only read while building.
struct query_server_res_cmd {
  hub_cmd_header _header;
  uint8_t _query_type;  // 0 by URL, 1 by cid, 5 by cid and gcid
  const char* _url_or_gcid;
  uint32_t _url_or_gcid_len;
  const uint8_t* _cid;  // null for type 0
  uint64_t _file_size;
  const char* _origin_url;
  uint32_t _origin_url_len;
  uint32_t _wanted;
  uint8_t _bonus;
  uint32_t _local_ip;  // network order
  uint8_t _capability;
  uint32_t _query_seq;
  uint8_t _reserved;
  const char* _refer_url;
  uint32_t _refer_url_len;
};

struct query_peer_res_cmd {
  hub_cmd_header _header;
  const uint8_t* _cid;
  const uint8_t* _gcid;
  uint64_t _file_size;
  uint32_t _capability;
  uint32_t _local_ip;
  uint8_t _bonus;
  uint8_t _reserved;  // sent as is (4)
};

struct query_tracker_res_cmd {
  hub_cmd_header _header;
  uint32_t _last_value;
  const uint8_t* _gcid;
  uint64_t _file_size;
  uint32_t _local_ip;
  uint16_t _tcp_port;
  uint8_t _wanted;
  uint32_t _capability;
  uint16_t _udp_port;
};

struct query_cdn_manager_cmd {
  const uint8_t* _gcid;
  uint64_t _file_size;
};

// Parsed answers.
struct server_res_record {
  const char* _url;  // into the answer
  uint32_t _url_len;
  const char* _ref;
  uint32_t _ref_len;
  uint8_t _res_type;
};

struct server_res_resp_cmd {
  hub_cmd_header _header;
  uint16_t _cmd_type;
  uint8_t _result;  // 0: the shub knows nothing
  uint64_t _file_size;
  uint32_t _cid_len;
  uint8_t _cid[20];
  std::vector<server_res_record> _res;  // records read, also before a failure
  uint32_t _gcid_len;
  uint8_t _gcid[20];
  uint32_t _block_size;
  uint32_t _gcid_level;
  const uint8_t* _bcid;  // into the answer
  uint32_t _bcid_len;
  char _suffix[16];
  uint8_t _control_flag;  // last byte
};

struct peer_res_record {
  char _peerid[17];
  uint32_t _ip;  // network order
  uint16_t _tcp_port;
  uint16_t _udp_port;
  uint8_t _level;
  uint8_t _capability;  // low byte
};

struct peer_res_resp_cmd {
  hub_cmd_header _header;
  uint8_t _cmd_type;
  uint8_t _result;  // non-zero: no peers
  uint32_t _cid_len;
  uint8_t _cid[20];
  uint64_t _file_size;
  uint8_t _gcid[20];
  std::vector<peer_res_record> _peers;
};

struct tracker_res_resp_cmd {
  hub_cmd_header _header;
  uint8_t _cmd_type;
  uint8_t _result;  // non-zero: no peers
  std::vector<peer_res_record> _peers;
  uint32_t _last_value;
};

struct enrollsp1_resp_cmd {
  hub_cmd_header _header;
  uint16_t _cmd_type;
};

struct cdn_node {
  char _ip[129];
  uint16_t _port;
};

// Sequence numbers of the next command of each kind (tests read them).
uint32_t hub_cmd_next_seq(int kind);  // HUB_SHUB, HUB_PHUB, HUB_TRACKER or HUB_CDN_MANAGER

// Pads and encrypts everything after the header in place: the buffer must
// have 16 bytes to spare behind *len. The length field and *len become the
// padded lengths. -1 for a packet shorter than its header.
int aes_encrypt(char* packet, uint32_t* len);
// An answer whose length modulo 16 is not 12 is left as it came (0).
// Otherwise decrypts in place and takes the last byte's padding off *len;
// 8193 when that byte is not 1 to 16 or there is no block.
int aes_decrypt(char* packet, uint32_t* len);

// The HTTP request header of a hub command for the hub's address. *len:
// buffer size in, text length out; -1 when it does not fit.
int build_http_header(char* buffer, uint32_t* len, uint32_t content_length, int hub_type);
int build_http_header(char* buffer, uint32_t* len, uint32_t content_length, const hub_setting& hub);

// Each fills the header (version, next sequence number, length), allocates
// (kx_malloc) the HTTP header and the encrypted packet and hands them out.
// The CDN-manager request is plain text. -1 for an over-long text.
int build_query_server_res_cmd(const hub_setting& hub, char** buffer, uint32_t* len, query_server_res_cmd* cmd);
int build_query_peer_res_cmd(const hub_setting& hub, char** buffer, uint32_t* len, query_peer_res_cmd* cmd);
int build_query_tracker_res_cmd(const hub_setting& hub, char** buffer, uint32_t* len, query_tracker_res_cmd* cmd);
int build_query_cdn_manager_info_cmd(const hub_setting& hub, char** buffer, uint32_t* len,
                                     query_cdn_manager_cmd* cmd, uint32_t* seq);

// Parsers of decrypted answers: 0, or 8193 (or another failure) with the
// fields and records read so far.
int extract_server_res_resp_cmd(const char* buffer, uint32_t len, server_res_resp_cmd* cmd);
int extract_peer_res_resp_cmd(const char* buffer, uint32_t len, peer_res_resp_cmd* cmd);
int extract_tracker_res_resp_cmd(const char* buffer, uint32_t len, tracker_res_resp_cmd* cmd);
int extract_enrollsp1_resp_cmd(const char* buffer, uint32_t len, enrollsp1_resp_cmd* cmd);

// The CDN manager's reply (zero-terminated text): 1 when it holds both
// "<script>" and "</script>", with the nodes found between them; 0 when more
// is needed.
int extract_cdn_manager_nodes(const char* text, std::vector<cdn_node>* nodes);

// Not defined by the runtime: the capability sent in peer handshakes.
uint32_t get_p2p_capability();
