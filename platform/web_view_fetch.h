#pragma once
// The web view's fetches: http and https over libcurl on a worker thread of
// its own, so the UI thread never waits on the network. Results come back on
// the run loop of the thread that made the fetcher, one for every fetch
// (cancelled ones too). Cookies live in memory for the fetcher's life; a
// small in-memory cache keeps recent answers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

class RunLoop;
struct PageImage;

enum class FetchError { None = 0, Network, Timeout, TooLarge, TooManyRedirects, Status, Cancelled, Scheme };

struct FetchResult {
  std::string url;  // the URL fetched (after the redirects the worker followed)
  long status = 0;
  std::string content_type;
  std::string body;
  std::string redirect;  // a page's redirect, left to the caller to follow
  FetchError error = FetchError::None;
  bool from_cache = false;
  std::shared_ptr<PageImage> image;  // a picture's, decoded on the worker (null when it is none)
};

struct FetchRequest {
  std::string url;
  bool post = false;  // a form post
  std::string post_body;
  std::string post_type;      // its content type
  bool page = false;          // a page: redirects come back to the caller
  bool picture = false;       // decode the answer as a picture, on the worker
  bool bypass_cache = false;  // a reload
};

class PageFetcher {
 public:
  using Done = std::function<void(FetchResult)>;

  // Limits every fetcher takes at its start.
  struct Limits {
    long timeout_ms = 30000;  // a whole transfer
    long connect_timeout_ms = 10000;
    size_t max_bytes = size_t(8) << 20;       // a picture or a style sheet
    size_t max_page_bytes = size_t(2) << 20;  // a page: laid out on the UI thread
    size_t cache_bytes = size_t(4) << 20;
    size_t cache_entry_bytes = size_t(1) << 20;
  };
  static Limits limits();
  static void set_limits(const Limits& l);
  // Counted work: begin when a fetch starts, end when its result is handed
  // over (so a scripted run can wait for pages). Both may be null.
  static void set_work_hooks(void (*begin)(), void (*end)());
  static const char* user_agent();

  PageFetcher();
  // Stops the transfers and joins the worker; results not yet handed over
  // are dropped (their work still ends).
  ~PageFetcher();
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;

  uint64_t fetch(FetchRequest request, Done done);
  // Ends every fetch queued or running; their results come back Cancelled.
  void cancel_all();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace plat
