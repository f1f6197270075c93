#pragma once
// Logical fonts: a font described by height, weight and face name, which the
// text engine turns into a font object. The record holds no pointer, so it is
// copied whole.
#include <cstdint>

constexpr int32_t KX_FONT_WEIGHT_NORMAL = 400;
constexpr int32_t KX_FONT_WEIGHT_BOLD = 700;
constexpr int KX_LOGFONT_FACE_SIZE = 32;

struct KX_LOGFONT {
  int32_t height;  // pixels
  int32_t width;   // 0 = the face's own proportions
  int32_t escapement;
  int32_t orientation;
  int32_t weight;
  uint8_t italic;
  uint8_t underline;
  uint8_t strike_out;
  uint8_t char_set;
  uint8_t out_precision;
  uint8_t clip_precision;
  uint8_t quality;
  uint8_t pitch_and_family;
  char16_t face_name[KX_LOGFONT_FACE_SIZE];  // zero-terminated when shorter
  char face_name_gbk[KX_LOGFONT_FACE_SIZE];  // the caller's bytes, zero-terminated when shorter
  int32_t use_glyph_cache;
  int32_t reserved1;
  int32_t subpixel_order;
  int32_t reserved2;
};
static_assert(sizeof(KX_LOGFONT) == 140, "the record is copied whole by the text engine");

// face is GBK. Null when memory is short, the name is longer than 32 bytes,
// or it is not valid GBK.
KX_LOGFONT* create_logfont(int height, int bold, const char* face);
KX_LOGFONT* clone_logfont(const KX_LOGFONT* logfont);
void destroy_logfont(KX_LOGFONT* logfont);
// The height (not the width field); -1 for null.
int get_logfont_width(const KX_LOGFONT* logfont);

struct ZP_FONT;
// A new font object with one reference; null for a null logical font.
ZP_FONT* create_font(const KX_LOGFONT* logfont);
// Releases one reference; 0.
int destroy_font(ZP_FONT* font);
// Adds a reference and returns the same font (null stays null).
ZP_FONT* clone_font(ZP_FONT* font);
