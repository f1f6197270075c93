// Headless player demo: plays a local clip through the player core on the
// headless toolkit (Mesa's software GLES2) with OpenAL Soft's wave writer,
// prints the player's events, writes a PNG of the video window at a given
// second and the WAV of everything played.
//
//   yvp_play --file clip.mp4 [--png out.png] --wav out.wav [--at 1] [--close-after 3]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/compositor.h"
#include "platform/gl.h"
#include "platform/view.h"
#include "player/yvp/yvp_core.h"
#include "player/yvp/yvp_playwnd.h"
#include "runtime/common/mempool.h"
#include "toolkit/audio/audio_service.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace {

// A stand-in application delegate: posted events wait in a queue that the
// main thread pumps.
struct Delegate {
  plat::View* root = nullptr;
  // Guards queue alone: post and pump both take it, so events may be posted from a thread other
  // than the one pumping. The root pointer is set in main before the delegate calls are installed.
  std::mutex lock;
  std::deque<EVENT*> queue;
};
Delegate g_delegate;

int post(void* delegate, EVENT* e, int) {
  auto* d = static_cast<Delegate*>(delegate);
  std::lock_guard<std::mutex> g(d->lock);
  d->queue.push_back(e);
  return 0;
}
int button_mode(void*) { return 1; }
void* root_view(void* delegate) { return static_cast<Delegate*>(delegate)->root; }

void pump() {
  for (;;) {
    EVENT* e = nullptr;
    {
      // The lock is held just long enough to take one event off. Translating and dispatching run
      // without it, because a handler that posts again would otherwise deadlock on this
      // non-recursive mutex; its new event is picked up by a later turn of the same loop.
      std::lock_guard<std::mutex> g(g_delegate.lock);
      if (g_delegate.queue.empty()) return;
      e = g_delegate.queue.front();
      g_delegate.queue.pop_front();
    }
    // With no module there is nobody to dispatch to, but the event is still finished or destroyed
    // below, so the queue drains either way.
    if (_module) {
      translate_event(get_module_event_translator(), e);
      dispatch_event(get_module_event_dispatcher(), e);
    }
    // An event marked for manual destruction is flagged as finished rather than freed here; the
    // rest end their life in this loop.
    if (get_event_manual_destroy(e))
      set_event_finish(e);
    else
      destroy_event(e);
  }
}

// From the load command to the first picture handed to the video window.
std::chrono::steady_clock::time_point g_load_time;
// Microseconds from load to first picture; -1 means none has been rendered yet, and is what gets
// printed if none ever is.
std::atomic<int64_t> g_first_render_us{-1};

// Stands in for the player's own render handler and calls it first, so the rendered flag is read
// after the handler has had its chance to draw.
void timed_video_render(void* player) {
  yvp_video_render_handler(player);
  if (g_first_render_us.load() < 0 && static_cast<yvp_player*>(player)->rendered.load()) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_load_time);
    // The exchange succeeds only while the value is still -1, so a later or concurrent call cannot
    // overwrite the first measurement.
    int64_t unset = -1;
    g_first_render_us.compare_exchange_strong(unset, us.count());
  }
}

struct Run {
  bool closed = false;
  bool ended = false;
  int errors = 0;
};

const char* state_name(int s) {
  static const char* names[] = {"opening", "buffering", "prepared", "playing", "paused", "error", "finished"};
  return s >= 0 && s <= 6 ? names[s] : "?";
}

// Only records what happened; the main loop reads the flags and does the closing, so the player is
// not closed from inside its own callback.
void on_event(int event, yvp_player* p, void* user) {
  auto* run = static_cast<Run*>(user);
  if (event == YVP_EVENT_STATE_CHANGED) {
    std::printf("event 0 state %d (%s)\n", yvp_get_state(p), state_name(yvp_get_state(p)));
  } else {
    std::printf("event %d%s\n", event,
                event == 2 ? " (end of media)" : event == 3 ? " (closed)" : event == 4 ? " (media closed)" : "");
  }
  if (event == YVP_EVENT_CLOSED) run->closed = true;
  if (event == YVP_EVENT_END_OF_MEDIA) run->ended = true;
  std::fflush(stdout);
}

void on_error(yvp_player*, int error, void* user) {
  ++static_cast<Run*>(user)->errors;
  std::printf("error %d\n", error);
  std::fflush(stdout);
}

// Composes the window's view tree at scale 1 over opaque black, so a 320 x 240 view gives a 320 x
// 240 picture.
bool snapshot(WINDOW* window, const std::string& path) {
  auto* view = static_cast<plat::View*>(window->widget.view);
  const plat::Rect f = view->frame();
  plat::Framebuffer fb;
  fb.reset(static_cast<int>(f.width), static_cast<int>(f.height), 0xFF000000u);
  plat::compose_tree(view, 1, fb);
  return plat::write_png(fb, path);
}

bool presented(WINDOW* window) {
  const plat::GlLayer* layer = static_cast<plat::View*>(window->widget.view)->gl_layer();
  return layer && layer->presents() > 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: yvp_play --file CLIP [--png OUT.png] --wav OUT.wav [--at SECONDS] [--close-after SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, png, wav;
  int at = 1, close_after = 3, width = 320, height = 240;
  // Options are read as key and value pairs, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--file") file = v;
    else if (k == "--png") png = v;
    else if (k == "--wav") wav = v;
    else if (k == "--at") at = std::atoi(v.c_str());
    else if (k == "--close-after") close_after = std::atoi(v.c_str());
    else if (k == "--width") width = std::atoi(v.c_str());
    else if (k == "--height") height = std::atoi(v.c_str());
    else return usage();
  }
  // Without --png (sound only) no picture is asked for.
  if (file.empty() || wav.empty()) return usage();
  namespace fs = std::filesystem;
  std::error_code ec;
  // Made absolute because the path is written into the OpenAL Soft configuration, where it should
  // not depend on the working directory.
  wav = fs::absolute(wav, ec).string();
  if (!png.empty()) png = fs::absolute(png, ec).string();

  // Our own documents directory (the player opens local files only below
  // its temporary directory) and OpenAL Soft writing a wave file.
  char docs[] = "/tmp/yvp_play.XXXXXX";
  // mkdtemp replaces the X characters in place, so docs has to be a writable array and not a
  // pointer to a literal.
  if (!mkdtemp(docs)) return 1;
  setenv("KX_DOCUMENTS_DIR", docs, 1);
  const std::string conf = std::string(docs) + "/alsoft.conf";
  {
    // The inner block closes the stream, which flushes the configuration to disk before OpenAL
    // Soft can read it.
    std::ofstream c(conf);
    c << "[general]\ndrivers = wave\nchannels = stereo\nfrequency = 44100\nsample-type = int16\n"
         "output-limiter = false\n[wave]\nfile = "
      << wav << "\n";
  }
  setenv("ALSOFT_CONF", conf.c_str(), 1);

  if (ev_os_init("log.conf") != 0) return 1;
  eui_thread_init();
  eui_mtree_alloctor_init();
  init_top_level_win_queue();
  g_delegate.root = new plat::View(plat::Rect{0, 0, float(width), float(height)});
  // Static, so the table stays valid for as long as the toolkit may hold the pointer; the calls
  // are cleared again during teardown.
  static const EUI_DELEGATE_CALLS calls{post, button_mode, root_view, nullptr, nullptr, nullptr, nullptr};
  eui_set_delegate_calls(&calls);
  EUI_INSTANCE* instance = init_eui(&g_delegate, 1);
  if (!instance) return 1;
  set_eui_display_scale(instance, 1, 1);
  init_resource_path();
  init_audio_service();
  yvp_init();

  // Just the file name is kept: clips/a.mp4 becomes a.mp4 in the temporary directory. The two
  // parts are joined without a separator, so get_temporary_path has to end in one.
  const std::string media = std::string(get_temporary_path()) + fs::path(file).filename().string();
  fs::copy_file(file, media, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", file.c_str(), ec.message().c_str());
    return 1;
  }

  Run run;
  const KX_RECT rect{0, 0, width, height};
  yvp_player* player = yvp_create_player(&rect);
  if (!player) return 1;
  yvp_set_event_notify_callback(player, on_event, &run);
  yvp_set_error_notify_callback(player, on_error, &run);
  yvp_load_record record{};
  std::snprintf(record.url, sizeof record.url, "%s", media.c_str());
  // Installed before the load command is sent, so the first picture cannot slip past the timing.
  ura_set_render_callback_function(URA_RENDER_VIDEO, timed_video_render, player);
  const auto start = std::chrono::steady_clock::now();
  g_load_time = start;
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  if (yvp_send_cmd(player, YVP_CMD_LOAD, reinterpret_cast<intptr_t>(&record)) != 0) std::printf("load refused\n");

  bool played = false, shot = false, closing = false;
  std::chrono::steady_clock::time_point play_start;
  // Normally the closed event ends the loop. The overall limit, 33 seconds with the default
  // close_after of 3, covers a clip that never gets prepared or a close that never completes.
  while (!run.closed && elapsed() < std::chrono::seconds(close_after + 30)) {
    pump();
    // The closed event may arrive during pump; after it the loop makes no further calls on the
    // player.
    if (run.closed) break;
    const int state = yvp_get_state(player);
    if (!played && state == YVP_STATE_PREPARED) {
      played = true;
      play_start = std::chrono::steady_clock::now();
      yvp_send_cmd(player, YVP_CMD_PLAY, 0);
    }
    if (played && !shot && !closing && !png.empty()) {
      yvp_video_info info{};
      yvp_get_video_info(player, &info);
      // The rendered flag is raised before the frame reaches the screen.
      if (static_cast<int>(info.position) >= at && player->rendered.load() && presented(yvp_get_video_window(player))) {
        // If writing fails, shot stays false and a later pass tries again until closing starts.
        shot = snapshot(yvp_get_video_window(player), png);
        std::printf("png %s at %u s: %s\n", png.c_str(), info.position, shot ? "written" : "FAILED");
      }
    }
    // Counted in real time from the play command, not by clip position. play_start has no meaning
    // before played is set, so that is tested first.
    const bool timed_out = played && std::chrono::steady_clock::now() - play_start > std::chrono::seconds(close_after);
    // closing makes this happen once; the loop then keeps pumping until the closed event comes in.
    if (!closing && (timed_out || run.ended || state == YVP_STATE_ERROR)) {
      closing = true;
      std::printf("close %d\n", yvp_close_player(player));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Handles events still queued after the loop while the toolkit instance exists to dispatch them.
  // The teardown below then runs in the reverse order of the start-up.
  pump();
  uninit_audio_service();  // the wave writer finishes its file
  uninit_resource_path();
  uninit_eui(instance);
  eui_set_delegate_calls(nullptr);
  // Released after the delegate calls are cleared, since root_view hands out this pointer.
  g_delegate.root->release();
  uninit_top_level_win_queue();
  eui_mtree_alloctor_uninit();
  eui_thread_uninit();
  ev_os_uninit();
  // Takes the clip's copy and the configuration with it, so it waits until audio and toolkit are
  // shut down.
  fs::remove_all(docs, ec);
  std::printf("first_render_us %lld\n", static_cast<long long>(g_first_render_us.load()));
  std::printf("wav %s\n", wav.c_str());
  // Success needs the closed event and, if a picture was asked for, a written one. Player errors
  // are printed but do not by themselves change the status.
  return run.closed && (shot || png.empty()) ? 0 : 1;
}
