/*
 * Fetches catalogue documents and posters over HTTP, caches the files on disk and keeps the parsed
 * records in one shared store. The getters for single documents go through start, which plans the
 * address and cache file, then answers from the store, from disk or by a transfer. The transfer's
 * end is handled on the manager thread and posted to a widget sink; the UI handler parses, swaps
 * the record into the store and calls the page, whose answer keeps or undoes the swap. Create and
 * init must precede requests, and uninit raises a generation number that makes late ones drop out.
 */
#include "app/data/movie_data.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/core/app_module_scheduler.h"
#include "app/core/app_work.h"
#include "app/data/last_modify.h"
#include "app/data/movie_data_fifo.h"
#include "app/data/movie_data_movie_info.h"
#include "app/pages/page_browser.h"
#include "evm/build_em/ev_task_manager.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/utility.h"
#include "runtime/gz/gzip.h"
#include "runtime/interface/file.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr int kNoArgument = 1624;
// One event number serves all three sinks; which handler runs depends on the sink the request is
// posted to.
constexpr int kEvent = 1730;
constexpr uint32_t kTimeoutS = 20;
constexpr size_t kMaxDocumentUrl = 512;
// Age in seconds below which a cached channel frame or movie list is used without asking the
// server.
constexpr uint64_t kReuseSeconds = 600;
constexpr size_t kPathSize = 256;
constexpr const char* kVersion = "1.1.1.35";
constexpr const char* kFifoName = "movie_list_fifo";
// A document is downloaded beside its cache file and only replaces it once it
// is complete and unpacked, so a failure never costs the old copy.
constexpr const char* kDownloadSuffix = ".dl";

movie_data* g_store = nullptr;
// Widgets of empty size that serve only as event targets, so that requests are finished on the UI
// thread. The file sink's handler parses, commits and delivers; the other two only deliver what
// was prepared before posting.
WIDGET* g_file_sink = nullptr;
WIDGET* g_episode_sink = nullptr;
WIDGET* g_pay_sink = nullptr;

// Guards the running flag and generation, which the manager thread reads
// when a transfer completes: a request that completes after uninit is freed
// there instead of being posted to a sink that is gone.
std::mutex g_life_lock;
bool g_running = false;
uint64_t g_generation = 1;

uint64_t (*g_now_source)() = nullptr;
uint64_t g_wall_base = 0;
uint64_t g_clock_base = 0;

// Seconds since 1970 as the cache ages see them: the wall clock read at init,
// moved on by the runtime clock.
uint64_t now_seconds() {
  if (g_now_source) return g_now_source();
  // The wall clock is read once and only the runtime clock counts after that, so a later change of
  // the wall clock does not age or revive cached files before the next init. With a base of 1000 s
  // and 2500 ms gone by, the result is 1002.
  if (g_wall_base == 0) {
    uint32_t s = 0;
    kx_time(&s);
    g_wall_base = s;
    g_clock_base = kx_clock_ms();
  }
  return g_wall_base + (kx_clock_ms() - g_clock_base) / 1000;
}

// Everything one request carries from start to its callback. It owns the request copy, the
// callback parameter and the fifo; the result inside the parameter is its own only while committed
// is 0. The same pointer passes from start to the transfer and then to the event, and
// destroy_in_flight ends it.
struct in_flight {  // movie_data_user_data
  int32_t status;
  uint32_t type;
  movie_data_request* request;
  movie_data_result_callback callback;
  movie_data_callback_param* param;
  // The file the handler reads. For a poster transfer this is the temporary file, with the final
  // name in poster; for a document it is the cache file, with the temporary one in download.
  char path[kPathSize];
  char download[kPathSize + 8];  // documents: where the transfer writes
  char poster[kPathSize];        // posters: the file the transfer's file replaces
  last_modify_record record;
  // 1 when record.name is filled in, which lets the handler save or delete the modification record
  // of the cache file.
  uint32_t keeps_record;
  uint32_t gzip;
  // 1 while the store owns the result, whether commit put it there or it was borrowed from the
  // start.
  uint32_t committed;
  // Set when the callback returned 0; settle reads it to keep the new record or put the old one
  // back.
  uint32_t accepted;
  movie_data_fifo* fifo;
  movie_data_fifo_entry cache_entry;
  uint64_t generation;
  // Held between commit and the end of delivery.
  void* replaced;
  uint32_t replaced_tab;
  category_filters* replaced_filters;
  vstring replaced_keyword;
  uint32_t holds_replaced;
};

// The chain of an episode detail fetched from the movie-location service.
struct episode_chain {
  uint32_t use_cache;
  uint32_t iid;
  // The caller's own page. It has to be kept here because the two inner requests carry the chain
  // itself in their page field; the final answer gets the caller's page and iid back.
  void* page;
  uint32_t movie_id;
  int32_t episode_index;
  movie_data_result_callback callback;
};

// ---- records ----

uint32_t record_size(uint32_t type) {
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: return sizeof(tagLIST);
    case MOVIE_DATA_HOME_PAGE: return sizeof(movie_data_home_page_frame);
    case MOVIE_DATA_QUERY_RESULT_PAGE_FRAME: return sizeof(movie_data_query_result_page_frame);
    case MOVIE_DATA_MOVIE_LIST: return sizeof(movie_data_movie_list);
    case MOVIE_DATA_MOVIE_DETAIL: return sizeof(movie_data_movie_info);
    case MOVIE_DATA_MOVIE_EPISODE_LIST: return sizeof(movie_data_movie_episode_list);
    case MOVIE_DATA_MOVIE_COMMENTS: return sizeof(movie_data_movie_comments);
    case MOVIE_DATA_MOVIE_POSTER: return sizeof(movie_data_poster_result);
    case MOVIE_DATA_SEARCH_PAGE: return sizeof(movie_data_search_page_info);
    case MOVIE_DATA_SEARCH_RESULT: return sizeof(movie_data_search_result_movie_list);
    case MOVIE_DATA_MOVIE_PAY_INFO: return sizeof(movie_data_movie_pay_info);
    default: return 0;
  }
}

void free_record(uint32_t type, void* record) {
  if (!record) return;
  // A poster result is cleaned here, by freeing its path string; the other types go through the
  // shared cleaner.
  if (type == MOVIE_DATA_MOVIE_POSTER) {
    vstring_destruct(&static_cast<movie_data_poster_result*>(record)->path);
  } else {
    movie_data_result_clean(type, record);
  }
  kx_free(record);
}

void free_filters(category_filters* f) {
  if (f) kx_free(f);
}

// The store slot of a type; null for types without one.
void** slot_of(uint32_t type, uint32_t tab) {
  movie_data* s = g_store;
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: return reinterpret_cast<void**>(&s->main_frame);
    case MOVIE_DATA_HOME_PAGE: return reinterpret_cast<void**>(&s->home_page);
    case MOVIE_DATA_QUERY_RESULT_PAGE_FRAME:
      return tab < MOVIE_DATA_CHANNEL_FRAMES ? reinterpret_cast<void**>(&s->channel_frames[tab]) : nullptr;
    case MOVIE_DATA_MOVIE_LIST: return reinterpret_cast<void**>(&s->movie_list);
    case MOVIE_DATA_MOVIE_DETAIL: return reinterpret_cast<void**>(&s->detail);
    case MOVIE_DATA_MOVIE_EPISODE_LIST: return reinterpret_cast<void**>(&s->episode_list);
    case MOVIE_DATA_MOVIE_COMMENTS: return reinterpret_cast<void**>(&s->comments);
    case MOVIE_DATA_SEARCH_PAGE: return reinterpret_cast<void**>(&s->search_page);
    case MOVIE_DATA_SEARCH_RESULT: return reinterpret_cast<void**>(&s->search_result);
    case MOVIE_DATA_MOVIE_PAY_INFO: return reinterpret_cast<void**>(&s->pay_info);
    default: return nullptr;
  }
}

void free_request(movie_data_request* r) {
  if (!r) return;
  free_filters(r->filters);
  vstring_destruct(&r->keyword);
  delete r;
}

// Frees what the request still owns. A record that the store took (or that
// belonged to a store since uninitialised) is left alone.
// Every live request, for describing what a stuck caller still waits on.
std::mutex g_live_lock;
std::set<in_flight*> g_live;

// Ends a request at whatever stage it is, including one that new_in_flight could only half build.
// The result has to go before the parameter that points to it, and app_work_end closes the
// app_work_begin made at creation.
void destroy_in_flight(in_flight* u) {
  if (!u) return;
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.erase(u);
  }
  if (!u->committed && u->param) free_record(u->type, u->param->result);
  if (u->type == MOVIE_DATA_MOVIE_POSTER && u->committed && u->param) free_record(u->type, u->param->result);
  delete u->param;
  free_request(u->request);
  if (u->fifo) movie_data_fifo_destroy(u->fifo);
  delete u;
  app_work_end();
}

// The event's parameter destructor: runs after the handler, or alone when
// the sink is gone.
void destroy_param(void* p) { destroy_in_flight(static_cast<in_flight*>(p)); }

bool post_to(WIDGET* sink, in_flight* u) {
  if (!sink) return false;
  EVENT* e = create_event(sink, kEvent, u, destroy_param);
  if (!e) return false;
  if (post_event(e) != 0) {
    // Not taken: the event is ours to free, and with it the request.
    destroy_event(e);
    return false;
  }
  return true;
}

// ---- texts ----

bool starts_with(const char* s, const char* prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// An address taken from a document or a web link: plain http, at most 512
// bytes (the engine speaks no TLS and an https address is never sent plain).
bool document_url_ok(const char* url) {
  if (!url || !starts_with(url, "http://")) return false;
  return std::strlen(url) <= kMaxDocumentUrl;
}

// Nothing in a request line may end it or split it.
bool url_bytes_ok(const std::string& url) {
  for (unsigned char c : url) {
    // 0x20 and below covers the space, CR and LF; bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return !url.empty();
}

// Trailing slashes are dropped because the callers append paths that begin with one. A setting
// that cannot be read gives an empty string, which they take as having no server.
std::string setting(const char* key) {
  char value[2048] = {};
  if (evm_settings_get_str_item(key, value) != 0) return {};
  std::string s(value);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Record names are relative to the home path; the temporary directory is
// "tmp/" below it.
std::string tmp_relative() {
  // With a home path of /a/ and a temporary path of /a/tmp/ the result is tmp/, so the record of
  // main_frame.cxml is named tmp/main_frame.cxml and is stored beside that file.
  const char* home = get_home_path();
  const char* tmp = get_temporary_path();
  if (home && tmp && std::strncmp(tmp, home, std::strlen(home)) == 0) return tmp + std::strlen(home);
  return "tmp/";
}

bool file_exists(const std::string& path) { return !path.empty() && kx_file_exist(path.c_str()) == 1; }

// ---- store lookups ----

const movie_data_main_frame_tab* tab_at(uint32_t index) {
  // The index counts from 0, and a missing main frame or an index past the end gives null. The
  // pointer leads into the stored main frame and lives no longer than that record.
  if (!g_store->main_frame) return nullptr;
  const movie_data_main_frame_tab* found = nullptr;
  uint32_t i = 0;
  movie_data_list_each(g_store->main_frame, [&](void* d) {
    if (i++ == index && !found) found = static_cast<const movie_data_main_frame_tab*>(d);
  });
  return found;
}

// Code of the first selected filter item, or the given default when nothing usable is selected. An
// item counts only if its code is not empty and ends within its array, since the result is used as
// a C string.
const char* selected_code(const category_filter_item* items, uint32_t count, uint32_t max, const char* none) {
  for (uint32_t i = 0; i < count && i < max; ++i) {
    if (items[i].selected && items[i].code[0] && strnlen(items[i].code, sizeof items[i].code) < sizeof items[i].code)
      return items[i].code;
  }
  return none;
}

// First element of the list that matches, or null. The visitor cannot stop the walk, so later
// elements are still visited but no longer tested. The result points into the list.
template <class T, class F>
const T* find_in(const tagLIST* list, F&& match) {
  const T* found = nullptr;
  movie_data_list_each(list, [&](void* d) {
    const T* e = static_cast<const T*>(d);
    if (!found && match(*e)) found = e;
  });
  return found;
}

const movie_data_movie_episode_info* find_episode(const movie_data_movie_episode_list* list, uint32_t movie_id,
                                                  int32_t index) {
  if (!list || list->movie_id != movie_id || movie_data_list_size(&list->episodes) == 0) return nullptr;
  const uint32_t want = index < 0 ? 0 : static_cast<uint32_t>(index);
  const auto* e = find_in<movie_data_movie_episode_info>(
      &list->episodes, [&](const movie_data_movie_episode_info& x) { return x.episode_index == want; });
  if (e) return e;
  // An episode that is not on this page falls back to the page's first one. A caller that needs
  // the exact episode has to check for it beforehand, as movie_data_get_episode_detail does.
  return static_cast<const movie_data_movie_episode_info*>(list_begin(const_cast<tagLIST*>(&list->episodes))->_data);
}

// A title's address from the home page: its big posters, then its sections,
// then its ranking.
enum class home_url { detail, poster };

const char* home_page_url(uint32_t id, home_url field) {
  const movie_data_home_page_frame* home = g_store->home_page;
  if (!home) return nullptr;
  const bool detail = field == home_url::detail;
  auto has_id = [id](const auto& x) { return x.movie_id == id; };
  if (auto* b = find_in<movie_data_big_poster_info>(&home->big_posters, has_id))
    return vstring_cstr(detail ? &b->url_movie_detail : &b->url_movie_poster);
  const char* url = nullptr;
  movie_data_list_each(&home->sections, [&](void* d) {
    // The walk cannot be cut short, so once an address is found the remaining sections are skipped
    // here.
    if (url) return;
    auto* section = static_cast<movie_data_recommend_info*>(d);
    if (auto* m = find_in<movie_data_recommend_movie_info>(&section->movies, has_id))
      url = vstring_cstr(detail ? &m->url_movie_detail : &m->url_poster);
  });
  if (url) return url;
  if (auto* m = find_in<movie_data_ranking_movie_info>(&home->ranking, has_id))
    return vstring_cstr(detail ? &m->url_movie_detail : &m->url_movie_poster);
  return nullptr;
}

// Picks the detail address from the place the user came from, as named by source: 0 the movie
// list, 1 the related movies, 2 the movie-location service, 3 the home page, 4 the search results,
// 5 a web link. The result points into the store or into scratch, so the caller must keep scratch
// alive while using it.
const char* detail_url_of(const movie_data_request& r, std::string* scratch) {
  const movie_data* s = g_store;
  const uint32_t id = r.movie_id;
  auto text = [](const vstring& v) { return vstring_cstr(&v); };
  switch (r.source) {
    case 0:
      if (s->movie_list) {
        if (auto* m = find_in<movie_data_movie_info>(&s->movie_list->movies,
                                                     [&](const movie_data_movie_info& x) { return x.movie_id == id; }))
          return text(m->url_movie_detail);
      }
      return nullptr;
    case 1:
      if (s->related_movies) {
        if (auto* m = find_in<movie_data_movie_info>(&s->related_movies->movies,
                                                     [&](const movie_data_movie_info& x) { return x.movie_id == id; }))
          return text(m->url_movie_detail);
      }
      return nullptr;
    case 2: {
      const std::string base = setting("ui.server.movie_location");
      if (base.empty()) return nullptr;
      char buffer[64];
      // The longest possible id has 10 digits, which makes 40 characters and fits the buffer.
      std::snprintf(buffer, sizeof buffer, "/mid_location?mid=%u&ver=3&qf=nb", id);
      *scratch = base + buffer;
      return scratch->c_str();
    }
    case 3:
      // A title that the home page gives no address for is looked up in the search results as
      // well.
      if (const char* url = home_page_url(id, home_url::detail)) return url;
      [[fallthrough]];
    case 4:
      if (s->search_result) {
        for (const movie_data_movie_list* l : {&s->search_result->result, &s->search_result->recommend}) {
          if (auto* m = find_in<movie_data_movie_info>(&l->movies,
                                                       [&](const movie_data_movie_info& x) { return x.movie_id == id; }))
            return text(m->url_movie_detail);
        }
      }
      return nullptr;
    case 5:
      return s->web_link_movie_id == id ? text(s->web_link_detail_url) : nullptr;
    default:
      return nullptr;
  }
}

// Address of a picture, found only in records already in the store. An episode picture needs the
// episode list of the same title, and a big poster needs the home page; neither falls back to
// another picture.
const char* poster_url_of(const movie_data_request& r) {
  const movie_data* s = g_store;
  const uint32_t id = r.movie_id;
  auto text = [](const vstring& v) { return vstring_cstr(&v); };
  if (r.episode_index != -1) {
    if (!s->episode_list || s->episode_list->movie_id != id) return nullptr;
    const uint32_t want = static_cast<uint32_t>(r.episode_index);
    auto* e = find_in<movie_data_movie_episode_info>(
        &s->episode_list->episodes, [&](const movie_data_movie_episode_info& x) { return x.episode_index == want; });
    return e ? text(e->url_episode_poster) : nullptr;
  }
  if (r.kind == MOVIE_DATA_POSTER_BIG) {
    if (!s->home_page) return nullptr;
    auto* b = find_in<movie_data_big_poster_info>(&s->home_page->big_posters,
                                                  [&](const movie_data_big_poster_info& x) { return x.movie_id == id; });
    return b ? text(b->url_big_poster) : nullptr;
  }
  // For a title poster the order decides when several records carry one: the open detail first,
  // then the home page, the movie list and the two search lists.
  if (s->detail && s->detail->movie_id == id && text(s->detail->url_poster)) return text(s->detail->url_poster);
  if (const char* url = home_page_url(id, home_url::poster)) return url;
  auto in_list = [&](const movie_data_movie_list* l) -> const char* {
    if (!l) return nullptr;
    auto* m = find_in<movie_data_movie_info>(&l->movies, [&](const movie_data_movie_info& x) { return x.movie_id == id; });
    return m ? text(m->url_poster) : nullptr;
  };
  if (const char* u = in_list(s->movie_list)) return u;
  if (s->search_result) {
    if (const char* u = in_list(&s->search_result->result)) return u;
    if (const char* u = in_list(&s->search_result->recommend)) return u;
  }
  return nullptr;
}

// ---- building a request ----

struct plan {
  // Empty only for a main frame without a configured server, which start then answers from disk or
  // refuses.
  std::string url;
  std::string dir;        // where the transfer writes
  std::string file;       // cache file name inside dir
  std::string record;     // last-modified record name, empty for none
  bool accept_gzip = true;
  bool make_dir = false;
};

// A name from a document, joined into a cache file name.
bool cache_name_ok(const std::string& name) {
  // Accepts names of up to 248 bytes without a slash, so that a value taken from a document names
  // a file directly inside the chosen directory.
  return name.size() < 249 && kx_is_file_name_valid(name.c_str()) == 1 && name.find('/') == std::string::npos;
}

// Works out address, file and record name without starting a transfer, so movie_data_build_request
// can use it too. Documents depend on earlier ones: the main frame gives the tab addresses, a
// channel frame the list query, the detail the episode list and comments. Where such a parent is
// not in the store the result is 1. For a movie list the caller must already have checked that
// filters is set.
int build(uint32_t type, const movie_data_request& r, const std::string& tmp, plan* p) {
  movie_data* s = g_store;
  const std::string suffix = s->query_suffix;
  const std::string rel = tmp_relative();
  auto need_tab = [&](uint32_t index) -> const movie_data_main_frame_tab* { return tab_at(index); };
  // Splits a path that contains the title's id into directory and file. For title 42,
  // movie/%u/xml/detail.cxml gives the directory movie/42/xml/ below the temporary one and the
  // file detail.cxml. The relative path is returned for use in a record name.
  auto per_title = [&](const char* format) {
    char buffer[kPathSize];
    std::snprintf(buffer, sizeof buffer, format, r.movie_id);
    const std::string relative = buffer;
    const size_t slash = relative.rfind('/');
    p->dir = tmp + relative.substr(0, slash + 1);
    p->file = relative.substr(slash + 1);
    p->make_dir = true;
    return relative;
  };
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: {
      // Without the catalogue's address only the cached copy can answer.
      const std::string base = setting("ui.server.catalogue");
      if (!base.empty()) p->url = base + "/xml_mobile/main_frame.cxml" + suffix;
      p->file = "main_frame.cxml";
      p->record = rel + p->file;
      break;
    }
    case MOVIE_DATA_HOME_PAGE:
    case MOVIE_DATA_QUERY_RESULT_PAGE_FRAME: {
      // The home page is tab 0 of the main frame, which is why start refuses tab 0 for a channel
      // frame.
      const uint32_t index = type == MOVIE_DATA_HOME_PAGE ? 0 : r.tab_index;
      const movie_data_main_frame_tab* tab = need_tab(index);
      if (!tab || !document_url_ok(vstring_cstr(&tab->page_url))) return 1;
      p->url = std::string(vstring_cstr(&tab->page_url)) + suffix;
      if (type == MOVIE_DATA_HOME_PAGE) {
        p->file = "home_page_frame.cxml";
      } else {
        if (r.tab_index >= MOVIE_DATA_CHANNEL_FRAMES) return 1;  // the store keeps tabs 0 to 7
        const char* value = vstring_cstr(&tab->value);
        // A tab whose value is m is cached as query_result_page_frame_m.cxml.
        p->file = std::string("query_result_page_frame_") + (value ? value : "") + ".cxml";
        if (!value || !cache_name_ok(p->file)) return 1;
      }
      p->record = rel + p->file;
      break;
    }
    case MOVIE_DATA_MOVIE_LIST: {
      if (!s->main_frame) return 1;
      const uint32_t tabs = movie_data_list_size(s->main_frame);
      if (r.tab_index > tabs) return kNoArgument;
      if (r.tab_index >= MOVIE_DATA_CHANNEL_FRAMES || !s->channel_frames[r.tab_index]) return 1;
      const char* base = vstring_cstr(&s->channel_frames[r.tab_index]->url_query);
      if (!document_url_ok(base)) return 1;
      const category_filters& f = *r.filters;
      const char* area = selected_code(f.area, f.area_count, CATEGORY_AREA_MAX, "all");
      const char* kind = selected_code(f.type, f.type_count, CATEGORY_TYPE_MAX, "all");
      const char* time = selected_code(f.time, f.time_count, CATEGORY_TIME_MAX, "all");
      const char* order = selected_code(f.order, f.order_count, CATEGORY_ORDER_MAX, "h");
      const movie_data_main_frame_tab* tab = need_tab(r.tab_index);
      const char* value = tab ? vstring_cstr(&tab->value) : "m";
      if (!value) return 1;
      char buffer[1024];
      // With no filter selected, a tab value of m and page 1, the text added to the base address
      // is all_all_all_m_h_1.cxml.
      std::snprintf(buffer, sizeof buffer, "%s%s_%s_%s_%s_%s_%u.cxml", base, area, kind, time, value, order,
                    r.page_number);
      p->url = std::string(buffer) + suffix;
      p->file = std::string("movie_list_") + area + "_" + kind + "_" + time + "_" + value + "_" + order + ".cxml";
      for (const char* part : {area, kind, time, value, order}) {
        if (!cache_name_ok(part)) return 1;
      }
      if (!cache_name_ok(p->file)) return 1;
      p->record = rel + p->file;
      break;
    }
    case MOVIE_DATA_MOVIE_DETAIL: {
      if (r.source > 5) return 1;
      std::string scratch;
      const char* url = detail_url_of(r, &scratch);
      if (!url) return 1;
      // The movie-location address is a setting; the others come from documents.
      if (r.source != 2 && !document_url_ok(url)) return 1;
      p->url = std::string(url) + suffix + "&qf=mb";
      const std::string relative = per_title("movie/%u/xml/detail.cxml");
      p->record = rel + relative;
      break;
    }
    case MOVIE_DATA_MOVIE_EPISODE_LIST: {
      const movie_data_movie_info* d = s->detail;
      if (!d || d->movie_id != r.movie_id || !document_url_ok(vstring_cstr(&d->multi_episode_url))) return 1;
      uint32_t page = 1;
      // Pages count from 1. With 20 episodes per page, index 25 gives 25 / 20 + 1 = 2. An index at
      // or past the episode count falls back to page 1, and a page size of 0 skips the division
      // and asks for page 1.
      if (d->per_return_count != 0) {
        uint32_t index = static_cast<uint32_t>(r.episode_index);
        if (index >= d->episode_count) index = 0;
        page = index / d->per_return_count + 1;
      }
      char buffer[1024];
      std::snprintf(buffer, sizeof buffer, "%s%u.cxml", vstring_cstr(&d->multi_episode_url), page);
      p->url = std::string(buffer) + suffix;
      // The pages of one title share this file, and no record name is set, so an episode list is
      // requested without If-Modified-Since.
      per_title("movie/%u/xml/episode_list.cxml");
      break;
    }
    case MOVIE_DATA_MOVIE_COMMENTS: {
      const movie_data_movie_info* d = s->detail;
      if (!d || d->movie_id != r.movie_id || !document_url_ok(vstring_cstr(&d->url_comment))) return 1;
      p->url = std::string(vstring_cstr(&d->url_comment)) + suffix;
      const std::string relative = per_title("movie/%u/xml/comments.cxml");
      p->record = rel + relative;
      break;
    }
    case MOVIE_DATA_MOVIE_POSTER: {
      std::string relative;
      char buffer[kPathSize];
      if (r.episode_index != -1) {
        // -1 asks for the title's own picture; other negative numbers are refused before they
        // reach a file name.
        if (r.episode_index < 0) return 1;
        std::snprintf(buffer, sizeof buffer, "movie/%u/episode/%d.jpg", r.movie_id, r.episode_index);
      } else if (r.kind == MOVIE_DATA_POSTER_TITLE) {
        std::snprintf(buffer, sizeof buffer, "movie/%u/pic/poster.jpg", r.movie_id);
      } else if (r.kind == MOVIE_DATA_POSTER_BIG) {
        std::snprintf(buffer, sizeof buffer, "big_poster/%u.jpg", r.movie_id);
      } else {
        return 1;
      }
      relative = buffer;
      const size_t slash = relative.rfind('/');
      p->dir = tmp + relative.substr(0, slash + 1);
      p->file = relative.substr(slash + 1);
      p->make_dir = true;
      // Only big posters get a modification record. Title and episode pictures are taken from disk
      // once they exist, so there is no date to send for them.
      if (r.kind == MOVIE_DATA_POSTER_BIG && r.episode_index == -1) p->record = rel + relative;
      const char* url = poster_url_of(r);
      if (!document_url_ok(url)) return 1;
      p->url = url;
      // Unpacking happens only for documents, which download under a separate name; a packed
      // picture would stay packed.
      p->accept_gzip = false;
      break;
    }
    case MOVIE_DATA_SEARCH_PAGE: {
      // The search page is the first tab of type 4, wherever it stands in the main frame.
      const movie_data_main_frame_tab* tab = nullptr;
      if (s->main_frame) {
        tab = find_in<movie_data_main_frame_tab>(s->main_frame,
                                                 [](const movie_data_main_frame_tab& t) { return t.tab_type == 4; });
      }
      if (!tab || !document_url_ok(vstring_cstr(&tab->page_url))) return 1;
      p->url = std::string(vstring_cstr(&tab->page_url)) + suffix;
      p->file = "search_page_info.cxml";
      p->record = rel + p->file;
      break;
    }
    case MOVIE_DATA_SEARCH_RESULT: {
      if (!s->search_page || !document_url_ok(vstring_cstr(&s->search_page->url_query))) return 1;
      // The key arrives encoded: one that still holds a byte the encoder
      // would escape could add fields to the query.
      const char* key = vstring_cstr(&r.keyword);
      // Encoding can turn each byte into three, such as a space into %20, hence three times the
      // longest key plus the terminator.
      char encoded[3 * VSTRING_MAX_LENGTH + 1];
      if (!key || ui_url_object_encode(key, encoded, sizeof encoded) != 0 || std::strcmp(encoded, key) != 0) return 1;
      std::string amp = suffix;
      // The query has already begun at this point, so the suffix must continue it: ?ver=...
      // becomes &ver=...
      if (!amp.empty() && amp[0] == '?') amp[0] = '&';
      p->url = std::string(vstring_cstr(&s->search_page->url_query)) + key + "&x=2&qf=mb" + amp;
      p->file = "search_page_result.cxml";
      break;
    }
    case MOVIE_DATA_MOVIE_PAY_INFO: {
      const std::string base = setting("ui.server.pay");
      if (base.empty() || !s->peerid) return 1;
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "/ipad/vod?userId=%u&peerId=%s&movieId=%u", r.user_id, s->peerid,
                    r.movie_id);
      p->url = base + buffer + s->pay_suffix;
      p->file = "movie_pay_info.cxml";
      break;
    }
    default:
      return 1;
  }
  // Types that set no directory of their own are cached directly in the temporary directory.
  if (p->dir.empty()) p->dir = tmp;
  // An empty address: the main frame's cached copy alone (checked at start).
  if (!url_bytes_ok(p->url) && !(type == MOVIE_DATA_MAIN_FRAME && p->url.empty())) return 1;
  // This limits the full path to 251 bytes, so it fits the path field with its terminator, and
  // download has room for the added .dl.
  if ((p->dir + p->file).size() + 5 > kPathSize) return 1;
  return 0;
}

// The stored record a use-cache request may reuse, or null.
void* store_reuse(uint32_t type, const movie_data_request& r) {
  movie_data* s = g_store;
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME: return s->main_frame;
    case MOVIE_DATA_HOME_PAGE: return s->home_page;
    case MOVIE_DATA_QUERY_RESULT_PAGE_FRAME:
      return r.tab_index < MOVIE_DATA_CHANNEL_FRAMES ? s->channel_frames[r.tab_index] : nullptr;
    case MOVIE_DATA_MOVIE_LIST:
      // The filters are compared byte for byte, so a difference in an item that is not selected
      // also prevents reuse.
      if (s->movie_list && s->movie_list_tab == r.tab_index && s->movie_list_filters &&
          std::memcmp(s->movie_list_filters, r.filters, sizeof(category_filters)) == 0)
        return s->movie_list;
      return nullptr;
    case MOVIE_DATA_MOVIE_DETAIL: return s->detail && s->detail->movie_id == r.movie_id ? s->detail : nullptr;
    case MOVIE_DATA_MOVIE_EPISODE_LIST: {
      const movie_data_movie_episode_list* l = s->episode_list;
      const uint32_t index = static_cast<uint32_t>(r.episode_index);
      // The stored page is reused when the wanted index lies in its range, both ends included.
      if (l && l->movie_id == r.movie_id && l->start_index <= index && index <= l->end_index) return s->episode_list;
      return nullptr;
    }
    case MOVIE_DATA_MOVIE_COMMENTS:
      return s->comments && s->comments->movie_id == r.movie_id ? s->comments : nullptr;
    case MOVIE_DATA_SEARCH_PAGE: return s->search_page;
    case MOVIE_DATA_SEARCH_RESULT: {
      if (!s->search_result) return nullptr;
      const char* a = vstring_cstr(&s->search_keyword);
      const char* b = vstring_cstr(&r.keyword);
      return a && b && std::strcmp(a, b) == 0 ? s->search_result : nullptr;
    }
    default: return nullptr;
  }
}

bool copy_request(const movie_data_request& from, movie_data_request** out) {
  auto* r = new (std::nothrow) movie_data_request(from);
  if (!r) return false;
  // The copy above still shares the caller's filters and keyword. Both are reset before a step can
  // fail, or free_request would free memory that belongs to the caller.
  r->filters = nullptr;
  r->keyword = vstring{nullptr, 0};
  bool ok = true;
  if (from.filters) {
    if (kx_malloc(sizeof(category_filters), &r->filters) != 0 || !r->filters) {
      r->filters = nullptr;
      ok = false;
    } else {
      std::memcpy(r->filters, from.filters, sizeof(category_filters));
    }
  }
  if (ok && vstring_cstr(&from.keyword)) ok = vstring_copy(&r->keyword, &from.keyword) == 0;
  if (!ok) {
    free_request(r);
    return false;
  }
  *out = r;
  return true;
}

// Copies the caller's request, so the caller may drop its own once start returns. After
// app_work_begin a failure has to go through destroy_in_flight, which undoes the registration and
// the work count and copes with a missing parameter or request.
in_flight* new_in_flight(uint32_t type, const movie_data_request& request, movie_data_result_callback callback) {
  auto* u = new (std::nothrow) in_flight{};
  if (!u) return nullptr;
  app_work_begin();
  {
    std::lock_guard<std::mutex> hold(g_live_lock);
    g_live.insert(u);
  }
  u->type = type;
  u->callback = callback;
  // Ties the request to the current run of the store; the handlers ignore it once uninit has moved
  // the number on.
  u->generation = g_generation;
  u->param = new (std::nothrow) movie_data_callback_param{};
  if (!u->param || !copy_request(request, &u->request)) {
    destroy_in_flight(u);
    return nullptr;
  }
  u->param->iid = request.iid;
  u->param->page = request.page;
  u->param->request = u->request;
  return u;
}

bool alloc_result(in_flight* u) {
  const uint32_t size = record_size(u->type);
  // A type without a result of its own counts as a success and leaves the pointer null.
  if (size == 0) return true;
  u->param->result = movie_data_entry_alloc(size);
  return u->param->result != nullptr;
}

int32_t get_file_notify(const evm_http_event* e);

// Common path of the single-document getters. It tries the cheapest answer first: a record in the
// store, then a file on disk, then a transfer. 0 means the request was posted or handed to the
// transfer; another code means it was refused and the callback is not called for it.
int start(uint32_t type, const movie_data_request* request, movie_data_result_callback callback) {
  if (!request || !callback) return kNoArgument;
  switch (type) {
    case MOVIE_DATA_QUERY_RESULT_PAGE_FRAME:
      if (request->tab_index == 0) return kNoArgument;
      break;
    case MOVIE_DATA_MOVIE_LIST:
      if (!request->filters) return kNoArgument;
      break;
    case MOVIE_DATA_SEARCH_RESULT:
      if (!vstring_cstr(&request->keyword)) return kNoArgument;
      break;
    default:
      break;
  }
  if (!g_store || !g_running) return 1;
  const char* tmp_path = get_temporary_path();
  if (!tmp_path) return -1;
  const std::string tmp = tmp_path;
  movie_data_request r = *request;
  // From here on the index is a real one, which both the page calculation and the range test in
  // store_reuse rely on.
  if ((type == MOVIE_DATA_MOVIE_EPISODE_LIST) && r.episode_index == -1) r.episode_index = 0;

  plan p;
  // The plan comes before the store is asked, so even a request that allows the cache is refused
  // when its address cannot be worked out.
  if (int rc = build(type, r, tmp, &p)) return rc;
  if (p.make_dir && !kx_dir_exist(p.dir.c_str()) && kx_mkdir(p.dir.c_str()) != 0) return 1;
  const std::string path = p.dir + p.file;

  last_modify_record stored{};
  // The record is found only if the cached file exists too, so If-Modified-Since is sent only when
  // a 304 would have a copy to fall back on.
  const bool have_record = !p.record.empty() && last_modify_get_modify_time(p.record.c_str(), &stored) == 0;
  std::string header;
  if (have_record && stored.last_modify[0]) header = std::string("If-Modified-Since: ") + stored.last_modify + "\r\n";

  in_flight* u = new_in_flight(type, r, callback);
  if (!u) return 1;
  std::snprintf(u->path, sizeof u->path, "%s", path.c_str());
  if (!p.record.empty()) {
    u->keeps_record = 1;
    std::snprintf(u->record.name, sizeof u->record.name, "%s", p.record.c_str());
  }

  // Pay information is answered from the store whatever the flag, unless the
  // user still has to pay.
  if (type == MOVIE_DATA_MOVIE_PAY_INFO) {
    const movie_data_movie_pay_info* stored_pay = g_store->pay_info;
    if (stored_pay && stored_pay->movie_id == r.movie_id && stored_pay->user_id == r.user_id &&
        stored_pay->pay_type != 1) {
      if (!alloc_result(u)) {
        destroy_in_flight(u);
        return 1;
      }
      // The page gets a copy that is never committed, so it is freed with the request and the
      // stored pay record stays untouched.
      auto* copy = static_cast<movie_data_movie_pay_info*>(u->param->result);
      copy->movie_id = stored_pay->movie_id;
      copy->user_id = stored_pay->user_id;
      copy->pay_type = stored_pay->pay_type;
      if (vstring_copy(&copy->peerid, &stored_pay->peerid) != 0 || vstring_copy(&copy->info, &stored_pay->info) != 0) {
        destroy_in_flight(u);
        return 1;
      }
      u->status = MOVIE_DATA_STATUS_OK;
      return post_to(g_pay_sink, u) ? 0 : 1;
    }
  }

  // A poster has no store slot; for it the cache flag is looked at further down, where the file on
  // disk is considered.
  void* reused = r.use_cache && type != MOVIE_DATA_MOVIE_POSTER ? store_reuse(type, r) : nullptr;
  if (reused) {
    u->param->result = reused;
    // Marks the record as borrowed: the handler then delivers it without reading a file, and
    // ending the request does not free it.
    u->committed = 1;
    u->status = MOVIE_DATA_STATUS_PARSE_CACHE;
    return post_to(g_file_sink, u) ? 0 : 1;
  }
  if (!alloc_result(u)) {
    destroy_in_flight(u);
    return 1;
  }
  if (type == MOVIE_DATA_MOVIE_POSTER) {
    auto* poster = static_cast<movie_data_poster_result*>(u->param->result);
    poster->movie_id = r.movie_id;
    poster->episode_index = r.episode_index;
  }

  // Reuse without a transfer.
  bool reuse = false;
  switch (type) {
    case MOVIE_DATA_MAIN_FRAME:
      // Offline, or without a server address, the cached main frame is read as it is. If there is
      // neither an address nor a file, nothing can answer and the request ends here.
      reuse = (r.offline || p.url.empty()) && file_exists(path);
      if (!reuse && p.url.empty()) {
        destroy_in_flight(u);
        return 1;
      }
      break;
    case MOVIE_DATA_QUERY_RESULT_PAGE_FRAME:
    case MOVIE_DATA_MOVIE_LIST: {
      bool cached = false;
      if (type == MOVIE_DATA_MOVIE_LIST) {
        // A movie list counts as cached only if the fifo still lists its name and the file is
        // there. The fifo stays with the request so that the handler can enter a new list into it.
        if (movie_data_fifo_create(&u->fifo, kFifoName) == 0) {
          movie_data_fifo_entry entry{};
          cached = movie_data_fifo_get(u->fifo, p.file.c_str(), &entry) == 0 && entry.name[0] &&
                   file_exists(entry.path);
        }
      } else {
        cached = file_exists(path);
      }
      const uint64_t now = now_seconds();
      // A file fetched at 1000 is reused at 1599 but not at 1600. A stamp that lies ahead of the
      // clock, or a file without a stamp, leads to a transfer.
      reuse = cached && have_record && stored.fetch_time != 0 && now >= stored.fetch_time &&
              now - stored.fetch_time < kReuseSeconds;
      if (!reuse) {
        // Carries the old date along: a 304 then lets the handler save the same date with a new
        // fetch time, which starts another reuse period. A request answered from disk leaves this
        // empty, so its stamp keeps ageing.
        if (have_record) std::memcpy(u->record.last_modify, stored.last_modify, sizeof stored.last_modify);
        if (type == MOVIE_DATA_MOVIE_LIST) {
          std::snprintf(u->cache_entry.name, sizeof u->cache_entry.name, "%s", p.file.c_str());
          std::snprintf(u->cache_entry.path, sizeof u->cache_entry.path, "%s", path.c_str());
        }
      }
      break;
    }
    case MOVIE_DATA_MOVIE_POSTER:
      // Title and episode pictures on disk are final. A big poster is taken from disk only if the
      // caller allows it; otherwise the server is asked.
      reuse = file_exists(path) && (r.kind != MOVIE_DATA_POSTER_BIG || r.use_cache);
      break;
    default:
      break;
  }
  if (reuse) {
    // Tells the handler to read the file on disk as if the server had answered 304.
    u->status = MOVIE_DATA_STATUS_PARSE_CACHE;
    return post_to(g_file_sink, u) ? 0 : 1;
  }

  // The transfer.
  evm_http_get_file_param t{};
  t.url = p.url.c_str();
  t.url_length = static_cast<uint32_t>(p.url.size());
  t.extra_headers = header.empty() ? nullptr : header.c_str();
  t.extra_headers_length = static_cast<uint32_t>(header.size());
  t.accept_gzip = p.accept_gzip ? 1 : 0;
  std::string name = p.file;
  if (type == MOVIE_DATA_MOVIE_POSTER) {
    // Two queues may ask for one poster at once: each transfer writes a file
    // of its own (two writing one file would mix their bodies), which then
    // replaces the poster.
    static std::atomic<uint32_t> g_poster_serial{0};
    // The seventh transfer writes poster.jpg.7.tmp. From here path names that temporary file, and
    // poster keeps the final name for the handler.
    const std::string serial = "." + std::to_string(++g_poster_serial) + ".tmp";
    name += serial;
    std::snprintf(u->poster, sizeof u->poster, "%s", path.c_str());
    std::snprintf(u->path, sizeof u->path, "%s%s", path.c_str(), serial.c_str());
  } else {
    name += kDownloadSuffix;
    std::snprintf(u->download, sizeof u->download, "%s%s", path.c_str(), kDownloadSuffix);
  }
  // The name has grown by its suffix, and both texts are copied with their terminators, so each
  // must be shorter than its field.
  if (p.dir.size() >= sizeof t.dir || name.size() >= sizeof t.name) {
    destroy_in_flight(u);
    return 1;
  }
  std::memcpy(t.dir, p.dir.c_str(), p.dir.size() + 1);
  t.dir_length = static_cast<uint32_t>(p.dir.size());
  std::memcpy(t.name, name.c_str(), name.size() + 1);
  t.name_length = static_cast<uint32_t>(name.size());
  t.callback = get_file_notify;
  // The request travels through the transfer as an integer and is turned back into a pointer by
  // get_file_notify.
  t.user_data = reinterpret_cast<uintptr_t>(u);
  t.timeout_s = kTimeoutS;
  uint32_t id = 0;
  // Once this succeeds the request belongs to the transfer and must not be touched here, since the
  // other thread may already be finishing it.
  if (evm_http_get_file(&t, &id) != 0) {
    destroy_in_flight(u);
    return 1;
  }
  return 0;
}

// ---- completion on the task manager's thread ----

int32_t get_file_notify(const evm_http_event* e) {
  if (!e) return 0;
  auto* u = reinterpret_cast<in_flight*>(e->user_data);
  if (!u) return 0;
  if (e->type == EV_HTTP_HEADER) {
    const evm_http_header* h = e->header;
    if (!h) return 0;
    if (std::strcmp(h->content_encoding, "gzip") == 0) u->gzip = 1;
    switch (h->status_code) {
      case 200:
        u->status = MOVIE_DATA_STATUS_OK;
        // Only a full answer brings a new date. On a 304 the field keeps what start put there.
        std::snprintf(u->record.last_modify, sizeof u->record.last_modify, "%s", h->last_modified);
        break;
      case 304: u->status = MOVIE_DATA_STATUS_PARSE_CACHE; break;
      case 403:
      case 404: u->status = MOVIE_DATA_STATUS_NOT_FOUND; break;
      case 9244: u->status = MOVIE_DATA_STATUS_9244; break;
      default: u->status = MOVIE_DATA_STATUS_OTHER; break;
    }
    return 0;
  }
  if (e->type != EV_HTTP_FINISHED) return 0;
  const int32_t code = e->result;
  // An error after a good header, such as a broken connection, becomes a failed transfer. A status
  // like not found is kept, since it tells the page more.
  if (code != 0 && code != 304 && u->status == MOVIE_DATA_STATUS_OK) u->status = MOVIE_DATA_STATUS_TRANSFER_FAILED;
  if (u->download[0]) {
    // A document: the finished download replaces the cache file only when
    // it is whole (and unpacked); anything else leaves the old copy.
    if (code == 0 && u->status == MOVIE_DATA_STATUS_OK) {
      if (u->gzip) {
        if (kx_uncompress_file(u->download, u->path) != 0) u->status = MOVIE_DATA_STATUS_UNPACK_FAILED;
      } else if (std::rename(u->download, u->path) != 0) {
        u->status = MOVIE_DATA_STATUS_UNPACK_FAILED;
      }
    }
    // Also clears away the body of an error answer or a broken transfer; after a successful rename
    // there is nothing left under this name.
    kx_delete_file(u->download);
  }
  bool posted = false;
  {
    std::lock_guard<std::mutex> hold(g_life_lock);
    // The generation is needed besides the flag: after uninit and a new init the flag is set
    // again, but this request belongs to the earlier run. Posting under the lock keeps uninit from
    // destroying the sink in between.
    if (g_running && u->generation == g_generation) posted = post_to(g_file_sink, u);
  }
  if (!posted) {
    // Dropped: the layer stopped while this was in flight. The result was
    // never the store's.
    u->committed = 0;
    destroy_in_flight(u);
  }
  return 0;
}

// ---- UI thread: commit, delivery and the end of a request ----

void clean_big_posters(const movie_data_home_page_frame* home) {
  const char* tmp = get_temporary_path();
  if (!tmp) return;
  const std::string dir = std::string(tmp) + "big_poster/";
  // The first call only asks for the number of entries, so that the array can be sized for the
  // second. The loop is bounded by both numbers, in case the directory changes between the calls.
  uint32_t count = 0;
  if (kx_get_sub_files(dir.c_str(), nullptr, 0, &count) != 0 || count == 0) return;
  std::vector<kx_file_entry> entries(count);
  uint32_t got = 0;
  const int rc = kx_get_sub_files(dir.c_str(), entries.data(), count, &got);
  if (rc != 0 && rc != 1424) return;
  const std::string rel = tmp_relative();
  for (uint32_t i = 0; i < got && i < count; ++i) {
    const kx_file_entry& entry = entries[i];
    const std::string name(entry.name, strnlen(entry.name, sizeof entry.name));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    const std::string full = dir + name;
    if (entry.is_dir) {
      // Never followed: kx_delete_dir removes links themselves.
      kx_delete_dir(full.c_str());
      continue;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // The text before the last dot is read as the title's id, so 123.jpg belongs to title 123.
    // Names that give 0 are left alone.
    const int id = kx_atoi(name.substr(0, dot).c_str());
    if (id == 0) continue;
    const bool wanted = home && find_in<movie_data_big_poster_info>(&home->big_posters, [&](const movie_data_big_poster_info& b) {
                          return b.movie_id == static_cast<uint32_t>(id);
                        });
    if (wanted) continue;
    kx_delete_file(full.c_str());
    if (ends_with(name, ".dat")) last_modify_delete_modify_time((rel + "big_poster/" + name).c_str());
  }
}

// Puts the result into the store before the page is called, so the page and further requests made
// from its callback see the new record. The old one is held back until settle knows the page's
// answer. Borrowed records are already committed and return at once.
void commit(in_flight* u) {
  if (u->committed) return;
  const movie_data_request& r = *u->request;
  void** slot = slot_of(u->type, r.tab_index);
  if (!slot) return;  // posters have no slot
  u->replaced = *slot;
  *slot = u->param->result;
  u->holds_replaced = 1;
  movie_data* s = g_store;
  if (u->type == MOVIE_DATA_MOVIE_LIST) {
    u->replaced_tab = s->movie_list_tab;
    u->replaced_filters = s->movie_list_filters;
    s->movie_list_tab = r.tab_index;
    // The store keeps a copy: the request keeps its own, which the page
    // compares with its current choices to drop a reply for older ones.
    s->movie_list_filters = nullptr;
    if (r.filters && kx_malloc(sizeof(category_filters), &s->movie_list_filters) == 0 && s->movie_list_filters)
      std::memcpy(s->movie_list_filters, r.filters, sizeof(category_filters));
    else
      s->movie_list_filters = nullptr;
  } else if (u->type == MOVIE_DATA_SEARCH_RESULT) {
    // The old keyword moves to the request. Clearing the store's field before the copy leaves the
    // old text with a single owner.
    u->replaced_keyword = s->search_keyword;
    s->search_keyword = vstring{nullptr, 0};
    vstring_copy(&s->search_keyword, &r.keyword);
  } else if (u->type == MOVIE_DATA_HOME_PAGE && u->status == MOVIE_DATA_STATUS_OK) {
    clean_big_posters(static_cast<movie_data_home_page_frame*>(u->param->result));
  }
  // During the callback the previous record can still be read through the store; settle clears
  // this pointer.
  s->replaced_record = u->replaced;
  u->committed = 1;
}

// After the page's answer: an accepted record keeps its slot and the one it
// replaced goes; a refused one gives the slot back.
void settle(in_flight* u) {
  if (!u->holds_replaced) return;
  movie_data* s = g_store;
  if (u->accepted) {
    free_record(u->type, u->replaced);
    free_filters(u->replaced_filters);
    vstring_destruct(&u->replaced_keyword);
  } else {
    void** slot = slot_of(u->type, u->request->tab_index);
    *slot = u->replaced;
    if (u->type == MOVIE_DATA_MOVIE_LIST) {
      // The filters copied in by commit are freed before the earlier ones return, so tab, filters
      // and list describe the same query again.
      free_filters(s->movie_list_filters);
      s->movie_list_filters = u->replaced_filters;
      s->movie_list_tab = u->replaced_tab;
    } else if (u->type == MOVIE_DATA_SEARCH_RESULT) {
      vstring_destruct(&s->search_keyword);
      s->search_keyword = u->replaced_keyword;
    }
    // The new record is out of the store again, so the request owns it and frees it when it ends.
    u->committed = 0;
  }
  u->replaced = nullptr;
  u->replaced_filters = nullptr;
  u->replaced_keyword = vstring{nullptr, 0};
  u->holds_replaced = 0;
  s->replaced_record = nullptr;
}

// Calls the page with the final status. A return of 0 accepts the record; another value refuses
// it. Results that commit did not swap in pass through settle unchanged.
void deliver(in_flight* u) {
  if (u->type == MOVIE_DATA_UNUSED || u->type > MOVIE_DATA_MOVIE_PAY_INFO) return;
  u->param->status = u->status;
  if (u->callback(u->param) == 0) u->accepted = 1;
  // The callback may have shut the layer down. The slots then no longer hold what commit put
  // there, so nothing may be swapped back.
  if (g_store && u->generation == g_generation) settle(u);
}

void store_record(in_flight* u) {
  // Uses the same clock as the age test in start, so the two times can be compared.
  u->record.fetch_time = now_seconds();
  last_modify_set_modify_time(&u->record);
}

void open_denied_page() {
  // The address is taken out and the shared buffer blanked before it is used, so one denial does
  // not open the page again later.
  const std::string url(g_request_denied_url, strnlen(g_request_denied_url, sizeof g_request_denied_url));
  std::memset(g_request_denied_url, 0, sizeof g_request_denied_url);
  if (!document_url_ok(url.c_str())) return;  // only a plain web address is opened
  const app_module_calls& calls = app_module_scheduler_calls();
  page_browser* page = nullptr;
  if (calls.page_browser_create(&page) != 0 || !page) return;
  if (calls.page_browser_activate(page, url.c_str(), nullptr, nullptr, 2, page_browser_rights_callback, 0, nullptr) !=
      0)
    calls.page_browser_destroy(page);
}

void poster_done(in_flight* u, const std::string& path) {
  auto* poster = static_cast<movie_data_poster_result*>(u->param->result);
  vstring_copy_from_cstr(&poster->path, path.c_str(), static_cast<uint32_t>(path.size()));
}

// Finishes requests from the file sink: checks that the file is there, parses it or puts the
// poster in place, updates the cache records, commits and delivers. It does not free the request
// on any path, because the event's destructor does so after the return. A request from an earlier
// run is dropped without a callback.
int ui_get_file_notify(WIDGET*, int, void* param, int*) {
  auto* u = static_cast<in_flight*>(param);
  if (!u || !g_store || u->generation != g_generation) return 0;
  const bool poster = u->type == MOVIE_DATA_MOVIE_POSTER;
  std::string path = u->path;
  // The record came from the store, so there is no file to read and nothing to swap.
  if (u->committed) {
    if (u->status == MOVIE_DATA_STATUS_PARSE_CACHE) u->status = MOVIE_DATA_STATUS_OK;
    deliver(u);
    return 0;
  }
  const bool ok_status = u->status == MOVIE_DATA_STATUS_OK || u->status == MOVIE_DATA_STATUS_PARSE_CACHE;
  if (ok_status) {
    if (!file_exists(path)) {
      if (poster && u->poster[0] && file_exists(u->poster)) {
        // Nothing new came (304 or an empty answer): the image on disk stands.
        poster_done(u, u->poster);
      } else {
        // A cache answer or a finished transfer without a file leaves nothing to parse.
        u->status = MOVIE_DATA_STATUS_NO_FILE;
        deliver(u);
        return 0;
      }
    } else if (poster) {
      if (u->poster[0]) {
        const std::string target = u->poster;
        const bool big = u->request->kind == MOVIE_DATA_POSTER_BIG && u->request->episode_index == -1;
        bool failed = false;
        // A new big poster replaces the one on disk. For other pictures the first transfer to
        // finish wins, and a later one only deletes its own temporary file.
        if (big || !file_exists(target)) {
          if (file_exists(target) && kx_delete_file(target.c_str()) != 0) failed = true;
          if (!failed && kx_rename_file(path.c_str(), target.c_str()) != 0) failed = true;
        } else if (kx_delete_file(path.c_str()) != 0) {
          failed = true;
        }
        if (failed) {
          u->status = MOVIE_DATA_STATUS_UNPACK_FAILED;
        } else {
          path = target;
          // Path now names the final file. The date is saved only after the picture is in place,
          // so the record does not describe a file that failed to move.
          if (u->status == MOVIE_DATA_STATUS_OK && big) store_record(u);
        }
      }
      poster_done(u, path);
      if (u->status == MOVIE_DATA_STATUS_PARSE_CACHE) u->status = MOVIE_DATA_STATUS_OK;
      deliver(u);
      return 0;
    } else {
      const int rc = movie_data_xml_load_data_from_xml(u->type, u->param, path.c_str());
      if (rc == MOVIE_DATA_XML_OK) {
        // A downloaded document always saves its date. For channel frames and movie lists a 304
        // saves it too, to renew the fetch time, and the date carried over by start tells that
        // case from a plain read from disk, which must not renew it.
        if (u->keeps_record &&
            (u->status == MOVIE_DATA_STATUS_OK ||
             ((u->type == MOVIE_DATA_QUERY_RESULT_PAGE_FRAME || u->type == MOVIE_DATA_MOVIE_LIST) &&
              u->record.last_modify[0])))
          store_record(u);
        // The entry is filled only when start went to the server, so a list read from disk does
        // not change the fifo.
        if (u->type == MOVIE_DATA_MOVIE_LIST && u->cache_entry.name[0]) {
          if (!u->fifo) movie_data_fifo_create(&u->fifo, kFifoName);
          uint32_t evicted = 0;
          movie_data_fifo_entry gone{};
          // Adding a list may push out another one, whose file and record then go too. The name
          // test prevents deleting the file that was just parsed.
          if (u->fifo && movie_data_fifo_set(u->fifo, &u->cache_entry, &evicted, &gone) == 0 && evicted &&
              gone.name[0] && std::strcmp(gone.name, u->cache_entry.name) != 0) {
            const char* tmp = get_temporary_path();
            // The path is rebuilt from the checked name, which keeps the deletion inside the
            // temporary directory.
            if (tmp && cache_name_ok(gone.name)) {
              kx_delete_file((std::string(tmp) + gone.name).c_str());
              last_modify_delete_modify_time((tmp_relative() + gone.name).c_str());
            }
          }
        }
      } else if (rc == MOVIE_DATA_XML_DENIED) {
        // The answer was a refusal and not the document. Its file and record are deleted so that a
        // later request neither reads it from the cache nor gets a 304 for it, and whatever was
        // parsed is cleared before the page sees the result.
        u->status = MOVIE_DATA_STATUS_DENIED;
        movie_data_result_clean(u->type, u->param->result);
        if (u->keeps_record) last_modify_delete_modify_time(u->record.name);
        kx_delete_file(path.c_str());
        open_denied_page();
        deliver(u);
        return 0;
      } else {
        u->status = MOVIE_DATA_STATUS_PARSE_FAILED;
        deliver(u);
        return 0;
      }
    }
  } else {
    if (poster) {
      // If the server failed, an older picture on disk still answers, and the page sees an
      // ordinary success.
      const std::string older = u->poster[0] ? std::string(u->poster) : path;
      if (file_exists(older)) {
        poster_done(u, older);
        u->status = MOVIE_DATA_STATUS_OK;
      } else {
        u->status = MOVIE_DATA_STATUS_NO_FILE;
      }
    }
    deliver(u);
    return 0;
  }
  // Must come before the status is changed to OK below: commit tells a downloaded home page from a
  // cached one by it. For a poster this does nothing.
  commit(u);
  if (u->status == MOVIE_DATA_STATUS_PARSE_CACHE) u->status = MOVIE_DATA_STATUS_OK;
  deliver(u);
  return 0;
}

// The detail and the episode were borrowed from the store when the request was posted, so there is
// nothing to commit or free afterwards.
int episode_sink_notify(WIDGET*, int, void* param, int*) {
  auto* u = static_cast<in_flight*>(param);
  if (!u || !g_store || u->generation != g_generation) return 0;
  u->type = MOVIE_DATA_EPISODE_DETAIL;
  deliver(u);
  return 0;
}

// Delivers the copy of the pay record without committing it; it is freed when the request ends.
int pay_sink_notify(WIDGET*, int, void* param, int*) {
  auto* u = static_cast<in_flight*>(param);
  if (!u || !g_store || u->generation != g_generation) return 0;
  deliver(u);
  return 0;
}

// ---- the episode-detail chain ----

int chain_episode_list(movie_data_callback_param* param) {
  auto* chain = static_cast<episode_chain*>(param->page);
  movie_data_callback_param out{};
  out.status = param->status;
  out.iid = chain->iid;
  out.page = chain->page;
  if (param->status == MOVIE_DATA_STATUS_OK) {
    const movie_data_movie_info* detail = g_store ? g_store->detail : nullptr;
    const auto* list = static_cast<const movie_data_movie_episode_list*>(param->result);
    // The stored detail may belong to another title by now, so its id is compared before the two
    // are joined.
    const movie_data_movie_episode_info* episode =
        detail && detail->movie_id == chain->movie_id ? find_episode(list, chain->movie_id, chain->episode_index)
                                                      : nullptr;
    if (!episode) {
      out.status = MOVIE_DATA_STATUS_OTHER;
    } else {
      out.result = const_cast<movie_data_movie_info*>(detail);
      out.episode = const_cast<movie_data_movie_episode_info*>(episode);
    }
  }
  chain->callback(&out);
  delete chain;
  return 0;
}

// First step of the chain. It returns 0, which keeps the detail in the store, only if the list
// request was started; the last step needs that detail. Otherwise it reports to the page itself,
// deletes the chain and returns 1, which puts the previous detail back.
int chain_detail(movie_data_callback_param* param) {
  auto* chain = static_cast<episode_chain*>(param->page);
  int32_t status = param->status;
  if (status == MOVIE_DATA_STATUS_OK) {
    const auto* detail = static_cast<const movie_data_movie_info*>(param->result);
    movie_data_request next{};
    next.iid = chain->iid;
    next.page = chain;
    next.movie_id = detail->movie_id;
    next.episode_index = chain->episode_index;
    // This works inside the callback because commit has already stored the detail, and the list
    // address is taken from there.
    if (movie_data_get_movie_episode_list(&next, chain_episode_list) == 0) return 0;
    status = MOVIE_DATA_STATUS_OTHER;
  }
  movie_data_callback_param out{};
  out.status = status;
  out.iid = chain->iid;
  out.page = chain->page;
  chain->callback(&out);
  delete chain;
  return 1;
}

}  // namespace

// ---- public calls ----

std::string movie_data_describe_in_flight() {
  // destroy_in_flight takes a request out of the set under the same lock, so none is freed while
  // its line is being written.
  std::lock_guard<std::mutex> hold(g_live_lock);
  std::string text;
  for (const in_flight* u : g_live) {
    char line[kPathSize * 2 + 96];
    std::snprintf(line, sizeof line, "catalogue request type %u status %d committed %u: %s%s\n", u->type, u->status,
                  u->committed, u->path, u->download);
    text += line;
  }
  return text;
}

int movie_data_create() {
  if (g_store) return 0;
  g_store = new (std::nothrow) movie_data{};
  return g_store ? 0 : 1;
}

// Needs the store from movie_data_create; a second call while running changes nothing. It may be
// called again after uninit, which leaves the store object in place but emptied.
int movie_data_init() {
  if (!g_store) return 1;
  if (g_running) return 0;
  movie_data* s = g_store;
  const char* peerid = evm_get_peerid();
  const std::string id = peerid ? peerid : "";
  if (kx_malloc(static_cast<uint32_t>(id.size() + 1), &s->peerid) != 0 || !s->peerid) return 1;
  std::memcpy(s->peerid, id.c_str(), id.size() + 1);
  char os[256] = {};
  kx_get_os(os, sizeof os);
  const std::string query = std::string("?ver=") + kVersion + "&peerid=" + s->peerid + "&ios=" + os;
  const std::string pay = std::string("&ver=") + kVersion + "&ios=" + os;
  // Both suffixes must fit with their terminators. On failure the peer id is released, so the
  // store is left as it was before the call.
  if (query.size() >= sizeof s->query_suffix || pay.size() >= sizeof s->pay_suffix) {
    kx_free(s->peerid);
    s->peerid = nullptr;
    return 1;
  }
  std::memcpy(s->query_suffix, query.c_str(), query.size() + 1);
  std::memcpy(s->pay_suffix, pay.c_str(), pay.size() + 1);
  // Without a running toolkit there are no sinks, and every request is
  // refused.
  if (get_module_window_manager()) {
    KX_RECT none{0, 0, 0, 0};
    g_file_sink = create_widget(0, nullptr, &none, 0, 0, 0);
    g_episode_sink = create_widget(0, nullptr, &none, 0, 0, 0);
    g_pay_sink = create_widget(0, nullptr, &none, 0, 0, 0);
  }
  if (g_file_sink) connect_event(g_file_sink, kEvent, nullptr, ui_get_file_notify, 0);
  if (g_episode_sink) connect_event(g_episode_sink, kEvent, nullptr, episode_sink_notify, 0);
  if (g_pay_sink) connect_event(g_pay_sink, kEvent, nullptr, pay_sink_notify, 0);
  // Forces a new reading of the wall clock and takes it now, so the cache ages of this run start
  // from one base.
  g_wall_base = 0;
  now_seconds();
  // Set last, once the sinks and suffixes are ready, because start accepts requests from this
  // moment.
  std::lock_guard<std::mutex> hold(g_life_lock);
  g_running = true;
  return 0;
}

int movie_data_uninit() {
  if (!g_store) return 0;
  {
    // This must come before the sinks are destroyed. The manager thread posts only while holding
    // this lock, so after this block a transfer that ends sees the flag cleared and does not reach
    // a sink.
    std::lock_guard<std::mutex> hold(g_life_lock);
    g_running = false;
    ++g_generation;
  }
  for (WIDGET** sink : {&g_file_sink, &g_episode_sink, &g_pay_sink}) {
    if (*sink) {
      disconnect_event(*sink, kEvent, nullptr);
      destroy_widget(*sink);
      *sink = nullptr;
    }
  }
  movie_data* s = g_store;
  vstring_destruct(&s->web_link_detail_url);
  s->web_link_movie_id = 0;
  if (s->peerid) kx_free(s->peerid);
  s->peerid = nullptr;
  free_filters(s->movie_list_filters);
  s->movie_list_filters = nullptr;
  free_filters(s->replaced_filters);
  s->replaced_filters = nullptr;
  free_record(MOVIE_DATA_MAIN_FRAME, s->main_frame);
  s->main_frame = nullptr;
  free_record(MOVIE_DATA_HOME_PAGE, s->home_page);
  s->home_page = nullptr;
  for (auto*& frame : s->channel_frames) {
    free_record(MOVIE_DATA_QUERY_RESULT_PAGE_FRAME, frame);
    frame = nullptr;
  }
  free_record(MOVIE_DATA_MOVIE_LIST, s->movie_list);
  s->movie_list = nullptr;
  free_record(MOVIE_DATA_MOVIE_DETAIL, s->detail);
  s->detail = nullptr;
  free_record(MOVIE_DATA_MOVIE_EPISODE_LIST, s->episode_list);
  s->episode_list = nullptr;
  // The related movies have the same record type as the movie list and are freed as one.
  free_record(MOVIE_DATA_MOVIE_LIST, s->related_movies);
  s->related_movies = nullptr;
  free_record(MOVIE_DATA_MOVIE_COMMENTS, s->comments);
  s->comments = nullptr;
  free_record(MOVIE_DATA_SEARCH_PAGE, s->search_page);
  s->search_page = nullptr;
  vstring_destruct(&s->search_keyword);
  vstring_destruct(&s->replaced_keyword);
  free_record(MOVIE_DATA_SEARCH_RESULT, s->search_result);
  s->search_result = nullptr;
  free_record(MOVIE_DATA_MOVIE_PAY_INFO, s->pay_info);
  s->pay_info = nullptr;
  s->replaced_record = nullptr;
  return 0;
}

// Empties a running store first, since deleting it alone would not free the records its pointers
// lead to.
int movie_data_destroy() {
  if (!g_store) return 0;
  if (g_running) movie_data_uninit();
  delete g_store;
  g_store = nullptr;
  return 0;
}

int movie_data_get_main_frame(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MAIN_FRAME, r, c);
}
int movie_data_get_home_page_frame(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_HOME_PAGE, r, c);
}
int movie_data_get_query_result_page_frame(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_QUERY_RESULT_PAGE_FRAME, r, c);
}
int movie_data_get_movie_list(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MOVIE_LIST, r, c);
}
int movie_data_get_movie_detail(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MOVIE_DETAIL, r, c);
}
int movie_data_get_movie_episode_list(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MOVIE_EPISODE_LIST, r, c);
}
int movie_data_get_movie_comments(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MOVIE_COMMENTS, r, c);
}
int movie_data_get_movie_poster(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MOVIE_POSTER, r, c);
}
int movie_data_get_search_page_info(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_SEARCH_PAGE, r, c);
}
int movie_data_get_search_result(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_SEARCH_RESULT, r, c);
}
int movie_data_get_movie_pay_info(const movie_data_request* r, movie_data_result_callback c) {
  return start(MOVIE_DATA_MOVIE_PAY_INFO, r, c);
}

// Gives a title's detail together with one episode. If both are in the store they are posted at
// once; otherwise the detail and then the episode list are fetched, and the caller's callback runs
// after the last step. -1 stands for the first episode.
int movie_data_get_episode_detail(const movie_data_request* request, movie_data_result_callback callback) {
  if (!request || !callback) return kNoArgument;
  if (!g_store || !g_running) return 1;
  if (!get_temporary_path()) return -1;
  const int32_t index = request->episode_index == -1 ? 0 : request->episode_index;
  const movie_data* s = g_store;
  const movie_data_movie_episode_list* l = s->episode_list;
  const uint32_t at = static_cast<uint32_t>(index);
  // The stored page must be the title's own (a detail page opened since may
  // have replaced the detail but not the list) and hold the episode itself:
  // its range runs to the title's episode count, past the episodes it carries.
  const bool held = l && l->movie_id == request->movie_id && find_in<movie_data_movie_episode_info>(&l->episodes, [at](const movie_data_movie_episode_info& e) {
                      return e.episode_index == at;
                    });
  if (s->detail && s->detail->movie_id == request->movie_id && l && l->start_index <= at && at <= l->end_index &&
      held) {
    const movie_data_movie_episode_info* episode = find_episode(l, request->movie_id, index);
    if (!episode) return 1;
    in_flight* u = new_in_flight(MOVIE_DATA_EPISODE_DETAIL, *request, callback);
    if (!u) return 1;
    u->param->result = s->detail;
    u->param->episode = const_cast<movie_data_movie_episode_info*>(episode);
    // Ending the request then frees neither the detail nor the episode.
    u->committed = 1;  // borrowed from the store
    u->status = MOVIE_DATA_STATUS_OK;
    return post_to(g_episode_sink, u) ? 0 : 1;
  }
  auto* chain = new (std::nothrow) episode_chain{request->use_cache, request->iid, request->page, request->movie_id,
                                                 index, callback};
  if (!chain) return 1;
  movie_data_request detail{};
  detail.iid = request->iid;
  detail.page = chain;
  detail.movie_id = request->movie_id;
  // Source 2 asks the movie-location service by id alone, so the title need not appear in a list
  // that is in the store.
  detail.source = 2;
  const int rc = movie_data_get_movie_detail(&detail, chain_detail);
  // A refused request does not call chain_detail, which would otherwise have taken care of the
  // chain.
  if (rc != 0) delete chain;
  return rc;
}

int movie_data_set_ranking_movie_info(uint32_t movie_id, const char* url, uint32_t length) {
  if (!g_store || !url || length == 0) return 1;
  movie_data* s = g_store;
  // The address already held for this title is kept, even if the new one differs.
  if (movie_id == s->web_link_movie_id) return 0;
  // The length is an upper limit: the text ends at its first zero byte and need not have one
  // within the length.
  const std::string text(url, strnlen(url, length));
  if (!document_url_ok(text.c_str())) return 1;
  vstring_destruct(&s->web_link_detail_url);
  s->web_link_movie_id = movie_id;
  return vstring_construct_from_cstr(&s->web_link_detail_url, text.c_str(), static_cast<uint32_t>(text.size()));
}

const movie_data* movie_data_get_store() { return g_store; }

// Shows the address and file that start would use, without making a request. It repeats the
// argument checks of start because build reads the filters without testing them.
int movie_data_build_request(uint32_t type, const movie_data_request* request, char* url, uint32_t url_size,
                             char* path, uint32_t path_size) {
  if (!request || !url || !path || url_size == 0 || path_size == 0) return kNoArgument;
  if (type == MOVIE_DATA_MOVIE_LIST && !request->filters) return kNoArgument;
  if (type == MOVIE_DATA_QUERY_RESULT_PAGE_FRAME && request->tab_index == 0) return kNoArgument;
  if (!g_store) return 1;
  const char* tmp = get_temporary_path();
  if (!tmp) return -1;
  movie_data_request r = *request;
  if (type == MOVIE_DATA_MOVIE_EPISODE_LIST && r.episode_index == -1) r.episode_index = 0;
  plan p;
  if (int rc = build(type, r, tmp, &p)) return rc;
  const std::string full = p.dir + p.file;
  // Both texts must fit with their terminators, or neither buffer is written.
  if (p.url.size() >= url_size || full.size() >= path_size) return 1;
  std::memcpy(url, p.url.c_str(), p.url.size() + 1);
  std::memcpy(path, full.c_str(), full.size() + 1);
  return 0;
}

// The store takes ownership of the record, which must have been allocated the way free_record
// expects, and the one it replaces is freed. Types without a slot are refused, and the record then
// stays with the caller.
int movie_data_set_stored_record_for_test(uint32_t type, uint32_t tab_index, void* record) {
  if (!g_store) return 1;
  void** slot = slot_of(type, tab_index);
  if (!slot) return kNoArgument;
  free_record(type, *slot);
  *slot = record;
  return 0;
}

// Passing null returns to the real clock.
void movie_data_set_time_source_for_test(uint64_t (*now)()) { g_now_source = now; }
