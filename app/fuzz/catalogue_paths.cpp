// Catalogue documents as the service might send them, then every request
// built from what they hold: whatever the documents say, a built request
// names a plain http address without blanks or control bytes, and a cache
// file inside the temporary directory.
//
// Input: up to eight documents separated by "\n--\n" (main frame, home page,
// channel frame, movie list, detail, episode list, search page, search
// result), then the last 16 bytes pick the requests' numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "platform/device.h"
#include "runtime/common/mempool.h"
#include "toolkit/ios_interface/paths.h"

namespace {

const uint32_t kDocuments[] = {0, 1, 2, 3, 4, 5, 11, 12};

std::string g_tmp;

bool setup() {
  ev_os_init("log.conf");
  char dir[] = "/tmp/fuzz_catalogue_paths_XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  plat::Config c = plat::Device::shared().config();
  c.set("KX_DOCUMENTS_DIR", dir);
  plat::Device::shared().configure(c);
  if (init_resource_path() != 0 || !get_temporary_path()) std::abort();
  g_tmp = get_temporary_path();
  movie_data_create();
  movie_data_init();
  return true;
}

// No component of the part below the temporary directory may climb out.
bool inside(const std::string& path) {
  if (path.compare(0, g_tmp.size(), g_tmp) != 0) return false;
  std::string_view rest(path);
  rest.remove_prefix(g_tmp.size());
  if (rest.empty()) return false;
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return path.find('\0') == std::string::npos && path.size() < 256;
}

bool url_ok(const char* url) {
  if (std::strncmp(url, "http://", 7) != 0) return false;
  for (const char* c = url; *c; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

void check(uint32_t type, const movie_data_request& r) {
  char url[16384];
  char path[1024];
  if (movie_data_build_request(type, &r, url, sizeof url, path, sizeof path) != 0) return;
  if (!url_ok(url) || !inside(path)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 16 || size > 1 << 18) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size - 16);
  const uint8_t* pick = data + size - 16;
  std::vector<std::string_view> docs;
  for (size_t at = 0; docs.size() < 8;) {
    const size_t end = all.find("\n--\n", at);
    docs.push_back(all.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 4;
  }
  const uint32_t channel_tab = pick[0] % 9;
  for (size_t i = 0; i < docs.size(); ++i) {
    const uint32_t type = kDocuments[i];
    void* record = movie_data_entry_alloc(4096);
    if (!record) return 0;
    if (movie_data_xml_load_data_from_buffer(type, record, docs[i].data(), static_cast<uint32_t>(docs[i].size())) != 0) {
      movie_data_result_clean(type, record);
      kx_free(record);
      continue;
    }
    if (movie_data_set_stored_record_for_test(type, type == 2 ? channel_tab : 0, record) != 0) {
      movie_data_result_clean(type, record);
      kx_free(record);
    }
  }
  // Movie ids worth asking for: those the documents carry, and a picked one.
  std::vector<uint32_t> ids = {static_cast<uint32_t>(pick[1] | pick[2] << 8 | pick[3] << 16)};
  const movie_data* s = movie_data_get_store();
  if (s->detail) ids.push_back(s->detail->movie_id);
  if (s->movie_list) movie_data_list_each(&s->movie_list->movies, [&](void* m) {
      if (ids.size() < 6) ids.push_back(static_cast<movie_data_movie_info*>(m)->movie_id);
    });
  if (s->home_page) movie_data_list_each(&s->home_page->big_posters, [&](void* m) {
      if (ids.size() < 9) ids.push_back(static_cast<movie_data_big_poster_info*>(m)->movie_id);
    });

  movie_data_request r{};
  for (uint32_t tab = 0; tab < 10; ++tab) {
    r = movie_data_request{};
    r.tab_index = tab;
    check(1, r);
    check(2, r);
    check(11, r);
    category_filters f{};
    if (channel_tab < MOVIE_DATA_CHANNEL_FRAMES && s->channel_frames[channel_tab]) {
      f = s->channel_frames[channel_tab]->filters;
    }
    if (pick[4] & 1) {
      // A choice of each list, picked.
      for (uint32_t i = 0; i < f.area_count && i < CATEGORY_AREA_MAX; ++i) f.area[i].selected = i == pick[5] % 8;
      for (uint32_t i = 0; i < f.type_count && i < CATEGORY_TYPE_MAX; ++i) f.type[i].selected = i == pick[6] % 20;
    }
    r.filters = &f;
    r.page_number = pick[7];
    check(3, r);
  }
  for (uint32_t id : ids) {
    r = movie_data_request{};
    r.movie_id = id;
    for (uint32_t source = 0; source < 7; ++source) {
      r.source = source;
      check(4, r);
    }
    for (int32_t episode : {-1, 0, static_cast<int32_t>(pick[8]), static_cast<int32_t>(pick[9] << 24 | pick[10])}) {
      r.episode_index = episode;
      check(5, r);
      check(8, r);
      for (uint32_t kind = 0; kind < 3; ++kind) {
        r.kind = kind;
        check(10, r);
      }
    }
  }
  r = movie_data_request{};
  const char key[] = "k%20ey";
  vstring_construct_from_cstr(&r.keyword, key, sizeof key - 1);
  check(12, r);
  vstring_destruct(&r.keyword);
  // Empty the store for the next input.
  for (uint32_t type : kDocuments) {
    if (type == 2) {
      for (uint32_t tab = 0; tab < MOVIE_DATA_CHANNEL_FRAMES; ++tab) movie_data_set_stored_record_for_test(2, tab, nullptr);
    } else {
      movie_data_set_stored_record_for_test(type, 0, nullptr);
    }
  }
  return 0;
}
