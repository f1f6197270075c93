/*
 * Fills a caller's catalogue record from an XML file or buffer. The two load functions near the
 * end turn a request type into a document layout, and load runs the reader over one Parse that all
 * callbacks share. on_start gives an element a code, which selects the field that on_attr and
 * on_value write and the list that on_end appends to. A list entry belongs to Parse while its
 * element is open and passes to the result when it ends. The first failure stays in the status and
 * silences later callbacks; entries still open after the reading are freed.
 */
#include "app/data/movie_data_xml.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "runtime/common/mempool.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/eui/eui.h"
#include "toolkit/xml/xml_service.h"

// Address that came with a refusal, cut to the array size. Each load empties it before reading, so
// it speaks for the latest load alone and has to be used before the next one.
char g_request_denied_url[REQUEST_DENIED_URL_SIZE];

namespace {

using std::string_view;

// When set, load asks this function for the scale; null means the scale of the display.
int (*g_scale_source)() = nullptr;

// Layout of the document being read. It also decides where movie fields go: the detail page writes
// them into the result itself, the lists into an open entry, although both use the same codes.
enum Doc { D_MAIN, D_HOME, D_CHANNEL, D_LIST, D_DETAIL, D_EPISODES, D_COMMENTS, D_SEARCH_PAGE, D_SEARCH_RESULT, D_PAY };

// Element kinds. 0: unrecognised, ignored with its text and attributes.
enum Code : int32_t {
  // Also the code handed out once the parse has failed. on_attr, on_value and on_end return at
  // once when they see it.
  C_NONE = 0,
  C_DENIED,
  C_NOTHING,  // recognised, carries nothing
  // main frame
  C_TAB, C_TAB_TITLE, C_TAB_PAGE_URL,
  // channel frame
  C_ORDER, C_ORDER_FIELD, C_FILTER, C_FILTER_FIELD, C_FILTER_LABEL, C_CHANNEL_URL,
  // home page
  C_BIG_POSTER, C_SECTION, C_SECTION_MOVIE, C_RANKING_ENTRY, C_RANKING_LIST,
  C_BP_TITLE, C_BP_SHORT_INTRO, C_BP_DETAIL, C_BP_BIG_POSTER, C_BP_POSTER,
  C_SEC_TITLE, C_SEC_THEATER, C_SEC_URL, C_RANKING_URL,
  C_SM_TITLE, C_SM_DETAIL, C_SM_INTRO, C_SM_SCORE, C_SM_VERSION, C_SM_PAY, C_SM_POSTER,
  C_RK_TITLE, C_RK_DETAIL, C_RK_POSTER,
  // movie list, search result, detail
  C_LIST, C_LIST_NEXT, C_LIST_PRIOR, C_RESULT_LIST, C_RECOMMEND_LIST, C_MOVIE,
  // The codes from C_M_PAY to C_M_TAGS must stay one unbroken run, because on_value tests for that
  // range to pass a text on to movie_text. A movie field added outside the run would lose its text
  // without an error.
  C_M_PAY, C_M_UPDATE, C_M_VERSION, C_M_TITLE, C_M_SINGLE_INTRO, C_M_POSTER, C_M_DETAIL, C_M_COMMENT,
  C_M_DIRECTOR, C_M_ARTIST, C_M_YEAR, C_M_AREA, C_M_PLAY_TIME, C_M_SHORT_INTRO, C_M_SCORE,
  C_M_INTRO, C_M_SHORT_INTRO_LEN, C_M_EPISODE_COUNT, C_M_CAN_DOWNLOAD, C_M_EPISODE_URL, C_M_RELATED_URL,
  C_M_TAGS, C_M_MULTI_EPISODE_INFO, C_PAGE,
  // reviews
  C_REVIEWS, C_REVIEWS_PRIOR, C_REVIEWS_NEXT, C_REVIEW, C_RV_TITLE, C_RV_CONTENT, C_RV_AUTHOR, C_RV_DATE,
  C_RV_STAR, C_RV_RECOMMEND,
  // episode list
  C_EPISODES, C_EPISODE, C_EP_TITLE, C_EP_SHORT_INTRO, C_EP_DATE, C_EP_TRAILER, C_EP_POSTER, C_PART, C_PLAY,
  C_DOWNLOAD,
  // search page
  C_SP_URL, C_SP_FILTER, C_SP_FILTER_TEXT, C_SP_AREA, C_SP_AREA_TITLE, C_SP_MOVIE, C_SP_TITLE, C_SP_DETAIL,
  // pay information
  C_PAY_INFO, C_PAY_TEXT,
};

// Open entries by nesting level.
enum Entry { E_NONE, E_TAB, E_BIG_POSTER, E_SECTION, E_RANKING, E_SECTION_MOVIE, E_MOVIE, E_REVIEW, E_EPISODE,
             E_PART, E_FILTER, E_AREA, E_HOT_MOVIE };

// The deepest nesting is that of the search page: a filter at level 0, an area at 1, a hot movie
// at 2.
constexpr int kLevels = 3;

// Pointers to the paging fields of one result record, so that a single function can serve the
// different list types. The record must outlive the value, which is built afresh for each
// attribute.
struct Paging {
  uint32_t* total;
  uint32_t* start;
  uint32_t* end;
  uint32_t* total_page;
  uint32_t* current_page;
  uint32_t* returned;  // may be null
  bool end_from_total;  // episode lists: start + total count
  uint32_t return_count;
};

// The whole state of one parse.
struct Parse {
  Doc doc;
  // Owned by the caller. Its real type follows from doc, so each cast of it has to match the
  // layout being read.
  void* result;
  // Zero while the reading goes well. The callbacks return 0 to the reader even after a failure,
  // so this field is what carries the error to load.
  int status = 0;
  // kind and entry change together: a level is either E_NONE with a null pointer or holds a block
  // owned by this parse. Level 0 is the outermost, so an episode sits at 0 and its part at 1.
  Entry kind[kLevels] = {};
  void* entry[kLevels] = {};
  // channel frame
  int filter_list = 0;  // 0 type, 1 time, 2 area
  // Set when the code of the field being read is too long; end_item then discards the whole entry.
  bool field_dropped = false;
  // episode list
  uint32_t level = 0;
  // Set while a URL element names a level beyond level_cap, so that its text does not overwrite
  // the last slot kept.
  bool level_skip = false;
  // Number of level slots a part may use. load replaces it according to the scale.
  uint32_t level_cap = 3;
  // search result
  movie_data_movie_list* current_list = nullptr;
  // paging of the element being read
  uint32_t return_count = 0;
  uint32_t total_seen = 0;
};

// Searches from the deepest level outwards: with an episode at 0 and a part at 1 the answer is 1.
// With nothing open it is -1.
int innermost(const Parse& p) {
  for (int i = kLevels - 1; i >= 0; --i)
    if (p.kind[i] != E_NONE) return i;
  return -1;
}

// A field held by an entry of kind k: its code when the innermost open entry
// is of that kind, ignored under another entry, a failed document with none.
int32_t field_of(Parse& p, Entry k, int32_t code) {
  // On the search page, a title directly inside an area finds E_AREA innermost and is skipped,
  // while a title outside a filter finds nothing open and fails the document.
  const int i = innermost(p);
  if (i < 0) {
    p.status = MOVIE_DATA_XML_FAILED;
    return C_NONE;
  }
  return p.kind[i] == k ? code : C_NONE;
}

// Takes a zeroed block for the entry and books it at the level. The level has to be free: a
// tab_info inside another tab_info fails the document, since reusing the slot would lose the first
// block.
template <class T>
T* open_entry(Parse& p, int level, Entry k) {
  if (p.kind[level] != E_NONE) {
    p.status = MOVIE_DATA_XML_FAILED;
    return nullptr;
  }
  T* e = movie_data_entry_new<T>();
  if (!e) {
    p.status = MOVIE_DATA_XML_FAILED;
    return nullptr;
  }
  p.kind[level] = k;
  p.entry[level] = e;
  return e;
}

// Null when the level is empty or holds another kind. Callers that use the result unchecked rely
// on the element code, which on_start gives out only after opening the entry, finding it innermost
// or seeing its code as the parent.
template <class T>
T* entry_at(Parse& p, int level, Entry k) {
  return p.kind[level] == k ? static_cast<T*>(p.entry[level]) : nullptr;
}

// Appends the entry of the level to list and closes it.
void close_entry(Parse& p, int level, tagLIST* list) {
  // The level is emptied before the push so that the block has one owner at a time. Once it is in
  // the list, free_open_entries no longer sees it, and the level is ready for the next sibling.
  void* e = p.entry[level];
  p.kind[level] = E_NONE;
  p.entry[level] = nullptr;
  if (!e) return;
  if (list && movie_data_list_push(list, e) == 0) return;
  // Nowhere to go: released with the clean of its kind by the caller's sweep.
  p.status = MOVIE_DATA_XML_FAILED;
  kx_free(e);
}

// Releases the old value first, so a repeated element replaces the earlier text; the field must
// therefore be zeroed or hold a valid string. An overlong text leaves the field empty without
// failing the document, whereas a failed construction does fail it.
void set_text(Parse& p, vstring* field, const char* text) {
  vstring_destruct(field);
  const size_t n = std::strlen(text);
  if (n > VSTRING_MAX_LENGTH) return;  // kept empty
  if (vstring_construct_from_cstr(field, text, static_cast<uint32_t>(n)) != 0) p.status = MOVIE_DATA_XML_FAILED;
}

// A negative number wraps in the cast: -1 becomes 4294967295.
uint32_t number(const char* text) { return static_cast<uint32_t>(kx_atoi(text)); }

// Cuts text to at most max bytes after its last whole UTF-8 character.
void copy_cut(char* out, uint32_t max, const char* text) {
  // out needs room for max + 1 bytes. Cutting steps back while the first byte left out is a
  // continuation byte. With max 4 and two ASCII letters followed by a three-byte character, n goes
  // from 4 to 3 to 2, and the two letters remain.
  size_t n = std::strlen(text);
  if (n > max) {
    n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text, n);
  out[n] = 0;
}

// Stores the display form of a score instead of the raw text: 8.65 is kept as 8.6. The local
// buffer has exactly the four bytes the formatter demands.
void set_score(Parse& p, vstring* field, const char* text) {
  char form[4] = {};
  _movie_data_xml_format_score_str(form, sizeof form, text);
  set_text(p, field, form);
}

// ---- channel frame ----

category_filter_item* current_filter_items(movie_data_query_result_page_frame* f, int list, uint32_t** count,
                                           uint32_t* cap) {
  // The filter lists are told apart by their position in the document, not by a name: on_end
  // advances filter_list after each filter element. Number and capacity go out through the
  // pointers because each list has its own.
  switch (list) {
    case 0: *count = &f->filters.type_count; *cap = CATEGORY_TYPE_MAX; return f->filters.type;
    case 1: *count = &f->filters.time_count; *cap = CATEGORY_TIME_MAX; return f->filters.time;
    default: *count = &f->filters.area_count; *cap = CATEGORY_AREA_MAX; return f->filters.area;
  }
}

// The entry being read of the current filter list; null once the list is full.
category_filter_item* reading_filter_item(Parse& p) {
  auto* f = static_cast<movie_data_query_result_page_frame*>(p.result);
  uint32_t* count = nullptr;
  uint32_t cap = 0;
  category_filter_item* items = current_filter_items(f, p.filter_list, &count, &cap);
  // An entry is built in place, at the index equal to the count, just behind the finished ones. It
  // becomes part of the list when end_item raises the count, so a half-read entry stays uncounted.
  return *count < cap ? &items[*count] : nullptr;
}

// The order list stands apart from the filter lists and does not depend on filter_list. Fields
// beyond its capacity are skipped without failing the document.
category_filter_item* reading_order_item(Parse& p) {
  auto* f = static_cast<movie_data_query_result_page_frame*>(p.result);
  return f->filters.order_count < CATEGORY_ORDER_MAX ? &f->filters.order[f->filters.order_count] : nullptr;
}

// Codes go into addresses and file names: a code that does not fit is
// refused with its entry, never cut.
void read_item_attr(Parse& p, category_filter_item* item, string_view name, const char* value, bool order) {
  // A null item means the list is full, and the attribute is dropped.
  if (!item) return;
  if (name == "value") {
    // The subtracted byte is for the terminator. The flag is needed because the field element is
    // still open here: its other attributes may follow, and the entry is discarded when it ends.
    if (std::strlen(value) > sizeof item->code - 1) {
      p.field_dropped = true;
      return;
    }
    std::snprintf(item->code, sizeof item->code, "%s", value);
  } else if (name == "selected") {
    item->selected = value[0] ? 1 : 0;
  } else if (order && name == "text") {
    // An order entry carries its label in an attribute, while a filter entry gets it from a child
    // element in on_value. Unlike a code, a label may be cut.
    copy_cut(item->label, sizeof item->label - 1, value);
  }
}

void end_item(Parse& p, category_filter_item* item, uint32_t* count) {
  if (!item) return;
  // A refused entry is wiped and the count stays, so the next field uses the same slot. Of three
  // fields with an overlong code in the second, the first and third end up at indexes 0 and 1.
  if (p.field_dropped) {
    std::memset(item, 0, sizeof *item);
  } else {
    ++*count;
  }
  p.field_dropped = false;
}

// ---- element starts per document ----

int32_t start_common(Parse& p, string_view name) {
  (void)p;
  // Asked before the names of the layout itself, so a refusal is recognised whichever document was
  // requested.
  if (name == "request_denied") return C_DENIED;
  return C_NONE;
}

int32_t start_main(Parse& p, string_view name) {
  if (name == "tabs" || name == "url_btn") return C_NOTHING;
  if (name == "tab_info") {
    auto* tab = open_entry<movie_data_main_frame_tab>(p, 0, E_TAB);
    // The tab joins the list when its element ends, so the size at this moment counts the tabs
    // before it: the first gets index 0, the third index 2.
    if (tab) tab->index = movie_data_list_size(static_cast<tagLIST*>(p.result));
    return tab ? C_TAB : C_NONE;
  }
  if (name == "title") return field_of(p, E_TAB, C_TAB_TITLE);
  if (name == "page_url") return field_of(p, E_TAB, C_TAB_PAGE_URL);
  return C_NONE;
}

int32_t start_channel(Parse& p, int32_t parent, string_view name) {
  if (name == "order") return C_ORDER;
  if (name == "filter") return C_FILTER;
  // The same name serves orders and filters, so the code of the enclosing element decides. A field
  // under another parent is ignored.
  if (name == "field") {
    p.field_dropped = false;
    if (parent == C_ORDER) return C_ORDER_FIELD;
    if (parent == C_FILTER) return C_FILTER_FIELD;
    return C_NONE;
  }
  if (name == "text") return C_FILTER_LABEL;
  if (name == "filter_text") return C_NOTHING;
  if (name == "url_query") return C_CHANNEL_URL;
  return C_NONE;
}

int32_t start_home(Parse& p, int32_t parent, string_view name) {
  if (name == "big_poster_list" || name == "recommend_list") return C_NOTHING;
  if (name == "ranking_list") return C_RANKING_LIST;
  if (name == "big_poster_movie_info")
    return open_entry<movie_data_big_poster_info>(p, 0, E_BIG_POSTER) ? C_BIG_POSTER : C_NONE;
  if (name == "recommend_info")
    return open_entry<movie_data_recommend_info>(p, 0, E_SECTION) ? C_SECTION : C_NONE;
  if (name == "recommend_movie_info") {
    // A recommended movie takes level 1 and is later appended to the section at level 0, so a
    // section has to be open already.
    if (p.kind[0] != E_SECTION) {
      p.status = MOVIE_DATA_XML_FAILED;
      return C_NONE;
    }
    return open_entry<movie_data_recommend_movie_info>(p, 1, E_SECTION_MOVIE) ? C_SECTION_MOVIE : C_NONE;
  }
  if (name == "ranking_movie_info") {
    auto* e = open_entry<movie_data_ranking_movie_info>(p, 0, E_RANKING);
    // Ranks count from 1. The entry is not yet in the list, so the first sees size 0 and gets rank
    // 1.
    if (e) e->rank = 1 + movie_data_list_size(&static_cast<movie_data_home_page_frame*>(p.result)->ranking);
    return e ? C_RANKING_ENTRY : C_NONE;
  }
  // Three kinds of entry have a title, and the direct parent selects the field. Under another
  // parent the title is ignored, whereas names checked by field_of fail the document when no entry
  // is open.
  if (name == "title") {
    if (parent == C_BIG_POSTER) return C_BP_TITLE;
    if (parent == C_SECTION_MOVIE) return C_SM_TITLE;
    if (parent == C_RANKING_ENTRY) return C_RK_TITLE;
    return C_NONE;
  }
  if (name == "recommend_title") return field_of(p, E_SECTION, C_SEC_TITLE);
  if (name == "short_intro") return field_of(p, E_BIG_POSTER, C_BP_SHORT_INTRO);
  if (name == "url_special_theater") return field_of(p, E_SECTION, C_SEC_THEATER);
  // Below a section this is the address of the section, below the ranking list that of the
  // ranking, which is kept in the result itself because the ranking list opens no entry.
  if (name == "url") {
    if (parent == C_SECTION) return C_SEC_URL;
    if (parent == C_RANKING_LIST) return C_RANKING_URL;
    return C_NONE;
  }
  if (name == "url_movie_detail") {
    if (parent == C_BIG_POSTER) return C_BP_DETAIL;
    if (parent == C_SECTION_MOVIE) return C_SM_DETAIL;
    return field_of(p, E_RANKING, C_RK_DETAIL);
  }
  if (name == "single_intro") return field_of(p, E_SECTION_MOVIE, C_SM_INTRO);
  // These names count as direct children of a section movie; elsewhere they are ignored and do not
  // fail the document.
  if (parent == C_SECTION_MOVIE) {
    if (name == "score") return C_SM_SCORE;
    if (name == "version") return C_SM_VERSION;
    if (name == "pay_type") return C_SM_PAY;
  }
  if (name == "url_big_poster") return field_of(p, E_BIG_POSTER, C_BP_BIG_POSTER);
  if (name == "url_movie_poster") {
    if (parent == C_BIG_POSTER) return C_BP_POSTER;
    if (parent == C_RANKING_ENTRY) return C_RK_POSTER;
    return C_NONE;
  }
  if (name == "url_poster") return field_of(p, E_SECTION_MOVIE, C_SM_POSTER);
  return C_NONE;
}

// Pairs an element name with its code. The list and detail layouts have separate tables, since
// they accept different names for the same movie record.
struct MovieField {
  string_view name;
  int32_t code;
};
constexpr MovieField kListFields[] = {
    {"pay_type", C_M_PAY},           {"update_info", C_M_UPDATE},     {"version_info", C_M_VERSION},
    {"title", C_M_TITLE},            {"single_intro", C_M_SINGLE_INTRO}, {"url_poster", C_M_POSTER},
    {"url_movie_detail", C_M_DETAIL}, {"url_comment", C_M_COMMENT},   {"director", C_M_DIRECTOR},
    {"artist", C_M_ARTIST},          {"year", C_M_YEAR},              {"area", C_M_AREA},
    {"play_time", C_M_PLAY_TIME},    {"short_intro", C_M_SHORT_INTRO}, {"score", C_M_SCORE},
};

// Looks up a movie field for the plain list and the search result. A known name still has to pass
// field_of, so it fails the document when it stands outside a movie.
int32_t list_field(Parse& p, string_view name, bool search_result) {
  for (const auto& f : kListFields) {
    if (f.name != name) continue;
    // The search result does not take update_info. It is left out before field_of, so even outside
    // a movie it cannot fail the document.
    if (search_result && f.code == C_M_UPDATE) return C_NONE;
    return field_of(p, E_MOVIE, f.code);
  }
  return C_NONE;
}

int32_t start_list(Parse& p, string_view name) {
  if (name == "movie_list") return C_LIST;
  if (name == "url_next_movie_list") return C_LIST_NEXT;
  if (name == "url_prior_movie_list") return C_LIST_PRIOR;
  if (name == "movie_info") return open_entry<movie_data_movie_info>(p, 0, E_MOVIE) ? C_MOVIE : C_NONE;
  return list_field(p, name, false);
}

int32_t start_search_result(Parse& p, string_view name) {
  auto* r = static_cast<movie_data_search_result_movie_list*>(p.result);
  // Both lists contain movie_info elements, so the list opened last decides where paging
  // attributes and finished movies go. A movie_info ahead of either list fails the document.
  if (name == "query_result_movie_list") {
    p.current_list = &r->result;
    return C_RESULT_LIST;
  }
  if (name == "recommend_movie_list") {
    p.current_list = &r->recommend;
    return C_RECOMMEND_LIST;
  }
  if (name == "movie_info") {
    if (!p.current_list) {
      p.status = MOVIE_DATA_XML_FAILED;
      return C_NONE;
    }
    return open_entry<movie_data_movie_info>(p, 0, E_MOVIE) ? C_MOVIE : C_NONE;
  }
  return list_field(p, name, true);
}

// Fields of the detail page. Their texts go straight into the result, so no entry has to be open
// and their place in the document is not checked.
constexpr MovieField kDetailFields[] = {
    {"episode_count", C_M_EPISODE_COUNT}, {"title", C_M_TITLE},           {"version_info", C_M_VERSION},
    {"update_info", C_M_UPDATE},          {"director", C_M_DIRECTOR},     {"artist", C_M_ARTIST},
    {"year", C_M_YEAR},                   {"area", C_M_AREA},             {"pay_type", C_M_PAY},
    {"can_be_downloaded", C_M_CAN_DOWNLOAD}, {"url_comment", C_M_COMMENT}, {"url_poster", C_M_POSTER},
    {"multi_episode_url", C_M_EPISODE_URL}, {"related_movie_url", C_M_RELATED_URL}, {"tags", C_M_TAGS},
    {"intro", C_M_INTRO},                 {"short_intro_len", C_M_SHORT_INTRO_LEN}, {"score", C_M_SCORE},
    {"multi_episode_info", C_M_MULTI_EPISODE_INFO}, {"page", C_PAGE},
};

int32_t start_detail(string_view name) {
  for (const auto& f : kDetailFields)
    if (f.name == name) return f.code;
  return C_NONE;
}

int32_t start_comments(Parse& p, string_view name) {
  if (name == "page") return C_PAGE;
  if (name == "moive_reviews") return C_REVIEWS;
  if (name == "url_prior_movie_reviews") return C_REVIEWS_PRIOR;
  if (name == "url_next_movie_reviews") return C_REVIEWS_NEXT;
  if (name == "review_info") {
    auto* r = open_entry<movie_data_movie_comment_content>(p, 0, E_REVIEW);
    // The id was stored in the result by the page element, which must therefore come before the
    // reviews that copy it.
    if (r) r->movie_id = static_cast<movie_data_movie_comments*>(p.result)->movie_id;
    return r ? C_REVIEW : C_NONE;
  }
  if (name == "review_title") return field_of(p, E_REVIEW, C_RV_TITLE);
  if (name == "review_content") return field_of(p, E_REVIEW, C_RV_CONTENT);
  if (name == "author") return field_of(p, E_REVIEW, C_RV_AUTHOR);
  if (name == "date") return field_of(p, E_REVIEW, C_RV_DATE);
  if (name == "star") return field_of(p, E_REVIEW, C_RV_STAR);
  if (name == "recommend") return field_of(p, E_REVIEW, C_RV_RECOMMEND);
  return C_NONE;
}

int32_t start_episodes(Parse& p, string_view name) {
  if (name == "page") return C_PAGE;
  if (name == "multi_episodes") return C_EPISODES;
  if (name == "episode_info") {
    auto* e = open_entry<movie_data_movie_episode_info>(p, 0, E_EPISODE);
    // As with reviews, the id comes from an earlier page element. The parts of this episode copy
    // it in turn.
    if (e) e->movie_id = static_cast<movie_data_movie_episode_list*>(p.result)->movie_id;
    return e ? C_EPISODE : C_NONE;
  }
  if (name == "episode_title") return field_of(p, E_EPISODE, C_EP_TITLE);
  if (name == "short_intro") return field_of(p, E_EPISODE, C_EP_SHORT_INTRO);
  if (name == "date") return field_of(p, E_EPISODE, C_EP_DATE);
  if (name == "trailertime") return field_of(p, E_EPISODE, C_EP_TRAILER);
  if (name == "url_episode_poster") return field_of(p, E_EPISODE, C_EP_POSTER);
  if (name == "part_info") {
    // A part goes into the list of its episode and copies the episode's id and index when it
    // opens. The attributes of the episode have been read by then, as they belong to its start
    // tag.
    auto* episode = entry_at<movie_data_movie_episode_info>(p, 0, E_EPISODE);
    if (!episode) {
      p.status = MOVIE_DATA_XML_FAILED;
      return C_NONE;
    }
    auto* part = open_entry<movie_data_movie_part_info>(p, 1, E_PART);
    if (!part) return C_NONE;
    part->movie_id = episode->movie_id;
    part->episode_index = episode->episode_index;
    // Each part fills its level slots from the first one again.
    p.level = 0;
    return C_PART;
  }
  if (name == "url_play" || name == "url_download") {
    // Cleared for each URL element, because the decision to skip depends on this element's own
    // display_level.
    p.level_skip = false;
    return field_of(p, E_PART, name == "url_play" ? C_PLAY : C_DOWNLOAD);
  }
  return C_NONE;
}

int32_t start_search_page(Parse& p, string_view name) {
  if (name == "url_query") return C_SP_URL;
  if (name == "filter") return open_entry<movie_data_search_filter>(p, 0, E_FILTER) ? C_SP_FILTER : C_NONE;
  if (name == "filter_text") return field_of(p, E_FILTER, C_SP_FILTER_TEXT);
  if (name == "sec_area") {
    // An area is appended to the filter at level 0 when it ends, so it cannot open without one.
    if (p.kind[0] != E_FILTER) {
      p.status = MOVIE_DATA_XML_FAILED;
      return C_NONE;
    }
    return open_entry<movie_data_search_area>(p, 1, E_AREA) ? C_SP_AREA : C_NONE;
  }
  if (name == "sec_title") return field_of(p, E_AREA, C_SP_AREA_TITLE);
  if (name == "movie_info") {
    // Both outer levels are checked, since the movie is appended to the area and the area to the
    // filter. A movie directly below a filter fails the document.
    if (p.kind[0] != E_FILTER || p.kind[1] != E_AREA) {
      p.status = MOVIE_DATA_XML_FAILED;
      return C_NONE;
    }
    return open_entry<movie_data_search_hot_movie>(p, 2, E_HOT_MOVIE) ? C_SP_MOVIE : C_NONE;
  }
  if (name == "title") return field_of(p, E_HOT_MOVIE, C_SP_TITLE);
  if (name == "url_movie_detail") return field_of(p, E_HOT_MOVIE, C_SP_DETAIL);
  return C_NONE;
}

int32_t start_pay(string_view name) {
  if (name == "movie_pay_info") return C_PAY_INFO;
  if (name == "info") return C_PAY_TEXT;
  return C_NONE;
}

// ---- reader callbacks ----

int on_start(void* user, void*, int32_t parent, int32_t, const char* raw, void** node, int32_t* code) {
  Parse& p = *static_cast<Parse*>(user);
  *node = nullptr;
  *code = C_NONE;
  // After a failure no further entry is opened. The new element keeps C_NONE, so its attributes,
  // text and end are ignored as well.
  if (p.status != 0) return 0;
  const string_view name(raw);
  int32_t c = start_common(p, name);
  if (c == C_NONE) {
    switch (p.doc) {
      case D_MAIN: c = start_main(p, name); break;
      case D_HOME: c = start_home(p, parent, name); break;
      case D_CHANNEL: c = start_channel(p, parent, name); break;
      case D_LIST: c = start_list(p, name); break;
      case D_DETAIL: c = start_detail(name); break;
      case D_EPISODES: c = start_episodes(p, name); break;
      case D_COMMENTS: c = start_comments(p, name); break;
      case D_SEARCH_PAGE: c = start_search_page(p, name); break;
      case D_SEARCH_RESULT: c = start_search_result(p, name); break;
      case D_PAY: c = start_pay(name); break;
    }
  }
  *code = p.status == 0 ? c : C_NONE;
  return 0;
}

// Paging attributes; the end index is recomputed whatever their order.
void paging(Paging g, string_view name, const char* value, Parse& p) {
  // For a start index of 20 and a return count of 10, the end becomes 30 once both are read, in
  // either order. The return count is kept in Parse because some records have no field for it.
  const uint32_t v = number(value);
  if (name == "total_count") {
    *g.total = v;
  } else if (name == "start_index") {
    *g.start = v;
  } else if (name == "return_count") {
    if (g.returned) *g.returned = v;
    p.return_count = v;
  } else if (name == "total_page") {
    *g.total_page = v;
  } else if (name == "current_page") {
    *g.current_page = v;
  } else {
    // An attribute unrelated to paging must not touch the end index, so callers may pass every
    // attribute on without filtering.
    return;
  }
  *g.end = *g.start + (g.end_from_total ? *g.total : p.return_count);
}

// Works for any record that has the five paging fields under these names. returned is given when
// the record also stores the return count.
template <class T>
Paging paging_of(T* r, uint32_t* returned = nullptr, bool from_total = false) {
  return Paging{&r->total_count, &r->start_index, &r->end_index, &r->total_page, &r->current_page,
                returned, from_total, 0};
}

// The search result names the episode count in an attribute and carries no finished mark; the
// plain list does the opposite. An attribute of the other layout is ignored.
void movie_attr(movie_data_movie_info* m, string_view name, const char* value, bool search_result) {
  if (name == "movie_id") m->movie_id = number(value);
  else if (name == "movie_type") m->movie_type = number(value);
  else if (!search_result && name == "is_finished") m->is_finished = number(value);
  else if (search_result && name == "total_episode_num") m->episode_count = number(value);
}

int on_attr(void* user, void*, int32_t code, int32_t, const char* raw, const char* value) {
  Parse& p = *static_cast<Parse*>(user);
  if (p.status != 0 || code == C_NONE) return 0;
  const string_view name(raw);
  switch (code) {
    case C_TAB: {
      auto* t = entry_at<movie_data_main_frame_tab>(p, 0, E_TAB);
      if (name == "tab_type") t->tab_type = number(value);
      else if (name == "selected") t->selected = value[0] ? 1 : 0;
      else if (name == "value") set_text(p, &t->value, value);
      break;
    }
    case C_ORDER_FIELD:
      read_item_attr(p, reading_order_item(p), name, value, true);
      break;
    case C_FILTER_FIELD:
      read_item_attr(p, reading_filter_item(p), name, value, false);
      break;
    case C_BIG_POSTER: {
      auto* e = entry_at<movie_data_big_poster_info>(p, 0, E_BIG_POSTER);
      if (name == "movie_id") e->movie_id = number(value);
      else if (name == "movie_type") e->movie_type = number(value);
      break;
    }
    case C_SECTION: {
      auto* e = entry_at<movie_data_recommend_info>(p, 0, E_SECTION);
      if (name == "index") e->index = number(value);
      else if (name == "action") e->action = number(value);
      else if (name == "selected") e->selected = number(value);
      break;
    }
    case C_SECTION_MOVIE: {
      auto* e = entry_at<movie_data_recommend_movie_info>(p, 1, E_SECTION_MOVIE);
      if (name == "movie_id") e->movie_id = number(value);
      else if (name == "movie_type") e->movie_type = number(value);
      break;
    }
    case C_RANKING_ENTRY: {
      auto* e = entry_at<movie_data_ranking_movie_info>(p, 0, E_RANKING);
      if (name == "movie_id") e->movie_id = number(value);
      break;
    }
    case C_SEC_THEATER:
    case C_SEC_URL: {
      auto* e = entry_at<movie_data_recommend_info>(p, 0, E_SECTION);
      if (!e) break;
      // Both title attributes are accepted on either element, so the one read later replaces the
      // earlier. action is taken from the url element alone and overwrites the value given on the
      // section.
      if (name == "en_title") set_text(p, &e->en_title, value);
      else if (name == "ch_title") set_text(p, &e->ch_title, value);
      else if (code == C_SEC_URL && name == "action") e->action = number(value);
      break;
    }
    case C_RANKING_URL: {
      auto* h = static_cast<movie_data_home_page_frame*>(p.result);
      if (name == "en_title") set_text(p, &h->ranking_en_title, value);
      else if (name == "ch_title") set_text(p, &h->ranking_ch_title, value);
      break;
    }
    case C_LIST:
      paging(paging_of(static_cast<movie_data_movie_list*>(p.result)), name, value, p);
      break;
    case C_RESULT_LIST:
    case C_RECOMMEND_LIST:
      paging(paging_of(p.current_list), name, value, p);
      break;
    case C_MOVIE:
      movie_attr(entry_at<movie_data_movie_info>(p, 0, E_MOVIE), name, value, p.doc == D_SEARCH_RESULT);
      break;
    case C_PAGE:
      // On the detail page the result is itself the movie. In the other two documents the id is
      // stored here for the reviews or episodes that start later and copy it.
      if (p.doc == D_DETAIL) {
        auto* m = static_cast<movie_data_movie_info*>(p.result);
        if (name == "movie_id") m->movie_id = number(value);
        else if (name == "movie_type") m->movie_type = number(value);
        else if (name == "display_type") m->display_type = number(value);
        else if (name == "is_finished") m->is_finished = number(value);
      } else if (name == "movie_id") {
        if (p.doc == D_COMMENTS) static_cast<movie_data_movie_comments*>(p.result)->movie_id = number(value);
        if (p.doc == D_EPISODES) static_cast<movie_data_movie_episode_list*>(p.result)->movie_id = number(value);
      }
      break;
    case C_M_MULTI_EPISODE_INFO:
      if (name == "per_return_count") static_cast<movie_data_movie_info*>(p.result)->per_return_count = number(value);
      break;
    case C_REVIEWS:
      paging(paging_of(static_cast<movie_data_movie_comments*>(p.result)), name, value, p);
      break;
    case C_REVIEW:
      if (name == "review_index") entry_at<movie_data_movie_comment_content>(p, 0, E_REVIEW)->review_index = number(value);
      break;
    case C_EPISODES: {
      auto* l = static_cast<movie_data_movie_episode_list*>(p.result);
      // An episode list keeps the return count but derives its end from the total: start 0 and
      // total 24 give 24, even when 10 episodes were returned.
      paging(paging_of(l, &l->return_count, true), name, value, p);
      break;
    }
    case C_EPISODE:
      if (name == "episode_index") entry_at<movie_data_movie_episode_info>(p, 0, E_EPISODE)->episode_index = number(value);
      break;
    case C_PART:
      if (name == "part_index") entry_at<movie_data_movie_part_info>(p, 1, E_PART)->part_index = number(value);
      break;
    case C_PLAY:
    case C_DOWNLOAD: {
      if (name != "display_level") break;
      auto* part = entry_at<movie_data_movie_part_info>(p, 1, E_PART);
      const uint32_t level = number(value);
      // A level of 0 marks an unused slot. Only the latest slot is compared, so a play and a
      // download URL of the same level share a slot when they follow each other. Levels 1, 1, 2
      // fill slots 0, 0, 1.
      const uint32_t current = part->levels[p.level].display_level;
      if (current != 0 && current != level) {
        // With a cap of 3 the slots are 0 to 2, so a fourth differing level is skipped. The
        // document stays valid and the levels already stored are kept.
        if (p.level + 1 >= p.level_cap) {
          p.level_skip = true;  // one level too many for this screen
          break;
        }
        ++p.level;
      }
      part->levels[p.level].display_level = level;
      break;
    }
    case C_SP_FILTER: {
      auto* f = entry_at<movie_data_search_filter>(p, 0, E_FILTER);
      // value is a text of the filter itself; the other attributes are offered to paging, which
      // ignores names it does not know.
      if (name == "value") set_text(p, &f->value, value);
      else paging(paging_of(f), name, value, p);
      break;
    }
    case C_SP_MOVIE: {
      auto* m = entry_at<movie_data_search_hot_movie>(p, 2, E_HOT_MOVIE);
      if (name == "movie_id") m->movie_id = number(value);
      else if (name == "movie_type") m->movie_type = number(value);
      else if (name == "total_episode_num") m->total_episode_num = number(value);
      break;
    }
    case C_PAY_INFO: {
      auto* r = static_cast<movie_data_movie_pay_info*>(p.result);
      if (name == "movie_id") r->movie_id = number(value);
      else if (name == "user_id") r->user_id = number(value);
      else if (name == "peerid") set_text(p, &r->peerid, value);
      else if (name == "pay_type") r->pay_type = number(value);
      break;
    }
    default:
      break;
  }
  return 0;
}

// Stores the text of one movie field, for list entries and the detail page alike. The cases that
// write intro also set its movie id and short length, and those three have to stay in step.
void movie_text(Parse& p, movie_data_movie_info* m, int32_t code, const char* text) {
  switch (code) {
    case C_M_PAY: m->pay_type = number(text); break;
    case C_M_UPDATE: set_text(p, &m->update_info, text); break;
    case C_M_VERSION: set_text(p, &m->version_info, text); break;
    case C_M_TITLE: set_text(p, &m->title, text); break;
    case C_M_SINGLE_INTRO: set_text(p, &m->single_intro, text); break;
    case C_M_POSTER: set_text(p, &m->url_poster, text); break;
    case C_M_DETAIL: set_text(p, &m->url_movie_detail, text); break;
    case C_M_COMMENT: set_text(p, &m->url_comment, text); break;
    case C_M_DIRECTOR: set_text(p, &m->director, text); break;
    case C_M_ARTIST: set_text(p, &m->artist, text); break;
    case C_M_YEAR: m->year = number(text); break;
    case C_M_AREA: set_text(p, &m->area, text); break;
    case C_M_PLAY_TIME: set_text(p, &m->play_time, text); break;
    case C_M_SHORT_INTRO:
      // Lists send the short introduction itself, so its whole byte length is the short length. It
      // is taken from the stored string, not from the incoming text, and the movie id is known
      // because attributes precede the text.
      set_text(p, &m->intro, text);
      m->intro_movie_id = m->movie_id;
      m->short_intro_len = m->intro.length;
      break;
    case C_M_SCORE: set_score(p, &m->score, text); break;
    case C_M_INTRO:
      set_text(p, &m->intro, text);
      m->intro_movie_id = m->movie_id;
      // The detail page sends the full introduction, so the short length stays 0 until
      // short_intro_len is read. That element has to follow intro, because it is measured against
      // the stored text and intro resets it.
      m->short_intro_len = 0;
      break;
    case C_M_SHORT_INTRO_LEN: {
      // The element counts characters, the field holds bytes. For four three-byte characters, 12
      // bytes in all, a count of 2 becomes 6. A count of 12 or more needs no walk, since a text
      // has no more characters than bytes, and a negative count gives 0.
      const int n = kx_atoi(text);
      const uint32_t bytes = m->intro.length;
      m->short_intro_len = (n < 0 || static_cast<uint32_t>(n) < bytes)
                               ? _movie_data_xml_strlen_sub_utf8_str(vstring_cstr(&m->intro), n < 0 ? 0 : n)
                               : bytes;
      break;
    }
    case C_M_EPISODE_COUNT: m->episode_count = number(text); break;
    case C_M_CAN_DOWNLOAD: m->can_be_downloaded = number(text); break;
    case C_M_EPISODE_URL: set_text(p, &m->multi_episode_url, text); break;
    case C_M_RELATED_URL: set_text(p, &m->related_movie_url, text); break;
    case C_M_TAGS: set_text(p, &m->tags, text); break;
    default: break;
  }
}

int on_value(void* user, void*, int32_t code, int32_t, const char* text) {
  Parse& p = *static_cast<Parse*>(user);
  if (p.status != 0 || code == C_NONE) return 0;
  switch (code) {
    case C_DENIED:
      // The status is changed only when this element ends. Were it set at the start, on_value
      // would return early and the address would be lost.
      std::snprintf(g_request_denied_url, sizeof g_request_denied_url, "%s", text);
      break;
    case C_TAB_TITLE: set_text(p, &entry_at<movie_data_main_frame_tab>(p, 0, E_TAB)->title, text); break;
    case C_TAB_PAGE_URL: set_text(p, &entry_at<movie_data_main_frame_tab>(p, 0, E_TAB)->page_url, text); break;
    case C_FILTER_LABEL: {
      // The label goes into the slot still being read, ahead of end_item counting it. Value and
      // label may therefore arrive in either order.
      category_filter_item* item = reading_filter_item(p);
      if (item) copy_cut(item->label, sizeof item->label - 1, text);
      break;
    }
    case C_CHANNEL_URL:
      set_text(p, &static_cast<movie_data_query_result_page_frame*>(p.result)->url_query, text);
      break;
    case C_BP_TITLE: case C_BP_SHORT_INTRO: case C_BP_DETAIL: case C_BP_BIG_POSTER: case C_BP_POSTER: {
      auto* e = entry_at<movie_data_big_poster_info>(p, 0, E_BIG_POSTER);
      vstring* f = code == C_BP_TITLE ? &e->title
                   : code == C_BP_SHORT_INTRO ? &e->short_intro
                   : code == C_BP_DETAIL ? &e->url_movie_detail
                   : code == C_BP_BIG_POSTER ? &e->url_big_poster
                                             : &e->url_movie_poster;
      set_text(p, f, text);
      break;
    }
    case C_SEC_TITLE: case C_SEC_THEATER: case C_SEC_URL: {
      auto* e = entry_at<movie_data_recommend_info>(p, 0, E_SECTION);
      set_text(p, code == C_SEC_TITLE ? &e->recommend_title : code == C_SEC_THEATER ? &e->special_theater : &e->url,
               text);
      break;
    }
    case C_RANKING_URL: set_text(p, &static_cast<movie_data_home_page_frame*>(p.result)->ranking_url, text); break;
    case C_SM_TITLE: case C_SM_DETAIL: case C_SM_INTRO: case C_SM_SCORE: case C_SM_VERSION: case C_SM_PAY:
    case C_SM_POSTER: {
      auto* e = entry_at<movie_data_recommend_movie_info>(p, 1, E_SECTION_MOVIE);
      if (code == C_SM_PAY) {
        e->pay_type = number(text);
        break;
      }
      vstring* f = code == C_SM_TITLE ? &e->title
                   : code == C_SM_DETAIL ? &e->url_movie_detail
                   : code == C_SM_INTRO ? &e->single_intro
                   : code == C_SM_SCORE ? &e->score
                   : code == C_SM_VERSION ? &e->version
                                          : &e->url_poster;
      set_text(p, f, text);
      break;
    }
    case C_RK_TITLE: case C_RK_DETAIL: case C_RK_POSTER: {
      auto* e = entry_at<movie_data_ranking_movie_info>(p, 0, E_RANKING);
      set_text(p, code == C_RK_TITLE ? &e->title : code == C_RK_DETAIL ? &e->url_movie_detail : &e->url_movie_poster,
               text);
      break;
    }
    case C_LIST_NEXT: case C_LIST_PRIOR: {
      auto* l = static_cast<movie_data_movie_list*>(p.result);
      set_text(p, code == C_LIST_NEXT ? &l->url_next_movie_list : &l->url_prior_movie_list, text);
      break;
    }
    case C_REVIEWS_PRIOR: case C_REVIEWS_NEXT: {
      auto* r = static_cast<movie_data_movie_comments*>(p.result);
      set_text(p, code == C_REVIEWS_NEXT ? &r->url_next_movie_reviews : &r->url_prior_movie_reviews, text);
      break;
    }
    case C_RV_TITLE: case C_RV_CONTENT: case C_RV_AUTHOR: case C_RV_DATE: case C_RV_STAR: case C_RV_RECOMMEND: {
      auto* r = entry_at<movie_data_movie_comment_content>(p, 0, E_REVIEW);
      if (code == C_RV_STAR) r->star = number(text);
      else if (code == C_RV_RECOMMEND) r->recommend = number(text);
      else
        set_text(p, code == C_RV_TITLE ? &r->review_title : code == C_RV_CONTENT ? &r->review_content
                    : code == C_RV_AUTHOR ? &r->author : &r->date,
                 text);
      break;
    }
    case C_EP_TITLE: case C_EP_SHORT_INTRO: case C_EP_DATE: case C_EP_TRAILER: case C_EP_POSTER: {
      auto* e = entry_at<movie_data_movie_episode_info>(p, 0, E_EPISODE);
      if (code == C_EP_TRAILER) e->trailertime = number(text);
      else
        set_text(p, code == C_EP_TITLE ? &e->episode_title : code == C_EP_SHORT_INTRO ? &e->short_intro
                    : code == C_EP_DATE ? &e->date : &e->url_episode_poster,
                 text);
      break;
    }
    case C_PLAY: case C_DOWNLOAD: {
      if (p.level_skip) break;
      auto* part = entry_at<movie_data_movie_part_info>(p, 1, E_PART);
      // The level was chosen by the display_level attribute, which is handled before the text.
      auto& level = part->levels[p.level];
      set_text(p, code == C_PLAY ? &level.play_url : &level.download_url, text);
      break;
    }
    case C_SP_URL: set_text(p, &static_cast<movie_data_search_page_info*>(p.result)->url_query, text); break;
    case C_SP_FILTER_TEXT: set_text(p, &entry_at<movie_data_search_filter>(p, 0, E_FILTER)->filter_text, text); break;
    case C_SP_AREA_TITLE: set_text(p, &entry_at<movie_data_search_area>(p, 1, E_AREA)->sec_title, text); break;
    case C_SP_TITLE: case C_SP_DETAIL: {
      auto* m = entry_at<movie_data_search_hot_movie>(p, 2, E_HOT_MOVIE);
      set_text(p, code == C_SP_TITLE ? &m->title : &m->url_movie_detail, text);
      break;
    }
    case C_PAY_TEXT: set_text(p, &static_cast<movie_data_movie_pay_info*>(p.result)->info, text); break;
    default:
      // Movie texts share one path. The detail page writes into the result, the list layouts into
      // the open movie entry.
      if (code >= C_M_PAY && code <= C_M_TAGS) {
        movie_data_movie_info* m = p.doc == D_DETAIL ? static_cast<movie_data_movie_info*>(p.result)
                                                     : entry_at<movie_data_movie_info>(p, 0, E_MOVIE);
        if (m) movie_text(p, m, code, text);
      }
      break;
  }
  return 0;
}

int on_end(void* user, void*, int32_t code, int32_t, const char*) {
  Parse& p = *static_cast<Parse*>(user);
  if (p.status != 0 || code == C_NONE) return 0;
  switch (code) {
    // From here on the rest of the document is ignored, and load keeps this status even if the
    // reader reports an error as well.
    case C_DENIED: p.status = MOVIE_DATA_XML_DENIED; break;
    case C_TAB: close_entry(p, 0, static_cast<tagLIST*>(p.result)); break;
    // The filters that follow an order block start again with the type list. The end of the
    // channel URL resets the position in the same way.
    case C_ORDER: p.filter_list = 0; break;
    case C_ORDER_FIELD: {
      auto* f = static_cast<movie_data_query_result_page_frame*>(p.result);
      end_item(p, reading_order_item(p), &f->filters.order_count);
      break;
    }
    case C_FILTER_FIELD: {
      auto* f = static_cast<movie_data_query_result_page_frame*>(p.result);
      uint32_t* count = nullptr;
      uint32_t cap = 0;
      // Called for the address of the count. When the list is full, reading_filter_item answers
      // null and end_item leaves that count alone.
      current_filter_items(f, p.filter_list, &count, &cap);
      end_item(p, reading_filter_item(p), count);
      break;
    }
    // Moves from type to time to area and stays at area, so the index keeps within the three
    // lists.
    case C_FILTER: if (p.filter_list < 2) ++p.filter_list; break;
    case C_CHANNEL_URL: p.filter_list = 0; break;
    case C_BIG_POSTER: close_entry(p, 0, &static_cast<movie_data_home_page_frame*>(p.result)->big_posters); break;
    case C_SECTION: close_entry(p, 0, &static_cast<movie_data_home_page_frame*>(p.result)->sections); break;
    case C_RANKING_ENTRY: close_entry(p, 0, &static_cast<movie_data_home_page_frame*>(p.result)->ranking); break;
    // The section is still open at level 0 and takes the movie now; it joins the result itself
    // when its own element ends.
    case C_SECTION_MOVIE: {
      auto* s = entry_at<movie_data_recommend_info>(p, 0, E_SECTION);
      close_entry(p, 1, s ? &s->movies : nullptr);
      break;
    }
    case C_MOVIE: {
      // In a search result the target is the list opened last, in a plain list the result itself.
      movie_data_movie_list* l =
          p.doc == D_SEARCH_RESULT ? p.current_list : static_cast<movie_data_movie_list*>(p.result);
      close_entry(p, 0, l ? &l->movies : nullptr);
      break;
    }
    case C_REVIEW: close_entry(p, 0, &static_cast<movie_data_movie_comments*>(p.result)->comments); break;
    case C_EPISODE: close_entry(p, 0, &static_cast<movie_data_movie_episode_list*>(p.result)->episodes); break;
    case C_PART: {
      auto* e = entry_at<movie_data_movie_episode_info>(p, 0, E_EPISODE);
      close_entry(p, 1, e ? &e->parts : nullptr);
      break;
    }
    case C_PLAY: case C_DOWNLOAD: p.level_skip = false; break;
    case C_SP_FILTER: close_entry(p, 0, &static_cast<movie_data_search_page_info*>(p.result)->filters); break;
    case C_SP_AREA: {
      auto* f = entry_at<movie_data_search_filter>(p, 0, E_FILTER);
      close_entry(p, 1, f ? &f->areas : nullptr);
      break;
    }
    case C_SP_MOVIE: {
      auto* a = entry_at<movie_data_search_area>(p, 1, E_AREA);
      close_entry(p, 2, a ? &a->movies : nullptr);
      break;
    }
    default: break;
  }
  return 0;
}

// Frees the entries still open when the reading ended.
void free_open_entries(Parse& p) {
  // An open child is not yet in its parent's list, so each level is released on its own. If the
  // reading stops inside a part, the part goes first, then the episode together with the parts it
  // already holds.
  for (int i = kLevels - 1; i >= 0; --i) {
    void* e = p.entry[i];
    if (!e) continue;
    switch (p.kind[i]) {
      case E_TAB: movie_data_main_frame_tab_clean(static_cast<movie_data_main_frame_tab*>(e)); break;
      case E_BIG_POSTER: movie_data_big_poster_info_clean(static_cast<movie_data_big_poster_info*>(e)); break;
      case E_SECTION: movie_data_recommend_info_clean(static_cast<movie_data_recommend_info*>(e)); break;
      case E_RANKING: movie_data_ranking_movie_info_clean(static_cast<movie_data_ranking_movie_info*>(e)); break;
      case E_SECTION_MOVIE:
        movie_data_recommend_movie_info_clean(static_cast<movie_data_recommend_movie_info*>(e));
        break;
      case E_MOVIE: movie_data_movie_info_clean(static_cast<movie_data_movie_info*>(e)); break;
      case E_REVIEW: movie_data_movie_comment_content_clean(static_cast<movie_data_movie_comment_content*>(e)); break;
      case E_EPISODE: movie_data_movie_episode_info_clean(static_cast<movie_data_movie_episode_info*>(e)); break;
      case E_PART: movie_data_movie_part_info_clean(static_cast<movie_data_movie_part_info*>(e)); break;
      case E_FILTER: movie_data_search_filter_clean(static_cast<movie_data_search_filter*>(e)); break;
      case E_AREA: movie_data_search_area_clean(static_cast<movie_data_search_area*>(e)); break;
      case E_HOT_MOVIE: movie_data_search_hot_movie_clean(static_cast<movie_data_search_hot_movie*>(e)); break;
      case E_NONE: break;
    }
    // The clean releases what the record owns; the block itself comes from the pool and is freed
    // separately.
    kx_free(e);
    p.entry[i] = nullptr;
    p.kind[i] = E_NONE;
  }
}

// False for a request type without a layout here; both load functions then answer 0 and leave the
// result as it was.
bool doc_of(uint32_t type, Doc* doc) {
  switch (type) {
    case 0: *doc = D_MAIN; return true;
    case 1: *doc = D_HOME; return true;
    case 2: *doc = D_CHANNEL; return true;
    case 3: *doc = D_LIST; return true;
    case 4: *doc = D_DETAIL; return true;
    case 5: *doc = D_EPISODES; return true;
    case 8: *doc = D_COMMENTS; return true;
    case 11: *doc = D_SEARCH_PAGE; return true;
    case 12: *doc = D_SEARCH_RESULT; return true;
    case 13: *doc = D_PAY; return true;
    default: return false;
  }
}

template <class Read>
int load(Doc doc, void* result, Read&& read) {
  // One Parse per load, so no parsing state carries over. The result is not cleared here: entries
  // are added to the lists it already has, and after a failure it keeps what was read, which the
  // caller has to release.
  Parse p;
  p.doc = doc;
  p.result = result;
  // The scale limits the levels kept per part: 3 below a scale of 2, otherwise 4.
  const int scale = g_scale_source ? g_scale_source() : get_display_x_scale();
  p.level_cap = scale < 2 ? 3 : 4;
  g_request_denied_url[0] = 0;
  XML_SERVICE* service = create_xml_service();
  if (!service) return MOVIE_DATA_XML_FAILED;
  const int rc = read(service, &p);
  // Needed after success and failure alike, because a failure can leave entries open that no list
  // owns.
  free_open_entries(p);
  destroy_xml_service(service);
  // A reader error counts only when the callbacks recorded nothing, so a refusal is not turned
  // into a plain failure.
  if (p.status == 0 && rc != XML_READ_OK) p.status = MOVIE_DATA_XML_FAILED;
  return p.status;
}

}  // namespace

int movie_data_xml_load_data_from_xml(uint32_t type, movie_data_callback_param* param, const char* path) {
  if (!param || !path || !path[0]) return 1624;
  Doc doc;
  // Checked ahead of the result and the file, so a type without a layout gives 0 even when either
  // is missing.
  if (!doc_of(type, &doc)) return 0;
  if (!param->result || !kx_file_exist(path)) return 1624;
  return load(doc, param->result, [&](XML_SERVICE* s, Parse* p) {
    return read_xml_file(s, path, static_cast<int32_t>(std::strlen(path)), p, on_start, on_end, on_attr, on_value);
  });
}

int movie_data_xml_load_data_from_buffer(uint32_t type, void* result, const char* data, uint32_t length) {
  // Null data is accepted only together with a length of 0. Unlike the file variant, a null result
  // is refused before the type is looked at.
  if (!result || (!data && length)) return 1624;
  Doc doc;
  if (!doc_of(type, &doc)) return 0;
  return load(doc, result, [&](XML_SERVICE* s, Parse* p) {
    return read_xml_buffer(s, data, static_cast<int32_t>(length), p, on_start, on_end, on_attr, on_value);
  });
}

int _movie_data_xml_format_score_str(char* buffer, uint32_t length, const char* score) {
  // Writes a score as at most three characters and a terminator, so the buffer needs four bytes.
  // Refused arguments leave it untouched.
  if (!buffer || !score || length < 4) return 1624;
  const size_t n = std::strlen(score);
  char first[4] = {};
  // Three characters decide the form: 8.65 is reduced to 8.6 and copied as it stands. The array is
  // zeroed and has a fourth byte, so the copy is terminated.
  std::memcpy(first, score, n < 3 ? n : 3);
  char out[8] = {};
  if (n == 0) {
    std::snprintf(out, sizeof out, "0.0");
  } else if (const char* dot = std::strchr(first, '.')) {
    if (n == 1) {
      std::snprintf(out, sizeof out, "0.0");
    } else if (dot == first) {
      // A leading dot gets a zero in front: .5 becomes 0.5, and .57 becomes 0.57 until the cut
      // below shortens it to 0.5.
      std::snprintf(out, sizeof out, "0%s", first);
    } else if (static_cast<size_t>(dot - first) == n - 1) {
      // The dot is the last character of the whole score, so a decimal has to be added: 9. becomes
      // 9.0. From 10 upwards the result is 10 without a decimal, which keeps it within three
      // characters.
      const int v = kx_atoi(first);
      if (v < 0) std::snprintf(out, sizeof out, "0.0");
      else if (v <= 9) std::snprintf(out, sizeof out, "%d.0", v);
      else std::snprintf(out, sizeof out, "%d", 10);
    } else {
      std::snprintf(out, sizeof out, "%s", first);
    }
  } else {
    // Without a dot among the first three characters the score is a whole number: 7 becomes 7.0,
    // 85 becomes 10 and a negative one 0.0.
    const int v = kx_atoi(first);
    if (v >= 10) std::snprintf(out, sizeof out, "%d", 10);
    else std::snprintf(out, sizeof out, "%d.0", v < 0 ? 0 : v);
  }
  // Four bytes are copied whatever the length, so the terminator is forced at index 3. Shorter
  // forms such as 10 are already ended by the zeroed array.
  out[3] = 0;
  std::memcpy(buffer, out, 4);
  return 0;
}

// Gives the number of bytes taken by the first n characters, or the whole length when the text has
// fewer. For an ASCII letter followed by a three-byte character, n = 1 gives 1 and n = 2 gives 4.
// A null text gives 0.
uint32_t _movie_data_xml_strlen_sub_utf8_str(const char* text, uint32_t n) {
  if (!text) return 0;
  const size_t total = std::strlen(text);
  size_t at = 0;
  for (uint32_t i = 0; i < n && at < total; ++i) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t step = 1;
    if ((lead & 0xC0) == 0xC0) {
      // Counts the set bits after the top two of a lead byte. For 0xE4 one more bit is set, so
      // step goes to 2 and the increment below makes it 3. An ASCII or stray continuation byte
      // advances by one.
      for (unsigned char bit = 0x20; (lead & bit) && step < 7; bit >>= 1) ++step;
      ++step;
    }
    // A last character that is cut short would carry the position past the terminator, so it stops
    // at the end of the text.
    at = at + step > total ? total : at + step;
  }
  return static_cast<uint32_t>(at);
}

// The source stays in force for later loads until it is replaced; passing null returns to the
// display's scale.
void movie_data_xml_set_scale_source_for_test(int (*scale)()) { g_scale_source = scale; }
