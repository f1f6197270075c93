// Full presents of a 640x960 screen through the SDL2 backend (every view
// redrawn, the screen composed, uploaded to the streaming texture and
// presented) against a bare SDL upload and present of the same pixels in a
// window of its own; and the CPU time of an idle window over 5 s.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/run_loop.h"
#include "platform/sdl_backend.h"
#include "platform/view.h"
#include "runtime/common/clock.h"

namespace {

class Filled : public plat::View {
 public:
  Filled(plat::Rect r, uint32_t argb) : plat::View(r), argb_(argb) { set_opaque((argb >> 24) == 255); }
  void draw(plat::DrawContext& ctx, const plat::Rect&) override { ctx.fill(ctx.clip(), argb_); }

 private:
  uint32_t argb_;
};

// A window of 20 cells, every fourth one translucent, and the backend.
struct Scene {
  plat::Window* window = nullptr;
  std::vector<plat::View*> cells;
  std::unique_ptr<plat::SdlBackend> backend;

  Scene() {
    plat::RunLoop::set_main(&plat::RunLoop::current());
    plat::Device::shared().configure(plat::Config::defaults());
    window = new plat::Window({0, 0, 320, 480});
    window->set_background_color(0xFF202020);
    window->make_key_and_visible();
    for (int i = 0; i < 20; ++i) {
      const uint32_t alpha = i % 4 == 3 ? 0x80000000u : 0xFF000000u;
      auto* v = new Filled({float(i % 4) * 80, float(i / 4) * 96, 80, 96}, alpha | (0x101010u * uint32_t(i + 1)));
      window->add_subview(v);
      v->release();
      cells.push_back(v);
    }
    std::string error;
    backend = plat::SdlBackend::open(plat::RunLoop::current(), &error);
    if (!backend) std::fprintf(stderr, "no SDL window: %s\n", error.c_str());
  }
  ~Scene() {
    backend.reset();
    window->release();
    plat::RunLoop::set_main(nullptr);
  }
};

// The whole screen composed, uploaded and presented each time; with
// `redraw` every view also draws itself anew first.
// One window and one SDL start for the whole program: SDL is not made to
// start and stop for every run of a benchmark.
Scene& scene_once() {
  static Scene* scene = new Scene();
  return *scene;
}

void present(benchmark::State& state, bool redraw) {
  Scene& scene = scene_once();
  if (!scene.backend) return state.SkipWithError("no SDL window");
  for (auto _ : state) {
    if (redraw)
      for (plat::View* v : scene.cells) v->set_needs_display();
    scene.backend->present_all();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Present(benchmark::State& state) { present(state, false); }
void BM_PresentRedrawn(benchmark::State& state) { present(state, true); }

void BM_BareSdl(benchmark::State& state) {
  Scene& scene = scene_once();
  if (!scene.backend) return state.SkipWithError("no SDL window");
  scene.backend->present_all();
  const plat::Framebuffer pixels = *scene.backend->composed(0);
  static SDL_Window* w = SDL_CreateWindow("bare", 0, 0, pixels.width, pixels.height, SDL_WINDOW_SHOWN);
  static SDL_Renderer* r = w ? SDL_CreateRenderer(w, -1, 0) : nullptr;
  static SDL_Texture* t = r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                                pixels.width, pixels.height)
                            : nullptr;
  if (!t) return state.SkipWithError(SDL_GetError());
  for (auto _ : state) {
    SDL_UpdateTexture(t, nullptr, pixels.pixels.data(), pixels.width * 4);
    SDL_RenderClear(r);
    SDL_RenderCopy(r, t, nullptr, nullptr);
    SDL_RenderPresent(r);
  }
  state.SetItemsProcessed(state.iterations());
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The main loop as the driver runs it, on a window that shows a still
// screen, for 5 s of wall time.
void BM_IdleWindow(benchmark::State& state) {
  Scene& scene = scene_once();
  if (!scene.backend) return state.SkipWithError("no SDL window");
  plat::RunLoop& loop = plat::RunLoop::current();
  for (auto _ : state) {
    scene.backend->after_pass();
    const double cpu = cpu_seconds();
    const uint64_t start = kx_clock_ms();
    uint64_t passes = 0;
    for (uint64_t now = start; now - start < 5000; now = kx_clock_ms()) {
      loop.run_once(int(5000 - (now - start)));
      scene.backend->after_pass();
      ++passes;
    }
    state.counters["cpu_percent_of_a_core"] = (cpu_seconds() - cpu) / 5.0 * 100;
    state.counters["passes"] = double(passes);
  }
}

}  // namespace

BENCHMARK(BM_Present)->Name("present_640x960/ours")->UseRealTime();
BENCHMARK(BM_BareSdl)->Name("present_640x960/peer-bare_sdl")->UseRealTime();
BENCHMARK(BM_PresentRedrawn)->Name("present_redrawn_640x960/ours")->UseRealTime();
BENCHMARK(BM_BareSdl)->Name("present_redrawn_640x960/peer-bare_sdl")->UseRealTime();
BENCHMARK(BM_IdleWindow)->Name("idle_window_5s")->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);
