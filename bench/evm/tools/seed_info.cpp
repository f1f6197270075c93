// Prints a seed's info hash, file count and total size, as the torrent parser
// reads them: seed_info <seed file> [switch mode].
#include <cstdio>
#include <cstdlib>

#include "evm/em_torrent_parser/em_torrent_parser.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: seed_info <seed file> [switch mode]\n");
    return 2;
  }
  em_init_tp_module();
  tp_seed_info* info = nullptr;
  const int rc = em_tp_get_seed_info(argv[1], argc > 2 ? uint32_t(std::atoi(argv[2])) : 2, &info);
  if (rc) {
    std::fprintf(stderr, "seed_info: %d\n", rc);
    return 1;
  }
  for (int i = 0; i < 20; ++i) std::printf("%02x", info->info_hash[i]);
  std::printf(" %u %llu\n", info->file_count, static_cast<unsigned long long>(info->total_size));
  em_tp_release_seed_info(info);
  em_uninit_tp_module();
  return 0;
}
