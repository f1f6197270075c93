// First-time glyphs: 2,000 ideographs from U+4E00 and printable ASCII at
// 16 px in the Chinese system face (ASCII through its substitute), each made,
// rendered and cached by the engine from a cold start, against a plain
// FT_Load_Char-with-rendering loop over the same characters and files.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstdio>
#include <string>
#include <vector>

#include "platform/device.h"
#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_graphic.h"

namespace {

// 2000 ideographs and the 94 characters from 0x21 to 0x7E, 2094 in all. The space is left out,
// having nothing to render.
std::vector<char16_t> characters() {
  std::vector<char16_t> out;
  for (char16_t c = 0x4E00; c < 0x4E00 + 2000; ++c) out.push_back(c);
  for (char16_t c = 0x21; c < 0x7F; ++c) out.push_back(c);
  return out;
}

// Only the plain loop opens these paths itself; the engine side asks for its face by name.
struct Setup {
  std::string cjk, latin;
  Setup() {
    ev_os_init("log.conf");
    const std::string dir = plat::Device::shared().font_dir();
    cjk = dir + "/STHeiti-Light.ttc";
    latin = dir + "/_H_Helvetica.ttf";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Module, service and font are created and destroyed inside the timed loop, so every iteration
// begins with no cached glyphs and pays for opening the fonts too.
void first_glyphs(benchmark::State& state) {
  setup();
  const std::vector<char16_t> chars = characters();
  for (auto _ : state) {
    EUI_MODULE* module = create_eui_module();
    // Made current before the set-up calls, some of which, such as set_module_freetype_service,
    // are not handed the module.
    _module = module;
    init_eui_module(module, nullptr, nullptr, nullptr, nullptr);
    FREETYPE_SERVICE* service = create_freetype_service();
    set_module_freetype_service(service);
    if (init_freetype_service(service) != 0) {
      state.SkipWithError("no font directory: run scripts/setup");
      break;
    }
    KX_LOGFONT lf{};
    lf.height = 16;
    lf.weight = 400;
    lf.use_glyph_cache = 1;
    std::u16string face = u"STHeiti-Light";
    // copy() writes no terminator; the zeroed struct supplies it.
    face.copy(lf.face_name, face.size());
    ZP_FONT* font = ZP_CreateFont(&lf);
    FreeTypeFont* ft = Font_GetFreeTypeFont(font);
    PrepareFreeTypeFace(ft, 0);
    int made = 0;
    for (char16_t c : chars) {
      // Picks the substitute font for characters such as ASCII; null means the requested face
      // serves the character itself.
      FreeTypeFont* use = GetFTDataWithCharFontSetting(ft, c);
      if (!use) use = ft;
      FT_UInt index = 0;
      FT_Glyph glyph = nullptr;
      if (!GenerateCharGlyph(use, c, &index, &glyph)) continue;
      // The last argument frees the outline glyph, and the variable then points to the bitmap that
      // replaces it.
      FT_Glyph_To_Bitmap(&glyph, FT_Render_Mode(use->render_mode), nullptr, 1);
      // The advance is 16.16 fixed point, and adding a half rounds it to the nearest pixel: 10.5
      // is 0xA8000, plus 0x8000 is 0xB0000, giving 11.
      const int advance = int((glyph->advance.x + 0x8000) >> 16);
      // The cache takes over the glyph when it accepts it, so it is freed here only when refused.
      if (!AddCharToCache(use->glyph_cache, c, int(index), glyph, advance, use->line_height)) FT_Done_Glyph(glyph);
      ++made;
    }
    benchmark::DoNotOptimize(made);
    // Torn down in reverse order of creation: font, then service, then module.
    ZP_ReleaseFont(font);
    uninit_freetype_service();
    destroy_freetype_service(service);
    destroy_eui_module(module);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chars.size()));
}

void plain_freetype(benchmark::State& state) {
  Setup& s = setup();
  const std::vector<char16_t> chars = characters();
  const FT_Int32 flags = FT_LOAD_CROP_BITMAP | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH | FT_LOAD_TARGET_LIGHT |
                         FT_LOAD_FORCE_AUTOHINT | FT_LOAD_RENDER;
  // Library and faces are opened anew in each iteration, to match the engine's cold start.
  for (auto _ : state) {
    FT_Library lib = nullptr;
    FT_Face cjk = nullptr, latin = nullptr;
    FT_Init_FreeType(&lib);
    if (FT_New_Face(lib, s.cjk.c_str(), 1, &cjk) != 0 || FT_New_Face(lib, s.latin.c_str(), 0, &latin) != 0) {
      state.SkipWithError("no font directory: run scripts/setup");
      // Also releases a face that was already opened when the second one failed.
      FT_Done_FreeType(lib);
      break;
    }
    FT_Set_Pixel_Sizes(cjk, 0, 16);
    FT_Set_Pixel_Sizes(latin, 0, 16);
    int made = 0;
    // Adds one for each character that loads. FT_LOAD_RENDER in the flags makes this single call
    // rasterise as well.
    for (char16_t c : chars) made += FT_Load_Char(c < 128 ? latin : cjk, c, flags) == 0;
    benchmark::DoNotOptimize(made);
    FT_Done_Face(cjk);
    FT_Done_Face(latin);
    FT_Done_FreeType(lib);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chars.size()));
}

}  // namespace

BENCHMARK(first_glyphs)->Name("first_glyphs_16px/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(plain_freetype)->Name("first_glyphs_16px/peer-freetype")->Unit(benchmark::kMillisecond);
