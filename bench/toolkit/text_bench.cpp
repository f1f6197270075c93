// A catalogue screen's text: 40 titles of Chinese and Latin at 14 to 20 units,
// display scale 2, drawn once per frame through the canvas on a warm glyph
// cache, against a plain FreeType loop over the same strings (FT_Load_Char
// with rendering, the same grey blend, nothing cached) into the same frame.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/font/zp_graphic.h"

namespace {

// Widths and line heights are in logical units. At scale 2 the frame is 360 * 2 = 720 by 40 * 24 *
// 2 = 1920 pixels.
constexpr int kLines = 40, kScale = 2, kWidth = 360, kLineUnits = 24;

// The same text in two encodings: UTF-8 for the toolkit, code points for FT_Load_Char. They must
// stay equal, or the two benchmarks would draw different strings.
struct Title {
  std::string utf8;
  std::u32string chars;
  int height;  // logical
};

std::vector<Title> titles() {
  const char* cjk[] = {"\xE7\x94\xB5\xE5\xBD\xB1", "\xE7\xAC\xAC", "\xE9\x9B\x86", "\xE9\xAB\x98\xE6\xB8\x85",
                       "\xE7\xBA\xAA\xE5\xBD\x95\xE7\x89\x87"};
  const char32_t* cjk32[] = {U"\u7535\u5F71", U"\u7B2C", U"\u96C6", U"\u9AD8\u6E05", U"\u7EAA\u5F55\u7247"};
  std::vector<Title> out;
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i + 1);
    Title t;
    t.utf8 = std::string(cjk[i % 5]) + " Movie Title " + n + " " + cjk[1] + n + cjk[2] + " " + cjk[(i + 3) % 5];
    t.chars = std::u32string(cjk32[i % 5]) + U" Movie Title " + std::u32string(n.begin(), n.end()) + U" " +
              cjk32[1] + std::u32string(n.begin(), n.end()) + cjk32[2] + U" " + cjk32[(i + 3) % 5];
    t.height = 14 + i % 7;
    out.push_back(t);
  }
  return out;
}

struct Screen {
  EUI_MODULE* module = nullptr;
  FREETYPE_SERVICE* service = nullptr;
  CANVAS* canvas = nullptr;
  std::vector<TEXTENV*> envs;
  std::vector<Title> lines = titles();
  // Stays false when the constructor gives up early, in which case canvas is null. Both benchmarks
  // test it before touching the canvas.
  bool ok = false;
  std::string font_dir;

  Screen() {
    ev_os_init("log.conf");
    font_dir = plat::Device::shared().font_dir();
    module = create_eui_module();
    _module = module;
    init_eui_module(module, nullptr, nullptr, nullptr, nullptr);
    set_module_display_scale(kScale, kScale);
    service = create_freetype_service();
    set_module_freetype_service(service);
    if (init_freetype_service(service) != 0) return;
    // The canvas is sized in pixels, while the rectangles in draw_frame are in units.
    const KX_SIZE size{kWidth * kScale, kLines * kLineUnits * kScale};
    canvas = create_custom_canvas(&size, 32, 3);
    for (const Title& t : lines) {
      KX_LOGFONT lf{};
      // The font height is given in pixels, so a title of 14 units asks for 28, the same size the
      // peer sets.
      lf.height = t.height * kScale;
      lf.weight = 400;
      lf.use_glyph_cache = 1;
      const std::u16string face = u"STHeiti-Light";
      face.copy(lf.face_name, face.size());
      envs.push_back(create_textenv_ex(&lf, 0xFF000000, 0, 0, 0x04));
    }
    ok = canvas != nullptr;
  }
  // Fills whole rows by pitch, any padding included, with opaque white.
  void clear() { std::memset(canvas->bitmap->buffer, 255, size_t(canvas->bitmap->pitch) * canvas->bitmap->height); }
};

Screen& screen() {
  static Screen s;
  return s;
}

void draw_frame(Screen& s) {
  for (int i = 0; i < kLines; ++i) {
    const KX_RECT r{0, i * kLineUnits, kWidth, (i + 1) * kLineUnits};
    draw_single_line_text(s.canvas, s.envs[size_t(i)], s.lines[size_t(i)].utf8.data(),
                          int(s.lines[size_t(i)].utf8.size()), &r);
  }
}

void ours(benchmark::State& state) {
  Screen& s = screen();
  if (!s.ok) {
    state.SkipWithError("no font directory: run scripts/setup");
    return;
  }
  // Cleared once only; later frames draw over the same text, so the timing holds text work and no
  // clearing. The peer does the same.
  s.clear();
  draw_frame(s);  // warms the glyph caches
  for (auto _ : state) {
    draw_frame(s);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

// Blends black text by glyph coverage and clips at the bitmap's edges, so a glyph may start at
// negative coordinates or run past the right side.
void blend_grey(KX_BITMAP* b, const FT_Bitmap& g, int x0, int y0) {
  for (int r = 0; r < int(g.rows); ++r) {
    const int y = y0 + r;
    if (y < 0 || y >= b->height) continue;
    for (int c = 0; c < int(g.width); ++c) {
      const int x = x0 + c;
      // Scales coverage by an opacity of 255: 255 becomes 254, 128 becomes 127, and 1 becomes 0
      // and is skipped.
      const uint32_t s = (255u * g.buffer[r * g.pitch + c]) >> 8;
      if (!s || x < 0 || x >= b->width) continue;
      uint8_t* p = b->buffer + int64_t(y) * b->pitch + x * 4;
      // The source colour is black and adds nothing, so the channels only fade: white at s = 127
      // becomes (255 * 128) >> 8 = 127.
      for (int i = 0; i < 3; ++i) p[i] = uint8_t((p[i] * (255 - s)) >> 8);
      // Alpha also gains the source's share: 255 at s = 127 gives (255 * 128 + 127 * 255) >> 8 =
      // 254.
      p[3] = uint8_t((p[3] * (255 - s) + s * 255) >> 8);
    }
  }
}

void peer_freetype(benchmark::State& state) {
  Screen& s = screen();
  FT_Library lib = nullptr;
  FT_Face cjk = nullptr, latin = nullptr;
  FT_Init_FreeType(&lib);
  // s.ok is tested first, so no face is opened when the font service did not start. If the second
  // face fails, closing the library releases the first.
  if (!s.ok || FT_New_Face(lib, (s.font_dir + "/STHeiti-Light.ttc").c_str(), 1, &cjk) != 0 ||
      FT_New_Face(lib, (s.font_dir + "/_H_Helvetica.ttf").c_str(), 0, &latin) != 0) {
    state.SkipWithError("no font directory: run scripts/setup");
    FT_Done_FreeType(lib);
    return;
  }
  const FT_Int32 flags = FT_LOAD_CROP_BITMAP | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH | FT_LOAD_TARGET_LIGHT |
                         FT_LOAD_FORCE_AUTOHINT | FT_LOAD_RENDER;
  KX_BITMAP* b = s.canvas->bitmap;
  s.clear();
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) {
      const Title& t = s.lines[size_t(i)];
      const FT_UInt px = FT_UInt(t.height * kScale);
      FT_Set_Pixel_Sizes(cjk, 0, px);
      FT_Set_Pixel_Sizes(latin, 0, px);
      const int top = i * kLineUnits * kScale;
      // Read after the size is set, because the metrics follow it. Both faces use the Chinese
      // face's ascender, so mixed text sits on one baseline. Metrics are in 1/64 pixel, hence the
      // shift by 6.
      const int baseline = top + int(cjk->size->metrics.ascender >> 6);
      int pen = 0;
      for (char32_t c : t.chars) {
        FT_Face face = c < 128 ? latin : cjk;
        // A character that fails to load is left out and does not move the pen.
        if (FT_Load_Char(face, c, flags) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        // bitmap_left counts rightwards from the pen and bitmap_top upwards from the baseline,
        // while bitmap rows run downwards; so one is added and the other subtracted.
        blend_grey(b, g->bitmap, pen + g->bitmap_left, baseline - g->bitmap_top);
        // Rounds the 1/64-pixel advance to whole pixels: 28.5 pixels is 1824, plus 32 is 1856,
        // shifted gives 29.
        pen += int((g->advance.x + 32) >> 6);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
  // Faces go before the library, which would otherwise release them itself and leave these
  // pointers dangling.
  FT_Done_Face(cjk);
  FT_Done_Face(latin);
  FT_Done_FreeType(lib);
}

}  // namespace

BENCHMARK(ours)->Name("catalogue_text_scale2/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(peer_freetype)->Name("catalogue_text_scale2/peer-freetype")->Unit(benchmark::kMicrosecond);
