#include "toolkit/graphic/font/textenv.h"

#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/font/zp_textenv.h"

namespace {
constexpr int kEllipsisFlag = 0x80;
}

TEXTENV* create_textenv(ZP_FONT* font, uint32_t text_color, uint32_t bkn_color, int bkn_mode, int flags) {
  TEXTENV* env = ZP_CreateTextEnv2(TEXTENV_KIND_FREETYPE);
  if (!env) return nullptr;
  ZP_SetTextFont(env, font);
  ZP_SetTextColor(env, text_color);
  ZP_SetBknColor(env, bkn_color);
  ZP_SetBknMode(env, bkn_mode);
  ZP_SetTextAlignment(env, flags | kEllipsisFlag);
  return env;
}

TEXTENV* create_textenv_ex(const KX_LOGFONT* logfont, uint32_t text_color, uint32_t bkn_color, int bkn_mode,
                           int flags) {
  ZP_FONT* font = ZP_CreateFont(logfont);
  TEXTENV* env = create_textenv(font, text_color, bkn_color, bkn_mode, flags);
  if (font) ZP_ReleaseFont(font);
  return env;
}

int destroy_textenv(TEXTENV* env) {
  if (env) ZP_ReleaseTextEnv(env);
  return 0;
}

TEXTENV* clone_textenv(TEXTENV* env) {
  if (env) ZP_AddRefTextEnv(env);
  return env;
}

void set_textenv_linespace(TEXTENV* env, int gap) {
  if (env) ZP_SetLineGap(env, gap);
}
