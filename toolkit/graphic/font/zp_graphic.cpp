#include "toolkit/graphic/font/zp_graphic.h"

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_wstring.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/zeroed.h"

namespace {
GraphicHint* g_defaultHint = nullptr;
}

// The toolkit may be stopped and started again in one process (tests do),
// so a stopped library starts again on the next call.
int ZP_InitGraphicLib(const void* settings) {
  if (g_defaultHint) return 0;
  InitTextEngine(static_cast<const FONT_ENGINE_CONFIG*>(settings));
  g_defaultHint = graphic_alloc_zeroed<GraphicHint>();
  if (g_defaultHint) g_defaultHint->mask_mode = 1;
  return 0;
}

int ZP_UnInitGraphicLib() {
  if (!g_defaultHint) return -1;
  UninitTextEngine();
  kx_free(g_defaultHint);
  g_defaultHint = nullptr;
  return 0;
}

const GraphicHint* ZP_DefaultGraphicHint() { return g_defaultHint; }

int ZP_SetFreeTypeEnabled(int flag) {
  const int previous = g_fontConfig.freetype_enabled;
  g_fontConfig.freetype_enabled = flag;
  return previous;
}

ZP_FONT* ZP_CreateFont(const KX_LOGFONT* logfont) { return Font_Create(logfont); }
int ZP_AddRefFont(ZP_FONT* font) { return font ? Font_AddRef(font) : 0; }
int ZP_ReleaseFont(ZP_FONT* font) { return font ? Font_Release(font) : 0; }

int ZP_GetDefaultFaceName(char16_t* buffer, int capacity) {
  if (!buffer || capacity <= 0 || !g_lpTextGlobal || !g_lpTextGlobal->default_font) return 0;
  const char16_t* name = g_lpTextGlobal->default_font->logfont.face_name;
  size_t length = 0;
  while (length < size_t(KX_LOGFONT_FACE_SIZE) && name[length]) ++length;
  if (length >= size_t(capacity)) return 0;
  for (int i = 0; i < capacity; ++i) buffer[i] = 0;
  for (size_t i = 0; i < length; ++i) buffer[i] = name[i];
  return 1;
}

TEXTENV* ZP_CreateTextEnv2(int kind) { return TextEnv_Create2(kind); }
int ZP_AddRefTextEnv(TEXTENV* env) { return env ? TextEnv_AddRef(env) : 0; }
int ZP_ReleaseTextEnv(TEXTENV* env) { return env ? TextEnv_Release(env) : 0; }
uint32_t ZP_SetTextColor(TEXTENV* env, uint32_t color) { return env ? TextEnv_SetTextColor(env, color) : 0; }
uint32_t ZP_SetBknColor(TEXTENV* env, uint32_t color) { return env ? TextEnv_SetBknColor(env, color) : 0; }
int ZP_SetBknMode(TEXTENV* env, int mode) { return env ? TextEnv_SetBknMode(env, mode) : 0; }
ZP_FONT* ZP_SetTextFont(TEXTENV* env, ZP_FONT* font) { return env ? TextEnv_SetTextFont(env, font) : nullptr; }
int ZP_SetTextAlignment(TEXTENV* env, int flags) { return env ? TextEnv_SetTextAlignment(env, flags) : 0; }
int ZP_GetTextAlignment(const TEXTENV* env) { return env ? TextEnv_GetTextAlignment(env) : 0; }
int ZP_SetLineGap(TEXTENV* env, int gap) { return env ? TextEnv_SetLineGap(env, gap) : 0; }
