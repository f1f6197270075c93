// Arbitrary bytes as UTF-8 text through the toolkit's text calls with the
// prepared fonts: measured on one line and wrapped, cut line by line where
// the first line breaks, drawn on one line and wrapped into a small bitmap.
// Input: flags, width, font and effect choice, then the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/font/zp_textenv.h"

namespace {

std::vector<TEXTENV*> g_envs;

TEXTENV* make_env(const char16_t* face, int height) {
  KX_LOGFONT lf{};
  lf.height = height;
  lf.weight = 400;
  lf.use_glyph_cache = 1;
  for (int i = 0; face[i] && i < 31; ++i) lf.face_name[i] = face[i];
  return create_textenv_ex(&lf, 0xFF000000, 0xFF00FF00, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ev_os_init("log.conf") != 0) return 1;
  EUI_MODULE* module = create_eui_module();
  _module = module;
  init_eui_module(module, nullptr, nullptr, nullptr, nullptr);
  FREETYPE_SERVICE* service = create_freetype_service();
  set_module_freetype_service(service);
  if (init_freetype_service(service) != 0) __builtin_trap();  // no font directory: run scripts/setup
  for (const char16_t* face : {u"Helvetica", u"STHeiti-Light"})
    for (int height : {9, 16, 27}) g_envs.push_back(make_env(face, height));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int flags = data[0];
  const int width = data[1] % 80;  // 0 stands for 300 pixels
  const int choice = data[2];
  const char* text = reinterpret_cast<const char*>(data + 3);
  const int length = int(size - 3);
  TEXTENV* env = g_envs[size_t(choice & 7) % g_envs.size()];
  ZP_SetTextAlignment(env, flags);
  env->effect = (choice >> 3) & 3;
  env->shadow_on = (choice >> 5) & 1;
  env->bkn_mode = (choice >> 6) & 1;
  const int scale = (choice & 0x80) ? 2 : 1;
  set_module_display_scale(scale, scale);

  KX_SIZE one{};
  get_single_line_text_extent(env, text, length, &one);
  KX_SIZE wrapped{width, 0};
  get_multi_line_text_extent(env, text, length, &wrapped);

  // Every cut moves forward and lands on the start of a character.
  const char* p = text;
  const char* end = text + length;
  for (int lines = 0; p < end && lines < 4096; ++lines) {
    KX_SIZE avail{width, 10}, extent{0, 0};
    const char* next = nullptr;
    int kind = 0;
    if (get_single_line_text_extent_ex(env, p, int(end - p), &avail, &next, &extent, &kind) != 0 || !next) break;
    if (next <= p || next > end) __builtin_trap();
    if (next < end && (static_cast<unsigned char>(*next) & 0xC0) == 0x80) __builtin_trap();
    p = next;
  }

  KX_BITMAP* target = create_bitmap(64, 32, 32);
  const KX_RECT r{-3 + (data[1] & 7), -2, 40 + (data[1] >> 4), 30};
  draw_text_single_line(target, env, text, length, &r);
  draw_text_multi_line(target, env, text, length, &r);
  destroy_bitmap(target);
  set_module_display_scale(1, 1);
  return 0;
}
