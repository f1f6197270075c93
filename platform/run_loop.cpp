/*
 * Runs a thread's work in passes: an epoll wait bounded by the earliest timer, then ready watches,
 * posted closures, due timers and queued notifications. Closures and notifications are queued
 * under mu_ and signalled through an eventfd, which ends the wait. Callbacks run with mu_
 * released, so they may call back into the loop, and a lookup by id just before each watch or
 * timer call skips those cancelled meanwhile. A separate global mutex guards the pointer to the
 * main loop.
 */
#include "platform/run_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/notification.h"
#include "runtime/common/clock.h"

namespace plat {

namespace {

// Ids are handed out from 1, so 0 cannot clash with a watch and also serves as the failure value
// of watch_fd().
constexpr uint64_t kWakeToken = 0;

std::mutex g_main_mu;
RunLoop* g_main = nullptr;

thread_local std::unique_ptr<RunLoop> t_loop;

bool same(const std::string& name, const void* object, const std::string& n2, const void* o2) {
  return object == o2 && name == n2;
}

}  // namespace

RunLoop& RunLoop::current() {
  if (!t_loop) t_loop = std::make_unique<RunLoop>();
  return *t_loop;
}

RunLoop* RunLoop::main() {
  std::lock_guard lock(g_main_mu);
  return g_main;
}

void RunLoop::set_main(RunLoop* loop) {
  std::lock_guard lock(g_main_mu);
  g_main = loop;
}

bool RunLoop::post_to_main(std::function<void()> fn) {
  // Held across the post: the destructor needs this mutex to clear g_main, so the loop cannot be
  // torn down between the check and the call.
  std::lock_guard lock(g_main_mu);
  if (!g_main) return false;
  g_main->post(std::move(fn));
  return true;
}

RunLoop::RunLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0) {
    std::perror("run loop");
    std::abort();  // no loop means no UI at all
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
}

RunLoop::~RunLoop() {
  {
    std::lock_guard lock(g_main_mu);
    if (g_main == this) g_main = nullptr;
  }
  std::lock_guard lock(mu_);
  close(wakefd_);
  close(epfd_);
}

RunLoop::TimerId RunLoop::add_timer(double seconds, std::function<void()> fn) {
  // NaN and anything below a millisecond would make a loop that never waits.
  double ms = seconds * 1000.0;
  // NaN, negative and tiny values keep this 1 ms period; 0.0166 s gives 16.6 and rounds to 17. The
  // cap keeps llround() in range and leaves room to add the clock to the period.
  uint64_t period = 1;
  if (std::isfinite(ms) && ms > 1.0) {
    period = ms >= 9.0e15 ? uint64_t{9000000000000000} : static_cast<uint64_t>(std::llround(ms));
  } else if (std::isinf(ms) && ms > 0) {
    period = 9000000000000000;
  }
  std::lock_guard lock(mu_);
  TimerId id = next_id_++;
  timers_.emplace(id, Timer{period, kx_clock_ms() + period,
                            std::make_shared<std::function<void()>>(std::move(fn))});
  return id;
}

bool RunLoop::cancel_timer(TimerId id) {
  std::lock_guard lock(mu_);
  return timers_.erase(id) != 0;
}

uint64_t RunLoop::timer_period_ms(TimerId id) const {
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.period_ms;
}

RunLoop::WatchId RunLoop::watch_fd(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  std::lock_guard lock(mu_);
  WatchId id = next_id_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  // A failed registration leaves no entry behind. On success the descriptor may be ready at once,
  // but run_once() needs mu_ to look up the id, so it finds the entry added below.
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watches_.emplace(id, Watch{fd, std::make_shared<std::function<void(uint32_t)>>(std::move(fn))});
  return id;
}

bool RunLoop::unwatch_fd(WatchId id) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return false;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
  return true;
}

void RunLoop::enqueue_notification(const std::string& name, const void* object, PostingStyle style) {
  std::lock_guard lock(mu_);
  auto match = [&](const Pending& p) { return same(p.name, p.object, name, object); };
  if (std::any_of(asap_.begin(), asap_.end(), match)) return;
  auto idle = std::find_if(idle_.begin(), idle_.end(), match);
  if (idle != idle_.end()) {
    if (style != PostingStyle::Asap) return;
    // A promoted notification joins the back of asap_, behind those already waiting there.
    idle_.erase(idle);
  }
  (style == PostingStyle::Asap ? asap_ : idle_).push_back(Pending{name, object});
  signal_locked();
}

size_t RunLoop::pending_notifications() const {
  std::lock_guard lock(mu_);
  return asap_.size() + idle_.size();
}

void RunLoop::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(fn));
  signal_locked();
}

void RunLoop::wake() {
  std::lock_guard lock(mu_);
  signal_locked();
}

// Callers hold mu_, and so does the destructor before it closes the eventfd:
// a thread that stops a loop cannot touch it after its thread tore it down.
void RunLoop::signal_locked() {
  uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the loop wakes anyway.
  [[maybe_unused]] ssize_t n = write(wakefd_, &one, sizeof one);
}

int RunLoop::wait_timeout(int max_wait_ms) {
  std::lock_guard lock(mu_);
  // The queues are checked here because their eventfd signal may already have been read: idle
  // notifications held back by a busy pass have nothing else to end the next wait.
  if (!asap_.empty() || !idle_.empty() || !posted_.empty()) return 0;
  if (timers_.empty() || kx_clock_is_manual()) return max_wait_ms;
  uint64_t due = std::numeric_limits<uint64_t>::max();
  for (const auto& [id, t] : timers_) due = std::min(due, t.due_ms);
  uint64_t now = kx_clock_ms();
  if (due <= now) return 0;
  uint64_t until = due - now;
  // With a timer due in 40 ms, a limit of 16 gives 16, while a limit of 100 or -1 gives 40.
  if (max_wait_ms >= 0 && until > static_cast<uint64_t>(max_wait_ms)) return max_wait_ms;
  return static_cast<int>(std::min<uint64_t>(until, std::numeric_limits<int>::max()));
}

int RunLoop::run_timers() {
  uint64_t now = kx_clock_ms();
  std::vector<std::pair<uint64_t, TimerId>> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : timers_)
      if (t.due_ms <= now) due.emplace_back(t.due_ms, id);
  }
  // Sorts by due time, then by id, so timers due at the same moment run in the order they were
  // added.
  std::sort(due.begin(), due.end());
  int ran = 0;
  for (const auto& [when, id] : due) {
    std::shared_ptr<std::function<void()>> fn;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;  // cancelled by an earlier callback of this pass
      Timer& t = it->second;
      // Stays on the timer's own grid: period 10, due 100 and now 125 give (25 / 10 + 1) * 10 =
      // 30, so the next due time is 130 and the missed beats at 110 and 120 are dropped.
      t.due_ms += ((now - t.due_ms) / t.period_ms + 1) * t.period_ms;
      fn = t.fn;  // keeps the callback alive if it cancels itself
    }
    (*fn)();
    ++ran;
  }
  return ran;
}

int RunLoop::post_notifications(std::vector<Pending>& list) {
  std::vector<Pending> now;
  {
    std::lock_guard lock(mu_);
    // Emptying the list before any observer runs leaves what observers enqueue for a later pass,
    // and the entries being delivered no longer absorb duplicates.
    now.swap(list);
  }
  for (const Pending& p : now) NotificationCenter::default_center().post(p.name, p.object);
  return static_cast<int>(now.size());
}

int RunLoop::run_once(int max_wait_ms) {
  passes_.fetch_add(1);
  epoll_event events[16];
  int n;
  do {
    // The timeout is worked out anew on each try. Only an unlimited wait is retried after a
    // signal; a bounded one goes on with n = -1, which skips the watches but still runs the rest
    // of the pass.
    n = epoll_wait(epfd_, events, 16, wait_timeout(max_wait_ms));
  } while (n < 0 && errno == EINTR && max_wait_ms < 0);
  int ran = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t token = events[i].data.u64;
    if (token == kWakeToken) {
      uint64_t count;
      // Reading resets the counter; left non-zero, it would make every later wait return at once.
      // A wake-up is not counted in ran, so it does not hold back idle notifications.
      [[maybe_unused]] ssize_t r = read(wakefd_, &count, sizeof count);
      continue;
    }
    std::shared_ptr<std::function<void(uint32_t)>> fn;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(token);
      if (it == watches_.end()) continue;  // unwatched by an earlier callback
      fn = it->second.fn;
    }
    (*fn)(events[i].events);
    ++ran;
  }
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(mu_);
    // Closures posted while these run land in the emptied vector and wait for the next pass.
    posted.swap(posted_);
  }
  for (auto& fn : posted) fn();
  ran += static_cast<int>(posted.size());
  ran += run_timers();
  ran += post_notifications(asap_);
  if (ran == 0) ran += post_notifications(idle_);
  return ran;
}

// The exchange consumes the stop request: a stop() made before run() ends it without a pass, and
// the loop can be run again afterwards.
void RunLoop::run() {
  while (!stop_.exchange(false)) run_once(-1);
}

void RunLoop::stop() {
  std::lock_guard lock(mu_);
  stop_.store(true);
  signal_locked();
}

}  // namespace plat
