#pragma once
// The commands two peers exchange on one peer connection: a 9-byte header
// {u32 version, u32 length of what follows, u8 type} and a body whose
// optional parts depend on the sender's version. Little-endian throughout.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "runtime/common/range.h"

struct ptl_device;

constexpr uint32_t P2P_PROTOCOL_VERSION = 62;
constexpr uint32_t P2P_CMD_HEADER_LEN = 9;
constexpr uint32_t P2P_PRODUCT_ID = 339967;
constexpr uint32_t P2P_CAPABILITY = 105;
constexpr uint32_t P2P_UNIT_SIZE = 16384;
constexpr uint32_t P2P_PEERID_LEN = 16;
constexpr uint32_t P2P_GCID_LEN = 20;
constexpr uint32_t P2P_MAX_ADDR_LEN = 23;
constexpr uint32_t P2P_MAX_EXTENSION_KEPT = 255;
constexpr uint32_t P2P_MAX_DATA_LEN = 65536;

enum p2p_cmd_type : uint8_t {
  HANDSHAKE = 100,
  HANDSHAKE_RESP = 101,
  INTERESTED = 102,
  INTERESTED_RESP = 103,
  KEEPALIVE = 105,
  REQUEST = 106,
  REQUEST_RESP = 107,
  CANCEL = 108,
  CANCEL_RESP = 109,
  CHOKE = 113,
  UNCHOKE = 114,
  FIN = 115,
  FIN_RESP = 116,
};
constexpr uint8_t P2P_CMD_END_CONNECTION = 112;

struct p2p_cmd_header {
  uint32_t _version;
  uint32_t _length;
  uint8_t _type;
};

struct handshake_cmd {
  p2p_cmd_header _header;
  uint32_t _connection_id;
  uint8_t _fixed1;
  uint32_t _gcid_len;
  uint8_t _gcid[P2P_GCID_LEN];
  uint64_t _file_size;
  uint8_t _fixed2;
  uint32_t _peerid_len;
  char _peerid[P2P_PEERID_LEN];
  uint32_t _addr_len;
  char _addr[P2P_MAX_ADDR_LEN + 1];
  uint32_t _tcp_port;
  uint32_t _product_id;
  uint64_t _reserved1;
  uint64_t _reserved2;
  uint8_t _public_flag;
  uint32_t _reserved3[4];
  uint32_t _capability;
  uint32_t _fixed3;
  uint8_t _reserved4;
  uint32_t _ext_len;      // as announced
  uint32_t _ext_kept;     // bytes of it in _ext
  char _ext[P2P_MAX_EXTENSION_KEPT];
};

struct handshake_resp_cmd {
  p2p_cmd_header _header;
  uint8_t _result;
  uint32_t _peerid_len;
  char _peerid[P2P_PEERID_LEN];
  uint32_t _product_id;
  uint64_t _reserved1;
  uint64_t _reserved2;
  uint8_t _public_flag;
  uint32_t _reserved3[4];
  uint32_t _capability;
  uint32_t _fixed3;
  uint8_t _reserved4;
  uint32_t _ext_len;
  uint32_t _ext_kept;
  char _ext[P2P_MAX_EXTENSION_KEPT];
};

struct interested_cmd {
  p2p_cmd_header _header;
  uint8_t _fixed1;
  uint32_t _fixed2;
  uint32_t _fixed3;
};

struct interested_resp_cmd {
  p2p_cmd_header _header;
  uint8_t _fixed;
  uint32_t _block_count;
  // Where the blocks start, for reading them one by one; null when the count is 0.
  const char* _cursor;
  int32_t _remaining;
};

struct request_cmd {
  p2p_cmd_header _header;
  uint8_t _fixed1;
  uint64_t _start;
  uint64_t _length;
  uint32_t _fixed2;
  uint8_t _fixed3;
  uint32_t _reserved[6];
  uint8_t _reserved2;
};

struct request_resp_cmd {
  p2p_cmd_header _header;
  uint8_t _result;
  uint64_t _start;      // from version 54
  uint32_t _data_len;
  // The data inside the parsed buffer when all of it is there, else null.
  const char* _data;
};

// KEEPALIVE, CANCEL, CANCEL_RESP, FIN_RESP: a header only.
struct p2p_empty_cmd {
  p2p_cmd_header _header;
};

// Builders: fill the header into the record, take a command buffer from the
// transfer layer (with its front room for the UDP transport) and write the
// fields after the room. *buffer and *len are the whole buffer.
int build_handshake_cmd(ptl_device* handle, handshake_cmd* cmd, char** buffer, uint32_t* len);
int build_handshake_resp_cmd(ptl_device* handle, handshake_resp_cmd* cmd, char** buffer, uint32_t* len);
int build_interested_cmd(ptl_device* handle, interested_cmd* cmd, char** buffer, uint32_t* len);
int build_interested_resp_cmd(ptl_device* handle, interested_resp_cmd* cmd, char** buffer, uint32_t* len);
int build_request_cmd(ptl_device* handle, request_cmd* cmd, char** buffer, uint32_t* len);
int build_keepalive_cmd(ptl_device* handle, p2p_empty_cmd* cmd, char** buffer, uint32_t* len);
int build_cancel_cmd(ptl_device* handle, p2p_empty_cmd* cmd, char** buffer, uint32_t* len);
int build_cancel_resp_cmd(ptl_device* handle, p2p_empty_cmd* cmd, char** buffer, uint32_t* len);
int build_fin_resp_cmd(ptl_device* handle, p2p_empty_cmd* cmd, char** buffer, uint32_t* len);

// Fills a REQUEST record for one data unit of a file.
void p2p_fill_request_cmd(request_cmd* cmd, uint32_t unit_index, uint64_t file_size);
// 1 when an IPv4 address (network order) is not in 10/8, 172.16/12, 192.168/16.
uint8_t p2p_public_address_flag(uint32_t ip);

// Parsers: clear the record, read header and body as far as the header's
// version asks. 11276 for a malformed command; 1424 for a header cut short.
int extract_p2p_cmd_header(const char* buffer, uint32_t len, p2p_cmd_header* header);
int extract_handshake_cmd(const char* buffer, uint32_t len, handshake_cmd* cmd);
int extract_handshake_resp_cmd(const char* buffer, uint32_t len, handshake_resp_cmd* cmd);
int extract_interested_resp_cmd(const char* buffer, uint32_t len, interested_resp_cmd* cmd);
int extract_request_resp_cmd(const char* buffer, uint32_t len, request_resp_cmd* cmd);
int extract_cancel_resp_cmd(const char* buffer, uint32_t len, p2p_empty_cmd* cmd);

// The owner's result for a parsed HANDSHAKE_RESP or REQUEST_RESP: 0 when
// accepted, else 11271/11269 and 11270/-1.
int handshake_resp_result(const handshake_resp_cmd* cmd);
int request_resp_result(const request_resp_cmd* cmd);

// One block of an INTERESTED_RESP: a descriptor byte, then the start offset
// (width = low 4 bits) and the length (width = high 4 bits). 1424 when it
// runs past the end.
int extract_interested_resp_block(const char** cursor, int32_t* remaining, uint64_t* start, uint64_t* length);
// The data units a block covers.
void interested_resp_block_to_range(uint64_t start, uint64_t length, uint64_t file_size, kx_range* range);
