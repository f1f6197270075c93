/*
 * Runs a limited number of poster requests at a time over a fixed ring of slots. Adding only fills
 * a slot; start picks waiting slots from next_index onwards, and an answer for a live queue gives
 * a place back and calls start again, so the queue keeps itself going after
 * app_main_poster_start_download. Requests carry a serial rather than a queue pointer, and the two
 * maps tie serials to queues from create to destroy.
 */
#include "app/data/app_main_movie_poster.h"

#include <cstring>
#include <map>
#include <new>

#include "app/data/movie_data.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr int kNoArgument = 1624;

// Queues alive, by serial: an answer that outlives its queue finds nothing
// here even when the owner widget is still there.
std::map<uint64_t, app_main_poster*> g_queues;
std::map<const app_main_poster*, uint64_t> g_serials;
uint64_t g_next_serial = 1;

// Freed by on_answer when the answer comes, or by start when the request returns an error.
struct request_context {
  int32_t owner_iid;
  uint64_t queue_serial;
  uint32_t slot;
};

int on_answer(movie_data_callback_param* param);

uint32_t next_slot(const app_main_poster* q, uint32_t slot) { return slot + 1 >= q->capacity ? 0 : slot + 1; }

// Starts requests from the next index while fewer than the maximum are in
// flight. Only added slots are candidates.
int start(app_main_poster* q) {
  int first_error = 0;
  if (q->next_index >= q->capacity || q->done_count >= q->count) return 0;
  while (q->loading < q->max_loading) {
    const uint32_t began = q->next_index;
    uint32_t slot = began;
    bool found = false;
    // Goes round the ring at most once. With capacity 5, count 3 and a start at 3, slots 3 and 4
    // are passed over as not yet added and slot 0 is tried next.
    do {
      if (slot < q->count && q->items[slot].load_state == APP_MAIN_POSTER_WAITING) {
        found = true;
        break;
      }
      slot = next_slot(q, slot);
    } while (slot != began);
    if (!found) break;
    q->next_index = next_slot(q, slot);
    app_main_poster_item& item = q->items[slot];
    auto* context = new (std::nothrow) request_context{q->owner_iid, g_serials[q], slot};
    int rc = context ? 0 : 1025;
    if (context) {
      movie_data_request r{};
      r.use_cache = item.use_cache;
      r.iid = 0;
      r.page = context;
      r.movie_id = item.movie_id;
      r.episode_index = item.episode_index;
      r.kind = item.kind;
      rc = movie_data_get_movie_poster(&r, on_answer);
    }
    if (rc != 0) {
      delete context;
      item.load_state = APP_MAIN_POSTER_FAILED;
      if (!first_error) first_error = rc;
      // The slot is now failed and no longer waiting, so the loop moves on and cannot pick it
      // again.
      continue;
    }
    item.load_state = APP_MAIN_POSTER_LOADING;
    ++q->loading;
  }
  return first_error;
}

int on_answer(movie_data_callback_param* param) {
  auto* context = static_cast<request_context*>(param->page);
  if (!context) return 1;
  // Copied so that the context can be freed at once, whichever way the function returns below.
  const request_context c = *context;
  delete context;
  auto it = g_queues.find(c.queue_serial);
  if (it == g_queues.end() || !is_widget_internal_id_valid(c.owner_iid)) return 1;
  app_main_poster* q = it->second;
  if (c.slot >= q->capacity) return 1;
  app_main_poster_item& item = q->items[c.slot];
  const int answer = item.callback ? item.callback(param->status, item.widget, param->result) : 1;
  if (answer != 0) {
    item.load_state = APP_MAIN_POSTER_FAILED;
  } else {
    item.load_state = APP_MAIN_POSTER_DONE;
    ++q->done_count;
  }
  // The place is given back before start runs, which at a maximum of 1 would otherwise still see
  // the queue as full.
  if (q->loading > 0) --q->loading;
  start(q);
  return answer;
}

}  // namespace

int app_main_poster_create(app_main_poster** out, uint32_t capacity, WIDGET* owner) {
  if (!out) return kNoArgument;
  *out = nullptr;
  auto* q = new (std::nothrow) app_main_poster{};
  if (!q) return 1025;
  q->items = capacity ? new (std::nothrow) app_main_poster_item[capacity]{} : nullptr;
  if (capacity && !q->items) {
    delete q;
    return 1025;
  }
  q->owner = owner;
  q->owner_iid = owner ? get_widget_internal_id(owner) : 0;
  q->capacity = capacity;
  q->max_loading = 1;
  // Serials only go up, so a new queue at a destroyed one's address is not mistaken for it.
  const uint64_t serial = g_next_serial++;
  g_queues[serial] = q;
  g_serials[q] = serial;
  *out = q;
  return 0;
}

int app_main_poster_destroy(app_main_poster* q) {
  if (!q) return kNoArgument;
  auto it = g_serials.find(q);
  if (it != g_serials.end()) {
    g_queues.erase(it->second);
    g_serials.erase(it);
  }
  delete[] q->items;
  delete q;
  return 0;
}

int app_main_poster_add(app_main_poster* q, const app_main_poster_item* item) {
  if (!q || !item) return kNoArgument;
  if (q->count >= q->capacity) return -1;
  app_main_poster_item& slot = q->items[q->count++];
  slot = *item;
  slot.load_state = APP_MAIN_POSTER_WAITING;
  return 0;
}

int app_main_poster_set_index(app_main_poster* q, uint32_t slot) {
  if (!q || slot >= q->capacity) return kNoArgument;
  q->next_index = slot;
  return 0;
}

int app_main_poster_set_max_loading_count(app_main_poster* q, uint32_t count) {
  if (!q) return kNoArgument;
  // Takes effect at the next start or answer and cancels nothing. Lowered from 3 to 1 with three
  // in flight, it lets the answers bring loading down to 0 before another request begins.
  q->max_loading = count;
  return 0;
}

int app_main_poster_start_download(app_main_poster* q) {
  if (!q) return kNoArgument;
  return start(q);
}
