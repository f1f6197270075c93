// Task store files damaged or made by hand: loading, checking and compacting
// never reads outside a buffer, and a loaded store always passes its check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "evm/download_manager/dt_task_store.h"

namespace {

std::string dir() {
  static std::string d = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = base + "/fuzz_evm_task_store_" + std::to_string(::getpid());
    ::mkdir(p.c_str(), 0755);
    return p;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // The input is the record area behind a header whose first bytes it may set.
  std::string bytes(DT_STORE_RECORDS, '\0');
  bytes[2] = 1;
  // A leading 'H' makes the next bytes, 80 at most, overwrite the start of the header. With 'H'
  // and 100 bytes, n is 80, the data moves on by 81, and the last 20 become records. A lone 'H'
  // gives n of 0 and no records.
  if (size > 0 && data[0] == 'H') {
    size_t n = size - 1 < 80 ? size - 1 : 80;
    bytes.replace(0, n, reinterpret_cast<const char*>(data + 1), n);
    data += 1 + n;
    size -= 1 + n;
  }
  bytes.append(reinterpret_cast<const char*>(data), size);
  std::string path = dir() + "/" + DT_STORE_NAME;
  // Clears the store and its side files, so nothing from the previous input can reach this load.
  for (const char* suffix : {"", ".old", ".bak", ".tmp"}) ::unlink((path + suffix).c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) __builtin_trap();
  ::close(fd);

  dt_task_store store(dir());
  if (store.create() != 0) __builtin_trap();
  std::vector<dt_loaded_task> tasks;
  if (store.load(true, &tasks) != 0) __builtin_trap();
  std::map<uint32_t, uint32_t> map;
  // Two loaded tasks with the same id would share one entry, which the size comparison below
  // catches.
  for (const auto& t : tasks) map[t.record.info.id] = t.offset;
  auto lookup = [&map](uint32_t id, uint32_t* at) {
    auto it = map.find(id);
    if (it == map.end()) return false;
    *at = it->second;
    return true;
  };
  if (map.size() != tasks.size() || store.check(static_cast<uint32_t>(map.size()), lookup) != 0) __builtin_trap();
  for (const auto& t : tasks) {
    dt_store_record r;
    if (store.read_record(t.offset, t.record.info.id, &r) != 0) __builtin_trap();
  }
  if (store.compact() != 0) __builtin_trap();
  // Only the number of tasks is compared after compaction; the offsets in the map date from the
  // first load and are not used again.
  if (store.load(false, &tasks) != 0 || tasks.size() != map.size()) __builtin_trap();
  return 0;
}
