// Every parser of the peer commands over arbitrary bytes, then the block
// walk of an INTERESTED_RESP and the conversion of each block to a run.
#include <cstddef>
#include <cstdint>

#include "engine/p2p_data_pipe/p2p_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* in = reinterpret_cast<const char*>(data);
  const auto len = uint32_t(size);
  p2p_cmd_header header;
  extract_p2p_cmd_header(in, len, &header);
  static handshake_cmd hs;
  extract_handshake_cmd(in, len, &hs);
  static handshake_resp_cmd hr;
  if (extract_handshake_resp_cmd(in, len, &hr) == 0) handshake_resp_result(&hr);
  request_resp_cmd rr;
  if (extract_request_resp_cmd(in, len, &rr) == 0) {
    request_resp_result(&rr);
    // The data pointer must lie inside the input.
    if (rr._data && (rr._data < in || rr._data + rr._data_len > in + size)) __builtin_trap();
  }
  p2p_empty_cmd cr;
  extract_cancel_resp_cmd(in, len, &cr);
  interested_resp_cmd ir;
  if (extract_interested_resp_cmd(in, len, &ir) == 0 && ir._cursor) {
    const char* cur = ir._cursor;
    int32_t left = ir._remaining;
    const uint64_t file_size = size * 4096u;
    for (uint32_t i = 0; i < ir._block_count; ++i) {
      uint64_t start = 0;
      uint64_t length = 0;
      if (extract_interested_resp_block(&cur, &left, &start, &length) != 0) break;
      if (left < 0 || cur > in + size) __builtin_trap();
      kx_range run;
      interested_resp_block_to_range(start, length, file_size, &run);
    }
  }
  return 0;
}
