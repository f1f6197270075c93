// Times the player's opening in the real application, headless, on the real
// clock, against the catalogue stand-in: the detail page of title <movie>,
// a tap on its play tile, and the first video frame the core hands to the
// video window, split at the core's load command; the episode-detail round
// trip within it; and `ffmpeg -i <the same URL> -frames:v 1 -f null -` after
// each open. Then leaves the player (the scheduler's close) and opens again,
// <cycles> times, and compares the resident memory after the last cycle with
// that after the first. Runs under testing/servers/service_set.py.
// Usage (in the directory holding service_set.py's run/):
// player_open_bench <movie> <cycles>; prints one "open ..." line per
// cycle and a "rss ..." line; exit status 1 when an open fails.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/core/app.h"
#include "app/core/app_main.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_module.h"
#include "app/core/app_work.h"
#include "app/data/movie_data.h"
#include "app/pages/page_movie_detail.h"
#include "app/player/player.h"
#include "platform/application.h"
#include "platform/input.h"
#include "platform/notification.h"
#include "platform/run_loop.h"
#include "player/yvp/yvp_core.h"
#include "toolkit/event/event_queue.h"
#include "toolkit/ios_interface/vellmar_delegate.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int g_movie = 1101;
int g_cycles = 20;
int g_status = 0;

app_module_scheduler* scheduler() {
  app_module_scheduler* s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}
uint32_t current_module() {
  uint32_t id = 0;
  app_module_scheduler_get_current_module(scheduler(), &id);
  return id;
}

// ---- the marks of one open ----

Clock::time_point g_tap, g_request, g_answer, g_load;
std::atomic<int64_t> g_frame_ns{0};  // steady clock, set by the watcher
std::atomic<yvp_player*> g_core{nullptr};
std::atomic<bool> g_stop{false};
player_outside_calls g_real{};
player_outside_calls g_timed{};
int (*g_callback)(movie_data_callback_param*) = nullptr;

int timed_answer(movie_data_callback_param* p) {
  g_answer = Clock::now();
  const int rc = g_callback(p);
  // The load command goes out from within the answer.
  if (g_player_flag_yvp_load_yet && gp_player && gp_player->playwnd) {
    g_load = Clock::now();
    g_core.store(gp_player->playwnd->core);
  }
  return rc;
}
int timed_episode_detail(uint32_t iid, void* user, uint32_t movie_id, int32_t episode,
                         int (*callback)(movie_data_callback_param*)) {
  g_request = Clock::now();
  g_callback = callback;
  return g_real.get_episode_detail(iid, user, movie_id, episode, timed_answer);
}

// The first picture handed to the video window, seen within 100 us.
void watch() {
  while (!g_stop.load()) {
    yvp_player* core = g_core.load();
    if (core && g_frame_ns.load() == 0 && core->rendered.load())
      g_frame_ns.store(Clock::now().time_since_epoch().count());
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Nothing queued and no outstanding work, over several passes: the page is at
// rest (its tabs laid out, its opening slide over), as a user would tap it.
int g_quiet_passes = 0;
bool at_rest() {
  VellmarDelegate* d = VellmarDelegate::shared();
  EVENT_QUEUE* q = d ? d->eventQueue() : nullptr;
  const bool quiet = (!q || get_queue_state(q) == 0) && app_work_outstanding() == 0;
  g_quiet_passes = quiet ? g_quiet_passes + 1 : 0;
  return g_quiet_passes >= 5;
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string play_url() {
  std::ifstream f("run/catalogue/facts.json");
  std::stringstream all;
  all << f.rdbuf();
  const std::string s = all.str();
  const size_t at = s.find("\"base\": \"");
  if (at == std::string::npos) return "";
  const size_t end = s.find('"', at + 9);
  return s.substr(at + 9, end - at - 9) + "/media/long.mp4";
}

double ffmpeg_ms(const std::string& url) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -i '" + url + "' -frames:v 1 -f null - </dev/null";
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double took = ms(Clock::now() - start);
  return rc == 0 ? took : -1;
}

// ---- the steps, each run when the loop is idle ----

constexpr const char* kStep = "PlayerOpenBenchStep";
int g_tick = 0;
std::function<bool()> g_wait;  // the step waits until this holds
std::function<void()> g_then;
Clock::time_point g_deadline;
int g_cycle = 0;
long g_rss_first = 0;
std::thread g_watcher;
std::string g_url;

void post_step() {
  if (plat::RunLoop* loop = plat::RunLoop::main()) loop->enqueue_notification(kStep, &g_tick, plat::PostingStyle::WhenIdle);
}
void finish() {
  g_stop.store(true);
  if (plat::Application* app = plat::Application::shared()) app->quit();
}
void wait_for(std::function<bool()> cond, std::function<void()> then, int seconds = 30) {
  g_wait = std::move(cond);
  g_then = std::move(then);
  g_quiet_passes = 0;
  g_deadline = Clock::now() + std::chrono::seconds(seconds);
}

void open_cycle();

void leave() {
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 1);
  wait_for([] { return current_module() == APP_MODULE_MAIN && g_player_flag_yvp_closed_finish == 1 && at_rest(); }, [] {
    const long rss = rss_kb();
    std::printf("left %d rss_kb %ld\n", g_cycle, rss);
    if (g_cycle == 1) g_rss_first = rss;
    if (g_cycle < g_cycles) {
      open_cycle();
      return;
    }
    // A moment for freed memory to settle before the last reading.
    const auto idle = Clock::now() + std::chrono::milliseconds(300);
    wait_for([idle] { return Clock::now() > idle; }, [] {
      const long last = rss_kb();
      std::printf("rss first %ld kB last %ld kB after %d cycles growth %.2f%%\n", g_rss_first, last, g_cycles,
                  100.0 * (last - g_rss_first) / std::max(1L, g_rss_first));
      finish();
    });
  });
}

void open_cycle() {
  ++g_cycle;
  g_core.store(nullptr);
  g_frame_ns.store(0);
  g_load = g_request = g_answer = Clock::time_point{};
  // The detail page's play tile of a single title.
  g_tap = Clock::now();
  plat::InputHarness().tap({270, 255});
  wait_for([] { return g_frame_ns.load() != 0; }, [] {
    const Clock::time_point frame{Clock::duration{g_frame_ns.load()}};
    const double peer = ffmpeg_ms(g_url);
    std::printf("open %d tap_to_load %.1f episode_detail %.1f load_to_frame %.1f ffmpeg %.1f tap_to_request %.1f\n",
                g_cycle, ms(g_load - g_tap), ms(g_answer - g_request), ms(frame - g_load), peer, ms(g_request - g_tap));
    g_core.store(nullptr);
    leave();
  });
}

void step() {
  if (g_wait) {
    if (!g_wait()) {
      if (Clock::now() > g_deadline) {
        std::printf("timed out in cycle %d (module %u)\n", g_cycle, current_module());
        g_status = 1;
        finish();
        return;
      }
      usleep(200);
      post_step();
      return;
    }
    g_wait = nullptr;
    const auto then = std::move(g_then);
    g_then = nullptr;
    then();
  }
  if (g_wait) post_step();
}

class Bench : public iMireloHDAppDelegate {
 public:
  bool did_finish_launching() override {
    if (!iMireloHDAppDelegate::did_finish_launching() || !app_get_record()) return false;
    plat::NotificationCenter::default_center().add_observer(&g_tick, kStep, &g_tick,
                                                            [](const plat::Notification&) { step(); });
    g_real = player_outside();
    g_timed = g_real;
    g_timed.get_episode_detail = timed_episode_detail;
    player_set_outside_calls_for_test(&g_timed);
    g_watcher = std::thread(watch);
    // The main frame, then the title's detail page with its movie record.
    wait_for([] { return current_module() == APP_MODULE_MAIN; }, [] {
      movie_detail_open_param p;
      p.movie_id = static_cast<uint32_t>(g_movie);
      p.source = 2;
      app_main_change_state(scheduler()->main, APP_MAIN_DETAIL, &p);
      wait_for([] {
        app_main* m = scheduler()->main;
        return m && m->object_state == APP_MAIN_DETAIL && m->object &&
               page_movie_detail_get_movie_info(static_cast<page_movie_detail*>(m->object)) && at_rest();
      }, open_cycle);
    });
    post_step();
    return true;
  }
  void will_destroy() override {
    plat::NotificationCenter::default_center().remove_observers(&g_tick);
    player_set_outside_calls_for_test(nullptr);
    iMireloHDAppDelegate::will_destroy();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_movie = std::atoi(argv[1]);
  if (argc > 2) g_cycles = std::max(1, std::atoi(argv[2]));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("KX_BACKEND", "headless", 1);
  setenv("ALSOFT_DRIVERS", "null", 0);
  setenv("KX_NETWORK", "wifi", 1);
  setenv("KX_SCREEN", "320x480@1", 1);
  g_url = play_url();
  if (g_url.empty()) {
    std::fprintf(stderr, "player_open_bench: no run/catalogue/facts.json\n");
    return 2;
  }
  app_set_start_pause_ms(0);
  const int rc = plat::Application::run([] { return std::make_unique<Bench>(); });
  g_stop.store(true);
  if (g_watcher.joinable()) g_watcher.join();
  return rc ? rc : g_status;
}
