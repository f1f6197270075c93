/*
 * Owns the memory rules of the catalogue records: how they are allocated, emptied, deep-copied and
 * chained into lists. An all-zero record is the valid empty state, and the code leans on it
 * throughout: allocation produces it, a clean restores it, and a list inside it is initialised on
 * its first push. A clean releases the texts, then the list entries with everything below them,
 * and zeroes the record last; the record's own block stays with the caller. Copies clean their
 * target first and leave it empty when memory runs out.
 */
#include "app/data/movie_data_movie_info.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "runtime/common/mempool.h"

namespace {

template <class T>
void zero(T* record) {
  // Overwrites texts and list heads without releasing them, so whatever the record owns must be
  // released before this runs.
  std::memset(static_cast<void*>(record), 0, sizeof(T));
}

void texts(std::initializer_list<vstring*> fields) {
  for (vstring* f : fields) vstring_destruct(f);
}

// Frees every entry (after its clean) and empties the list.
template <class T>
void clear_list(tagLIST* list, int (*clean)(T*)) {
  // A list in a zeroed record was never initialised and its links are null, so it must not reach
  // list_pop. Its size of 0 stops it here.
  if (!list || list->_list_size == 0) return;
  void* entry = nullptr;
  while (list_pop(list, &entry) == 0 && entry) {
    // The clean releases what the entry holds and kx_free its block, so each entry must be a
    // separate kx_malloc block that belongs to this list alone.
    clean(static_cast<T*>(entry));
    kx_free(entry);
    entry = nullptr;
  }
}

// Deep copy of a text; false when memory ran out.
bool copy_text(vstring* to, const vstring* from) {
  // Constructing first discards the old value without releasing it, so the target must already be
  // empty.
  vstring_construct(to);
  return vstring_copy(to, from) == 0;
}

int copy_part(movie_data_movie_part_info* to, const movie_data_movie_part_info* from) {
  // Zeroing up front lets the failure path below clean the whole part, including levels the loop
  // has not reached. It also means the target must own nothing on entry.
  zero(to);
  to->movie_id = from->movie_id;
  to->episode_index = from->episode_index;
  to->part_index = from->part_index;
  for (uint32_t i = 0; i < MOVIE_PART_LEVELS; ++i) {
    to->levels[i].display_level = from->levels[i].display_level;
    if (!copy_text(&to->levels[i].play_url, &from->levels[i].play_url) ||
        !copy_text(&to->levels[i].download_url, &from->levels[i].download_url)) {
      // Releases the texts copied so far; the block itself is left for the caller to free.
      movie_data_movie_part_info_clean(to);
      return 1;
    }
  }
  return 0;
}

// The first entry with the level wins, and null means no part or no such level. An unfilled entry
// has display_level 0, so asking for level 0 can match it and give its empty text instead of null.
// The pointer belongs to the part and must not be used after the part is cleaned.
const char* level_url(const movie_data_movie_part_info* part, uint32_t level, bool play) {
  if (!part) return nullptr;
  for (const auto& e : part->levels) {
    if (e.display_level == level) return vstring_cstr(play ? &e.play_url : &e.download_url);
  }
  return nullptr;
}

}  // namespace

// Returns null when memory runs out. The zeroed block is what lets a fresh record be cleaned,
// copied into or pushed to without further setup.
void* movie_data_entry_alloc(uint32_t size) {
  void* block = nullptr;
  if (kx_malloc(size, &block) != 0 || !block) return nullptr;
  std::memset(block, 0, size);
  return block;
}

// On success the list takes the entry over and clear_list later frees it; on a nonzero code the
// entry still belongs to the caller.
int movie_data_list_push(tagLIST* list, void* entry) {
  if (!list || !entry) return 1624;
  // A null link marks a list that has only been zeroed. Initialising it again later would lose its
  // entries, hence the test.
  if (list->_list_nil._nxt_node == nullptr) list_init(list);
  return list_push(list, entry);
}

uint32_t movie_data_list_size(const tagLIST* list) { return list ? list->_list_size : 0; }

// Cleaning twice is harmless because the first pass leaves the empty state. A new text field has
// to be added here and to the pairs in the copy below, otherwise it is leaked or missing from
// copies.
int movie_data_movie_info_clean(movie_data_movie_info* r) {
  if (!r) return 1624;
  texts({&r->version_info, &r->update_info, &r->title, &r->single_intro, &r->url_poster, &r->reserved,
         &r->url_movie_detail, &r->url_comment, &r->director, &r->artist, &r->intro, &r->area, &r->score,
         &r->play_time, &r->tags, &r->multi_episode_url, &r->related_movie_url});
  zero(r);
  return 0;
}

int movie_data_movie_info_copy(movie_data_movie_info* to, const movie_data_movie_info* from) {
  if (!to || !from) return 1624;
  // Without this test the clean below would wipe the source as well.
  if (to == from) return 0;
  // The target must be zeroed or a valid record, because its old texts are released here. They are
  // gone even when the copy then fails.
  movie_data_movie_info_clean(to);
  to->movie_id = from->movie_id;
  to->movie_type = from->movie_type;
  to->pay_type = from->pay_type;
  to->is_finished = from->is_finished;
  to->year = from->year;
  to->short_intro_len = from->short_intro_len;
  to->can_be_downloaded = from->can_be_downloaded;
  to->episode_count = from->episode_count;
  to->per_return_count = from->per_return_count;
  to->display_type = from->display_type;
  // The intro's repeated movie id stays 0 in a copy.
  const std::pair<vstring*, const vstring*> pairs[] = {
      {&to->version_info, &from->version_info}, {&to->update_info, &from->update_info},
      {&to->title, &from->title}, {&to->single_intro, &from->single_intro},
      {&to->url_poster, &from->url_poster}, {&to->reserved, &from->reserved},
      {&to->url_movie_detail, &from->url_movie_detail}, {&to->url_comment, &from->url_comment},
      {&to->director, &from->director}, {&to->artist, &from->artist}, {&to->intro, &from->intro},
      {&to->area, &from->area}, {&to->score, &from->score}, {&to->play_time, &from->play_time},
      {&to->tags, &from->tags}, {&to->multi_episode_url, &from->multi_episode_url},
      {&to->related_movie_url, &from->related_movie_url}};
  for (const auto& p : pairs) {
    if (!copy_text(p.first, p.second)) {
      // Texts not reached yet are still zero, so cleaning the half-filled target releases just the
      // finished copies.
      movie_data_movie_info_clean(to);
      return 1;
    }
  }
  return 0;
}

int movie_data_movie_part_info_clean(movie_data_movie_part_info* p) {
  if (!p) return 1624;
  for (auto& e : p->levels) texts({&e.play_url, &e.download_url});
  zero(p);
  return 0;
}

int movie_data_movie_episode_info_clean(movie_data_movie_episode_info* r) {
  if (!r) return 1624;
  texts({&r->episode_title, &r->short_intro, &r->date, &r->url_episode_poster, &r->reserved});
  // Has to come before the zeroing, which would drop the only links to the parts.
  clear_list(&r->parts, movie_data_movie_part_info_clean);
  zero(r);
  return 0;
}

int movie_data_movie_episode_info_copy(movie_data_movie_episode_info* to, const movie_data_movie_episode_info* from) {
  if (!to || !from) return 1624;
  if (to == from) return 0;
  movie_data_movie_episode_info_clean(to);
  to->movie_id = from->movie_id;
  to->episode_index = from->episode_index;
  to->trailertime = from->trailertime;
  // The chain stops at the first failed text; the later ones stay zeroed and can still be cleaned.
  bool ok = copy_text(&to->episode_title, &from->episode_title) && copy_text(&to->short_intro, &from->short_intro) &&
            copy_text(&to->date, &from->date) && copy_text(&to->url_episode_poster, &from->url_episode_poster) &&
            copy_text(&to->reserved, &from->reserved);
  movie_data_list_each(&from->parts, [&](void* entry) {
    // The walk cannot be broken off from inside the callback, so after a failure the remaining
    // parts are skipped one by one.
    if (!ok) return;
    auto* part = movie_data_entry_new<movie_data_movie_part_info>();
    // Each part gets its own block and texts, so source and copy can be cleaned in either order.
    if (!part || copy_part(part, static_cast<const movie_data_movie_part_info*>(entry)) != 0 ||
        movie_data_list_push(&to->parts, part) != 0) {
      if (part) kx_free(part);
      ok = false;
    }
  });
  if (!ok) {
    movie_data_movie_episode_info_clean(to);
    return 1;
  }
  return 0;
}

int movie_data_movie_comment_content_clean(movie_data_movie_comment_content* r) {
  if (!r) return 1624;
  texts({&r->review_title, &r->review_content, &r->author, &r->date});
  zero(r);
  return 0;
}

int movie_data_movie_comment_content_copy(movie_data_movie_comment_content* to,
                                          const movie_data_movie_comment_content* from) {
  if (!to || !from) return 1624;
  if (to == from) return 0;
  movie_data_movie_comment_content_clean(to);
  to->movie_id = from->movie_id;
  to->review_index = from->review_index;
  to->star = from->star;
  to->recommend = from->recommend;
  // Evaluation stops at the first text that fails, and the clean then empties the whole target.
  if (!copy_text(&to->review_title, &from->review_title) || !copy_text(&to->review_content, &from->review_content) ||
      !copy_text(&to->author, &from->author) || !copy_text(&to->date, &from->date)) {
    movie_data_movie_comment_content_clean(to);
    return 1;
  }
  return 0;
}

int movie_data_main_frame_tab_clean(movie_data_main_frame_tab* t) {
  if (!t) return 1624;
  texts({&t->title, &t->page_url, &t->reserved[0], &t->reserved[1], &t->value});
  zero(t);
  return 0;
}

int movie_data_main_frame_tab_list_clean(tagLIST* tabs) {
  if (!tabs) return 1624;
  // The result here is a bare list with no record around it. Its head is not zeroed, so once
  // emptied it can take new entries.
  clear_list(tabs, movie_data_main_frame_tab_clean);
  return 0;
}

int movie_data_big_poster_info_clean(movie_data_big_poster_info* r) {
  if (!r) return 1624;
  texts({&r->title, &r->short_intro, &r->url_movie_detail, &r->reserved_texts[0], &r->reserved_texts[1],
         &r->url_big_poster, &r->url_movie_poster});
  zero(r);
  return 0;
}

int movie_data_recommend_movie_info_clean(movie_data_recommend_movie_info* r) {
  if (!r) return 1624;
  texts({&r->title, &r->single_intro, &r->url_movie_detail, &r->score, &r->version, &r->reserved, &r->url_poster});
  zero(r);
  return 0;
}

int movie_data_recommend_info_clean(movie_data_recommend_info* r) {
  if (!r) return 1624;
  texts({&r->recommend_title, &r->special_theater, &r->en_title, &r->ch_title, &r->url});
  clear_list(&r->movies, movie_data_recommend_movie_info_clean);
  zero(r);
  return 0;
}

int movie_data_ranking_movie_info_clean(movie_data_ranking_movie_info* r) {
  if (!r) return 1624;
  texts({&r->title, &r->url_movie_detail, &r->url_movie_poster});
  zero(r);
  return 0;
}

// The cleans nest through clear_list. For a page with 2 sections of 6 movies each, every section's
// clean first frees its 6 movies and then the section's block goes: 14 blocks in all, while the
// page's own block remains.
int movie_data_home_page_frame_clean(movie_data_home_page_frame* r) {
  if (!r) return 1624;
  clear_list(&r->big_posters, movie_data_big_poster_info_clean);
  clear_list(&r->sections, movie_data_recommend_info_clean);
  clear_list(&r->ranking, movie_data_ranking_movie_info_clean);
  texts({&r->ranking_url, &r->ranking_en_title, &r->ranking_ch_title});
  zero(r);
  return 0;
}

int movie_data_query_result_page_frame_clean(movie_data_query_result_page_frame* r) {
  if (!r) return 1624;
  vstring_destruct(&r->url_query);
  zero(r);
  return 0;
}

int movie_data_movie_list_clean(movie_data_movie_list* r) {
  if (!r) return 1624;
  texts({&r->url_next_movie_list, &r->url_prior_movie_list});
  clear_list(&r->movies, movie_data_movie_info_clean);
  zero(r);
  return 0;
}

int movie_data_search_result_movie_list_clean(movie_data_search_result_movie_list* r) {
  if (!r) return 1624;
  // Each half is zeroed by its own clean. The return codes can be ignored, as the only nonzero one
  // is for a null record.
  movie_data_movie_list_clean(&r->result);
  movie_data_movie_list_clean(&r->recommend);
  return 0;
}

int movie_data_movie_comments_clean(movie_data_movie_comments* r) {
  if (!r) return 1624;
  texts({&r->url_next_movie_reviews, &r->url_prior_movie_reviews});
  clear_list(&r->comments, movie_data_movie_comment_content_clean);
  zero(r);
  return 0;
}

int movie_data_movie_episode_list_clean(movie_data_movie_episode_list* r) {
  if (!r) return 1624;
  clear_list(&r->episodes, movie_data_movie_episode_info_clean);
  zero(r);
  return 0;
}

int movie_data_search_hot_movie_clean(movie_data_search_hot_movie* r) {
  if (!r) return 1624;
  texts({&r->title, &r->url_movie_detail});
  zero(r);
  return 0;
}

int movie_data_search_area_clean(movie_data_search_area* r) {
  if (!r) return 1624;
  vstring_destruct(&r->sec_title);
  clear_list(&r->movies, movie_data_search_hot_movie_clean);
  zero(r);
  return 0;
}

int movie_data_search_filter_clean(movie_data_search_filter* r) {
  if (!r) return 1624;
  texts({&r->value, &r->filter_text});
  clear_list(&r->areas, movie_data_search_area_clean);
  zero(r);
  return 0;
}

int movie_data_search_page_info_clean(movie_data_search_page_info* r) {
  if (!r) return 1624;
  vstring_destruct(&r->url_query);
  // Goes three lists deep: filters hold areas, and areas hold movies.
  clear_list(&r->filters, movie_data_search_filter_clean);
  zero(r);
  return 0;
}

int movie_data_movie_pay_info_clean(movie_data_movie_pay_info* r) {
  if (!r) return 1624;
  texts({&r->peerid, &r->info});
  zero(r);
  return 0;
}

// The numbers are the movie_data_request_type values. Nothing checks that the record fits the
// type, and a mismatch would release the wrong bytes as texts and lists. Only the contents go;
// freeing the block is up to the caller.
int movie_data_result_clean(uint32_t type, void* result) {
  if (!result) return 1624;
  switch (type) {
    case 0: return movie_data_main_frame_tab_list_clean(static_cast<tagLIST*>(result));
    case 1: return movie_data_home_page_frame_clean(static_cast<movie_data_home_page_frame*>(result));
    case 2: return movie_data_query_result_page_frame_clean(static_cast<movie_data_query_result_page_frame*>(result));
    case 3: return movie_data_movie_list_clean(static_cast<movie_data_movie_list*>(result));
    case 4: return movie_data_movie_info_clean(static_cast<movie_data_movie_info*>(result));
    case 5: return movie_data_movie_episode_list_clean(static_cast<movie_data_movie_episode_list*>(result));
    case 8: return movie_data_movie_comments_clean(static_cast<movie_data_movie_comments*>(result));
    case 11: return movie_data_search_page_info_clean(static_cast<movie_data_search_page_info*>(result));
    case 12:
      return movie_data_search_result_movie_list_clean(static_cast<movie_data_search_result_movie_list*>(result));
    case 13: return movie_data_movie_pay_info_clean(static_cast<movie_data_movie_pay_info*>(result));
    // Types 6, 7, 9 and 10 end here with their result untouched.
    default: return 0;
  }
}

const char* movie_data_movie_part_info_get_play_url(const movie_data_movie_part_info* part, uint32_t level) {
  return level_url(part, level, true);
}

const char* movie_data_movie_part_info_get_download_url(const movie_data_movie_part_info* part, uint32_t level) {
  return level_url(part, level, false);
}
