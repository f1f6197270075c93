#pragma once
// A run loop per thread on epoll and an eventfd.
//
// One pass (run_once) waits for work, then runs, in order: ready fd watches
// and closures posted from other threads, due timers, the "as soon as
// possible" notifications that were pending when that step began, and, only
// when the pass did nothing else, the "when idle" ones. A loop with nothing
// to do blocks in epoll_wait until woken; it never spins.
//
// Time is the runtime clock (kx_clock_ms). Under the manual clock a pending
// timer does not bound the wait: the code that moves the clock calls wake()
// (or run_once) to let due timers fire.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

enum class PostingStyle { WhenIdle = 1, Asap = 2 };

class RunLoop {
 public:
  using TimerId = uint64_t;
  using WatchId = uint64_t;

  // The calling thread's loop, made on first use and destroyed with the thread.
  static RunLoop& current();
  // The UI thread's loop: set by the application driver (or a test).
  static RunLoop* main();
  static void set_main(RunLoop* loop);
  // Runs fn on the main loop's thread; false when there is no main loop.
  static bool post_to_main(std::function<void()> fn);

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // A repeating timer, first due one period from now. Periods below 1 ms are
  // raised to 1 ms. A timer whose due times were missed fires once and is
  // rescheduled to its next due time after now. Cancelling a timer, also
  // from its own callback, stops it at once: a timer cancelled earlier in a
  // pass does not fire in that pass.
  TimerId add_timer(double seconds, std::function<void()> fn);
  bool cancel_timer(TimerId id);
  // Period of a live timer in milliseconds, 0 for an unknown id.
  uint64_t timer_period_ms(TimerId id) const;

  // Calls fn with the epoll event bits whenever fd is ready (level-triggered).
  WatchId watch_fd(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  bool unwatch_fd(WatchId id);

  // Queues a notification for the default centre. A notification with the
  // same name and object already pending absorbs the new one (and is
  // promoted when the new one is "as soon as possible"). Thread-safe.
  void enqueue_notification(const std::string& name, const void* object, PostingStyle style);
  size_t pending_notifications() const;

  // Runs fn on this loop's thread in its next pass. Thread-safe.
  void post(std::function<void()> fn);
  // Ends a blocking wait. Thread-safe.
  void wake();

  // One pass, waiting at most max_wait_ms for work (-1: no limit). Returns
  // how many things ran (callbacks, timers, notifications).
  int run_once(int max_wait_ms);
  // Passes until stop(). stop() is thread-safe, also when the loop's thread
  // ends (and destroys the loop) right after it.
  void run();
  void stop();
  uint64_t passes() const { return passes_.load(); }

 private:
  struct Timer {
    uint64_t period_ms;
    uint64_t due_ms;
    std::shared_ptr<std::function<void()>> fn;
  };
  struct Watch {
    int fd;
    std::shared_ptr<std::function<void(uint32_t)>> fn;
  };
  struct Pending {
    std::string name;
    const void* object;
  };

  void signal_locked();
  int wait_timeout(int max_wait_ms);
  int run_timers();
  int post_notifications(std::vector<Pending>& list);

  int epfd_ = -1;
  int wakefd_ = -1;
  mutable std::mutex mu_;
  std::map<TimerId, Timer> timers_;
  std::map<WatchId, Watch> watches_;
  std::vector<Pending> asap_;
  std::vector<Pending> idle_;
  std::vector<std::function<void()>> posted_;
  uint64_t next_id_ = 1;
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace plat
