// Replies of the feedback service as they might arrive: any bytes. The reader
// must only ever fill the reply record within its bounds: a response text cut
// to 63 bytes and terminated, whatever the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/pages/page_rightsinfo_feedback.h"
#include "runtime/common/mempool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = ev_os_init("log.conf") == 0;
  if (!ready || size > 1 << 16) return 0;
  feedback_reply reply{};
  // The receive buffer is handed over as it is: no terminator after the data.
  char* copy = static_cast<char*>(std::malloc(size ? size : 1));
  if (!copy) return 0;
  if (size) std::memcpy(copy, data, size);
  const int rc = parse_customer_request_callback(&reply, copy, static_cast<int32_t>(size));
  std::free(copy);
  if (rc != 0 && rc != -1) std::abort();
  if (std::memchr(reply.response, 0, sizeof reply.response) == nullptr) std::abort();
  return 0;
}
