// A batch taken from an arbitrary user-action file: the records are read
// from the header's upload offset as an upload does, and the batch must stay
// within its 512 bytes and hold exactly the items it counted.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/reporter/reporter_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const int fd = memfd_create("uac", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  uint64_t pos = 16;
  if (size >= 16) {
    pos = 0;
    for (int i = 7; i >= 0; --i) pos = pos << 8 | data[i];
  }
  uint8_t batch[UAC_MAX_BATCH + 64];
  std::memset(batch, 0xEE, sizeof batch);
  uint32_t len = 20;
  uint32_t items = 0;
  while (items < UAC_MAX_BATCH_RECORDS &&
         reporter_fill_one_record_from_file(fd, size, &pos, batch, &len, "0123456789AB003V") == 0)
    ++items;
  if (len > UAC_MAX_BATCH || batch[UAC_MAX_BATCH] != 0xEE) __builtin_trap();
  uint32_t at = 20;
  for (uint32_t i = 0; i < items; ++i) {
    uint32_t l = 0;
    std::memcpy(&l, batch + at, 4);
    at += 4 + l;
  }
  if (at != len) __builtin_trap();
  close(fd);
  return 0;
}
