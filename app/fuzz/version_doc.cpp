// version_control.xml as the version-check service might send it: any bytes.
// A read gives either no record or a whole one whose texts are terminated,
// and the decision never prompts for a document that is not for this client.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "app/update/update_confirm_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  update_version_record* r = update_read_version_buffer(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  if (!r) return 0;
  size_t total = 0;
  for (const char* t : {r->latest_version, r->this_version, r->data, r->latest_url, r->message, r->introduction,
                        r->description})
    if (t) total += std::strlen(t);
  if (total > size) __builtin_trap();
  if (update_version_wants_prompt(r) &&
      (std::strcmp(r->this_version, UPDATE_THIS_CLIENT_VERSION) != 0 || r->value < 1 || r->value > 3))
    __builtin_trap();
  update_version_record_free(r);
  return 0;
}
