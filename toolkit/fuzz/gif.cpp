// Arbitrary bytes as a GIF file: every frame decoded, replays included, and
// drawn into a small canvas. Passes are bounded by a frame budget, since a
// file that loops for ever is sound.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/gif.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ev_os_init("log.conf") != 0) return 1;
  g_path = "/tmp/fuzz_gif_" + std::to_string(getpid()) + ".gif";
  std::atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Screens of many megapixels are sound but slow to fill: the run keeps to
  // small ones and spends its time on the records instead.
  if (size >= 10 && int64_t(data[6] | data[7] << 8) * int64_t(data[8] | data[9] << 8) > (1 << 16)) return 0;
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const KX_RECT rect{-5, -5, 35, 25};
  GIF* gif = create_gif(g_path.c_str(), nullptr, &rect, 100, 0);
  if (!gif) return 0;
  set_gif_support_transparent(gif, size & 1);
  const KX_SIZE canvas_size{40, 30};
  CANVAS* canvas = create_custom_canvas(&canvas_size, 32, 3);
  for (int frames = 0; frames < 64; ++frames) {
    if (!gif_get_next_frame(gif)) break;
    render_gif(gif, canvas);
    if (get_gif_status(gif) == GIF_STATUS_FINISHED) break;
  }
  destroy_canvas(canvas);
  destroy_gif(gif);
  return 0;
}
