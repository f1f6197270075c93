// Arbitrary bytes as the cloud client's file-reference list: loading never
// overruns, and what a save writes loads back to the same references.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "evm/roam_case/rc_file_mgr.h"
#include "evm/scheduler/scheduler.h"
#include "runtime/common/mempool.h"

namespace {

std::string g_dir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ev_os_init("log.conf") != 0) return 1;
  // On Linux /dev/shm is held in memory, which spares the disk a write per input; /tmp serves
  // where it is not writable.
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The process id keeps parallel fuzzing processes out of each other's files.
  g_dir = base + "/fuzz_evm_cloud_refs_" + std::to_string(::getpid());
  ::mkdir(g_dir.c_str(), 0700);
  em_set_system_path(g_dir.c_str());
  std::atexit([] {
    ::unlink((g_dir + "/roam_case_file_ref.txt").c_str());
    ::rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = g_dir + "/roam_case_file_ref.txt";
  {
    // The enclosing block destroys the stream, which flushes and closes the file before the load
    // reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  init_rc_file_mgr();
  const uint32_t loaded = rc_file_map_size();
  rc_save_ref_to_file();
  const std::string saved = slurp(path);
  // Empties the map so that the second count comes from the saved file alone.
  rc_clear_file_map();
  init_rc_file_mgr();
  if (rc_file_map_size() != loaded) abort();
  rc_save_ref_to_file();
  // With no references loaded, only the counts are compared, not the text.
  if (loaded && slurp(path) != saved) abort();
  rc_clear_file_map();
  ::unlink(path.c_str());
  return 0;
}
