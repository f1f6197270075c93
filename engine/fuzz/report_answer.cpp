// Report answers as they come off the wire: the HTTP framing check over
// every buffer size an answer may meet, then the answer reader of each
// endpoint over the packet it frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/reporter/reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  for (uint32_t capacity : {uint32_t(REPORTER_RECV_BUFFER_LEN - 1), uint32_t(size), uint32_t(REPORTER_MAX_ANSWER)}) {
    const uint32_t received = uint32_t(size) < capacity ? uint32_t(size) : capacity;
    uint32_t head = 0;
    uint32_t expected = 0;
    const int state = reporter_check_answer(text, received, capacity, &head, &expected);
    if (state != REPORTER_ANSWER_DONE && state != REPORTER_ANSWER_GROW) continue;
    if (head > expected || expected > REPORTER_MAX_ANSWER) __builtin_trap();
    if (state == REPORTER_ANSWER_GROW && received >= expected) __builtin_trap();
    if (state != REPORTER_ANSWER_DONE) continue;
    for (int type : {REPORTER_SHUB, REPORTER_STAT_HUB, REPORTER_EMB_HUB}) {
      std::vector<char> packet(text + head, text + expected);
      packet.resize(packet.size() + 16);  // decryption works in place
      uint16_t id = 0;
      uint32_t interval = 0;
      reporter_handle_recv_resp_cmd(type, packet.data(), expected - head, &id, &interval);
    }
  }
  return 0;
}
