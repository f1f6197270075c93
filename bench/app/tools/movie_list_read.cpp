// Reads a movie-list document into catalogue records a number of times and
// releases them each time. Usage: movie_list_read <file> <rounds>; prints the
// number of titles of the last read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/data/movie_data_xml.h"
#include "runtime/common/mempool.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <file> <rounds>\n", argv[0]);
    return 2;
  }
  if (ev_os_init(nullptr) != 0) return 1;
  const int rounds = std::atoi(argv[2]);
  uint32_t titles = 0;
  for (int i = 0; i < rounds; ++i) {
    movie_data_movie_list list;
    std::memset(&list, 0, sizeof list);
    movie_data_callback_param param{};
    param.result = &list;
    if (movie_data_xml_load_data_from_xml(3, &param, argv[1]) != 0) return 1;
    titles = movie_data_list_size(&list.movies);
    movie_data_movie_list_clean(&list);
  }
  std::printf("%u\n", titles);
  ev_os_uninit();
  return 0;
}
