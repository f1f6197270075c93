/*
 * Carries out web requests one at a time on a worker thread, through a single libcurl handle, and
 * posts each result to the run loop of the thread that made the fetcher. fetch queues a job under
 * the mutex; the worker takes it, answers it from the cache or by transfer, decodes it if it is a
 * picture, and hands it to deliver. The worker and the posted results each hold the Shared block,
 * so it may outlive the PageFetcher. Cancelling raises a job-number threshold, which run checks
 * before a transfer and libcurl's progress callback checks during it.
 */
#include "platform/web_view_fetch.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/run_loop.h"
#include "platform/web_view_page.h"

namespace plat {

namespace {

// Guards the process-wide limits. A fetcher copies them when it is made, so a later change reaches
// new fetchers but not existing ones.
std::mutex g_limits_mu;
PageFetcher::Limits g_limits;
std::atomic<void (*)()> g_begin{nullptr};
std::atomic<void (*)()> g_end{nullptr};

// Several fetchers' workers may get here together; call_once lets one initialise libcurl while the
// others wait.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool web_scheme(const std::string& url) {
  auto starts = [&](const char* p) {
    const size_t n = std::strlen(p);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

PageFetcher::Limits PageFetcher::limits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}
void PageFetcher::set_limits(const Limits& l) {
  std::lock_guard lock(g_limits_mu);
  g_limits = l;
}
// Set the pair before the first fetch: a fetch begun under one pair would end with whichever hook
// is stored when its result is handed over.
void PageFetcher::set_work_hooks(void (*begin)(), void (*end)()) {
  g_begin = begin;
  g_end = end;
}
const char* PageFetcher::user_agent() { return "Mozilla/4.0 (Linux; vodclient web view)"; }

struct PageFetcher::Shared {
  struct Job {
    uint64_t id;
    FetchRequest request;
    Done done;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  // Makes the worker leave once the queue is empty too; jobs still queued get their result first.
  bool stopping = false;
  std::atomic<uint64_t> cancel_below{0};  // jobs with a smaller id end at once
  uint64_t next_id = 1;
  RunLoop* loop = nullptr;
  bool closed = false;  // UI thread only: the fetcher is gone
  // Written before the worker starts and only read after that, so it needs no lock.
  Limits limits;
  std::thread worker;

  // Worker-only state.
  CURL* easy = nullptr;
  struct Entry {
    std::string content_type;
    std::string body;
  };
  std::list<std::pair<std::string, Entry>> cache;  // most recent first
  // Sum of the cached body sizes; URLs and content types are not counted.
  size_t cache_size = 0;

  void run(const std::shared_ptr<Shared>& self);
  FetchResult transfer(const Job& job);
  void remember(const std::string& url, const FetchResult& r);
  const Entry* recall(const std::string& url);
  void deliver(const std::shared_ptr<Shared>& self, Job& job, FetchResult r);
};

// end runs after done, so a page whose callback starts picture fetches has counted them before its
// own work ends, and the count does not drop to zero in between. It also runs when the fetcher is
// gone, to balance begin.
void PageFetcher::Shared::deliver(const std::shared_ptr<Shared>& self, Job& job, FetchResult r) {
  auto done = std::move(job.done);
  loop->post([self, done = std::move(done), r = std::move(r)]() mutable {
    if (!self->closed && done) done(std::move(r));
    if (auto end = g_end.load()) end();
  });
}

void PageFetcher::Shared::run(const std::shared_ptr<Shared>& self) {
  curl_once();
  easy = curl_easy_init();
  // The in-memory cookie store, for the fetcher's life.
  if (easy) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      // The wait ended with nothing queued, which means stopping is set.
      if (queue.empty()) break;
      job = std::move(queue.front());
      queue.pop_front();
    }
    FetchResult r;
    r.url = job.request.url;
    // If ids 1 to 3 were given out, cancel_all sets the threshold to 4: those three end here or in
    // progress, and job 4 runs normally.
    if (job.id < cancel_below.load())
      r.error = FetchError::Cancelled;
    else
      r = transfer(job);
    // Pictures are decoded here, off the UI thread.
    if (job.request.picture && r.error == FetchError::None) {
      // Bytes that do not decode leave the image null with no error set; the body is dropped
      // either way.
      if (auto img = decode_page_image(r.body)) r.image = std::make_shared<PageImage>(std::move(*img));
      r.body.clear();
    }
    deliver(self, job, std::move(r));
  }
  if (easy) curl_easy_cleanup(easy);
  easy = nullptr;
}

namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool too_large = false;
  const std::atomic<uint64_t>* cancel_below;
  uint64_t id;
};

// Returning fewer bytes than offered makes libcurl stop with a write error; too_large tells
// transfer that the size was the reason.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (s->body->size() + n > s->max) {
    s->too_large = true;
    return 0;
  }
  s->body->append(data, n);
  return n;
}

// A nonzero return aborts the transfer. libcurl calls this also while no data moves, so a stalled
// transfer can be cancelled.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  return s->id < s->cancel_below->load() ? 1 : 0;
}

}  // namespace

const PageFetcher::Shared::Entry* PageFetcher::Shared::recall(const std::string& url) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first != url) continue;
    // Splicing relinks the node without copying the body. The returned pointer holds until a later
    // remember erases the entry.
    cache.splice(cache.begin(), cache, it);
    return &cache.front().second;
  }
  return nullptr;
}

// The old entry goes first, so its size is not counted twice and an answer too big to keep still
// displaces it. With the default limits four bodies of 1 MiB fit; a fifth pushes out the least
// recently used.
void PageFetcher::Shared::remember(const std::string& url, const FetchResult& r) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first != url) continue;
    cache_size -= it->second.body.size();
    cache.erase(it);
    break;
  }
  if (r.body.size() > limits.cache_entry_bytes) return;
  cache.push_front({url, {r.content_type, r.body}});
  cache_size += r.body.size();
  while (cache_size > limits.cache_bytes && !cache.empty()) {
    cache_size -= cache.back().second.body.size();
    cache.pop_back();
  }
}

FetchResult PageFetcher::Shared::transfer(const Job& job) {
  FetchResult r;
  r.url = job.request.url;
  const FetchRequest& q = job.request;
  if (!web_scheme(q.url)) {
    r.error = FetchError::Scheme;
    return r;
  }
  const bool get = !q.post;
  // A reload skips the lookup, but its answer is still stored below and replaces the cached one.
  if (get && !q.bypass_cache) {
    if (const Entry* e = recall(q.url)) {
      r.status = 200;
      r.content_type = e->content_type;
      r.body = e->body;
      r.from_cache = true;
      return r;
    }
  }
  if (!easy) {
    r.error = FetchError::Network;
    return r;
  }
  const size_t max = q.page ? limits.max_page_bytes : limits.max_bytes;
  // The handle keeps its options between jobs, so each transfer sets them all again; the pointers
  // to this local sink are valid just for the perform call below.
  Sink sink{&r.body, max, false, &cancel_below, job.id};
  curl_easy_setopt(easy, CURLOPT_URL, q.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, PageFetcher::user_agent());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limits.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
  // Pages hand their redirects back, so that each passes the delegate;
  // pictures and style sheets follow at most 10.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, q.page ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (!get) {
    // libcurl does not copy the body; the job owns it until the transfer is over. The explicit
    // size lets it contain NUL bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, q.post_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(q.post_body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_slist* headers = nullptr;
  if (!get && !q.post_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + q.post_type).c_str());
  // Set even when null, since the handle would otherwise still point at the list freed after an
  // earlier post.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(easy);
  if (headers) curl_slist_free_all(headers);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) r.url = effective;
  if (rc != CURLE_OK) {
    r.body.clear();
    // The flag is tested first because a transfer cut by write_body reports a plain write error.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      r.error = FetchError::TooLarge;
    else if (rc == CURLE_ABORTED_BY_CALLBACK)
      r.error = FetchError::Cancelled;
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      r.error = FetchError::Timeout;
    else if (rc == CURLE_TOO_MANY_REDIRECTS)
      r.error = FetchError::TooManyRedirects;
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL)
      r.error = FetchError::Scheme;
    else
      r.error = FetchError::Network;
    return r;
  }
  // With following switched off, libcurl reports the target as an absolute URL. A 3xx answer
  // without a target goes on as an ordinary one and is not cached.
  if (q.page && r.status >= 300 && r.status < 400) {
    char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      r.redirect = location;
      r.body.clear();
      return r;
    }
  }
  if (r.status >= 400) {
    r.error = FetchError::Status;
    return r;
  }
  if (get && r.status == 200) remember(q.url, r);
  return r;
}

PageFetcher::PageFetcher() : shared_(std::make_shared<Shared>()) {
  shared_->loop = &RunLoop::current();
  shared_->limits = limits();
}

// Must run on the run loop's thread, where closed is read. Raising the cancel threshold before
// stopping lets the worker drain its queue quickly, and the join happens outside the lock because
// the worker needs it to do so.
PageFetcher::~PageFetcher() {
  shared_->closed = true;
  cancel_all();
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
}

uint64_t PageFetcher::fetch(FetchRequest request, Done done) {
  uint64_t id;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next_id++;
    shared_->queue.push_back({id, std::move(request), std::move(done)});
    // The thread starts with the first fetch, under the lock, so that two callers cannot both
    // start one.
    if (!shared_->worker.joinable()) {
      auto self = shared_;
      shared_->worker = std::thread([self] { self->run(self); });
    }
  }
  if (auto begin = g_begin.load()) begin();
  shared_->cv.notify_one();
  return id;
}

void PageFetcher::cancel_all() {
  std::lock_guard lock(shared_->mu);
  shared_->cancel_below = shared_->next_id;
}

}  // namespace plat
