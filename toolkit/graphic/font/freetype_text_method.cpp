/*
 * Walks a text character by character, either to measure it or to draw it, and paints the border
 * and glow that lie under glyphs. The walk picks a font for each character, takes the glyph from
 * that font's cache or renders and stores it, then moves the pen; drawing happens in the callback,
 * which sees the pen before it moves. Measuring can also wrap lines and record them in a line
 * info, which must be initialised before the walk and released afterwards. Both effects first
 * collect coverage in a temporary buffer and then blend it once in the effect colour.
 */
#include "toolkit/graphic/font/freetype_text_method.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/zeroed.h"

namespace {

// FreeType's width counts subpixels for LCD bitmaps, so three of them make one column.
int glyph_columns(const FT_Bitmap* glyph) {
  return glyph->pixel_mode == FT_PIXEL_MODE_LCD ? static_cast<int>(glyph->width) / 3 : static_cast<int>(glyph->width);
}

// Coverage of glyph pixel (gx, gy); `mono_value` is what a set bit counts,
// and LCD pixels answer the sum of their subpixels divided by `lcd_div`.
uint32_t coverage_at(const FT_Bitmap* glyph, int gx, int gy, uint32_t mono_value, uint32_t lcd_div) {
  // There is no bounds check: callers must keep gx and gy inside the bitmap.
  const uint8_t* row = glyph->buffer + static_cast<int64_t>(gy) * glyph->pitch;
  if (glyph->pixel_mode == FT_PIXEL_MODE_MONO) return (row[gx >> 3] & (0x80 >> (gx & 7))) ? mono_value : 0;
  if (glyph->pixel_mode == FT_PIXEL_MODE_LCD) {
    const uint8_t* s = row + gx * 3;
    return (uint32_t(s[0]) + s[1] + s[2]) / lcd_div;
  }
  return row[gx];
}

// A rectangle wholly outside comes back inverted instead of empty, so callers test it or loop over
// it with conditions that then fail at once.
KX_RECT clamp_to(const KX_RECT& r, int width, int height) {
  return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
}

bool empty(const KX_RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// The glyph rectangle cut by the clip; false when the clip leaves nothing.
bool glyph_rect(const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, KX_RECT* out) {
  *out = {x, y, x + glyph_columns(glyph), y + static_cast<int>(glyph->rows)};
  if (clip && intersect_rect(out, out, clip) != 0) return false;
  return !empty(*out);
}

// Blends a coverage buffer laid over `area` in the effect colour.
void blend_coverage(KX_BITMAP* target, const uint8_t* buffer, const KX_RECT& area, uint32_t color) {
  const uint32_t a = color >> 24;
  const uint32_t c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};
  const int w = area.right - area.left;
  for (int y = area.top; y < area.bottom; ++y) {
    uint8_t* p = get_bitmap_buffer(target) + static_cast<int64_t>(y) * get_bitmap_mem_pitch(target) + area.left * 4;
    // The buffer is packed, with rows exactly w bytes apart and its first byte at the area's
    // top-left corner.
    const uint8_t* b = buffer + static_cast<int64_t>(y - area.top) * w;
    for (int x = 0; x < w; ++x, p += 4) {
      if (!b[x]) continue;
      const uint32_t s = (a * b[x]) >> 8;
      // Weight 0 must leave the pixel alone, because the blend below would still scale it by
      // 255/256.
      if (!s) continue;
      for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>((p[i] * (255 - s) + s * c[i]) >> 8);
      p[3] = static_cast<uint8_t>((p[3] * (255 - s) + s * a) >> 8);
    }
  }
}

}  // namespace

// Spreads the coverage of each glyph pixel to its eight neighbours, then blends the result.
// Gathering first matters: blending neighbour by neighbour would tint the same target pixel
// several times.
void DrawBorderBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, uint32_t color,
                      const GraphicHint*) {
  if (!target || !glyph || !glyph->buffer || !get_bitmap_buffer(target)) return;
  KX_RECT g;
  if (!glyph_rect(glyph, x, y, clip, &g)) return;
  const int tw = get_bitmap_width(target), th = get_bitmap_height(target);
  g = clamp_to(g, tw, th);
  const KX_RECT area = clamp_to({g.left - 1, g.top - 1, g.right + 1, g.bottom + 1}, tw, th);
  if (empty(area)) return;
  const int w = area.right - area.left, h = area.bottom - area.top;
  // The buffer has to start at zero, since the loop keeps maxima and untouched bytes must mean no
  // border.
  auto* buffer = graphic_alloc_zeroed<uint8_t>(static_cast<uint64_t>(w) * h);
  if (!buffer) return;
  for (int ty = g.top; ty < g.bottom; ++ty) {
    for (int tx = g.left; tx < g.right; ++tx) {
      const uint32_t cov = coverage_at(glyph, tx - x, ty - y, 255, 3);
      if (!cov) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // A pixel does not mark itself, though adjacent ink may mark it; the glyph is painted
          // over the spot later.
          if (!dx && !dy) continue;
          const int nx = tx + dx, ny = ty + dy;
          if (nx < area.left || nx >= area.right || ny < area.top || ny >= area.bottom) continue;
          uint8_t& b = buffer[(ny - area.top) * w + (nx - area.left)];
          // Taking the maximum keeps the value within a byte and makes the result independent of
          // the order in which neighbours are visited.
          b = static_cast<uint8_t>(std::max<uint32_t>(b, cov));
        }
      }
    }
  }
  blend_coverage(target, buffer, area, color);
  kx_free(buffer);
}

// Each pixel of the widened area gets a weighted average of the glyph coverage in the 7 by 7
// square around it, so the glow fades over 3 pixels.
void DrawLightBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, uint32_t color,
                     const GraphicHint*) {
  if (!target || !glyph || !glyph->buffer || !get_bitmap_buffer(target)) return;
  KX_RECT g;
  if (!glyph_rect(glyph, x, y, clip, &g)) return;
  const int tw = get_bitmap_width(target), th = get_bitmap_height(target);
  const KX_RECT area = clamp_to({g.left - 3, g.top - 3, g.right + 3, g.bottom + 3}, tw, th);
  g = clamp_to(g, tw, th);
  if (empty(area)) return;
  const bool lcd = glyph->pixel_mode == FT_PIXEL_MODE_LCD;
  // The 49 weights add up to 175, so a fully covered square averages to 255. LCD coverage arrives
  // as an undivided sum of three subpixels, which makes the divisor 3 * 175 = 525.
  const uint32_t divisor = lcd ? 525 : 175;
  const uint32_t mono_value = color >> 24;
  const int w = area.right - area.left, h = area.bottom - area.top;
  auto* buffer = graphic_alloc_zeroed<uint8_t>(static_cast<uint64_t>(w) * h);
  if (!buffer) return;
  for (int ty = area.top; ty < area.bottom; ++ty) {
    for (int tx = area.left; tx < area.right; ++tx) {
      uint32_t sum = 0;
      for (int dy = -3; dy <= 3; ++dy) {
        const int gy = ty + dy;
        // Positions outside the glyph rectangle count as no coverage, and skipping them also keeps
        // the reads inside the bitmap.
        if (gy < g.top || gy >= g.bottom) continue;
        for (int dx = -3; dx <= 3; ++dx) {
          const int gx = tx + dx;
          if (gx < g.left || gx >= g.right) continue;
          // The weight falls from 7 at the centre to 1 in the corners. A lone grey pixel of 255
          // adds 7 * 255 / 175 = 10 at its own place.
          const uint32_t weight = 7 - std::abs(dx) - std::abs(dy);
          sum += weight * coverage_at(glyph, gx - x, gy - y, mono_value, 1);
        }
      }
      buffer[(ty - area.top) * w + (tx - area.left)] = static_cast<uint8_t>(std::min<uint32_t>(255, sum / divisor));
    }
  }
  blend_coverage(target, buffer, area, color);
  kx_free(buffer);
}

// Must run before the walk advances the pen, because the position is taken from it, exactly as for
// the glyph itself.
void FreeTypeDrawBorder(TextWalk* walk, FT_BitmapGlyph glyph) {
  DrawBorderBitmap(walk->target, &glyph->bitmap, walk->pen_x + glyph->left, walk->baseline_y - glyph->top, walk->clip,
                   walk->env->effect_color, walk->hint);
}

void FreeTypeDrawLight(TextWalk* walk, FT_BitmapGlyph glyph) {
  DrawLightBitmap(walk->target, &glyph->bitmap, walk->pen_x + glyph->left, walk->baseline_y - glyph->top, walk->clip,
                  walk->env->effect_color, walk->hint);
}

// Overwrites whatever the info held without freeing it, so an info in use must be released first.
// The walk writes one advance per character, so count must be at least the length of the text
// walked later.
int InitFreeTypeLineInfo(FreeTypeLineInfo* info, int count, int single_line, int record_lines) {
  if (!info || count < 0) return 0;
  *info = {};
  // At least one element is requested, so an empty text also gets an array and null can only mean
  // failure.
  info->advances = graphic_alloc_zeroed<int32_t>(sizeof(int32_t) * static_cast<uint64_t>(count > 0 ? count : 1));
  if (!info->advances) return 0;
  info->single_line = single_line;
  info->record_lines = record_lines;
  return 1;
}

// Pointers are cleared as they are freed, so a second call does nothing.
int UnInitFreeTypeLineInfo(FreeTypeLineInfo* info) {
  if (!info) return 1;
  if (info->advances) kx_free(info->advances);
  info->advances = nullptr;
  while (info->lines) {
    FreeTypeLineNode* next = info->lines->next;
    kx_free(info->lines);
    info->lines = next;
  }
  return 1;
}

// Appends at the tail so that the list keeps text order; each call walks the whole list to get
// there.
int AddLineNode(FreeTypeLineNode** head, int start, int length, int width) {
  auto* node = graphic_alloc_zeroed<FreeTypeLineNode>();
  if (!node) return 0;
  node->start = start;
  node->length = std::max(length, 0);
  node->width = std::max(width, 0);
  while (*head) head = &(*head)->next;
  *head = node;
  return 1;
}

int FreeTypeWalkThrough(TextWalk* walk, const char16_t* text, int count, TextWalkCallback callback) {
  if (!walk || !walk->env || !walk->font || !walk->font->face) return 0;
  FreeTypeFont* base = walk->font;
  FreeTypeLineInfo* info = walk->line_info;
  // Without a line info the text is always handled as a single line.
  const bool single = !info || info->single_line;
  const bool no_wrap = single || walk->width_limit == -1;
  const int spacing = walk->env->char_spacing;
  int pitch = 0, line_width = 0, widest = 0, line_count = 1, line_start = 0;
  bool just_wrapped = false;
  auto record = [&](int start, int length, int width) {
    if (info && info->record_lines) AddLineNode(&info->lines, start, length, width);
  };
  for (int i = 0; i < count; ++i) {
    const char16_t ch = text[i];
    // Line metrics come from the base font alone, so a substitute font never shifts the baseline.
    // The baseline is fixed here, before measuring starts to raise top_y.
    if (i == 0) {
      walk->ascent = base->ascent;
      walk->underline_position = base->underline_position;
      walk->line_height = base->line_height;
      walk->baseline_y = walk->top_y + walk->ascent;
      pitch = walk->line_height + walk->env->line_gap;
    }
    // Characters skipped further down, such as control characters or those without a glyph, keep
    // this zero.
    if (info && info->advances) info->advances[i] = 0;
    if (ch == u'\t' || ch == u'\n' || ch == u'\r') {
      // Text made only of control characters still measures one line high.
      if (walk->measuring) walk->top_y = std::max(walk->top_y, walk->line_height);
      if (walk->measuring && !single && ch == u'\n') {
        // A line break directly after a character that filled a line by itself ends that same
        // line, which is already recorded and counted. With limit 10, a character 12 wide followed
        // by a newline gives two lines, not three.
        if (!just_wrapped) {
          int end = i;
          // Leaves the carriage return of a CR LF pair out of the line: for "ab\r\n" the length is
          // 2.
          if (end > line_start && text[end - 1] == u'\r') --end;
          record(line_start, end - line_start, line_width);
          widest = std::max(widest, line_width);
          ++line_count;
        }
        line_start = i + 1;
        line_width = 0;
      }
      just_wrapped = false;
      continue;
    }
    FreeTypeFont* font = base;
    if (FreeTypeFont* sub = GetFTDataWithCharFontSetting(base, ch)) {
      // A substitute whose face cannot be prepared is ignored and the base font is used.
      if (sub->face || PrepareFreeTypeFace(sub, 0)) font = sub;
    }
    int advance = 0;
    FT_BitmapGlyph bitmap = nullptr;
    FontCacheEntry* entry = GetCharDataFromCache(font->glyph_cache, ch);
    if (entry && entry->glyph) {
      advance = entry->advance;
      bitmap = reinterpret_cast<FT_BitmapGlyph>(entry->glyph);
      // When measuring, a cached glyph needs only its stored numbers, so the callback is not
      // called.
      if (walk->measuring) walk->top_y = std::max(walk->top_y, entry->line_height);
      else if (callback) callback(walk, ch, bitmap);
    } else {
      FT_UInt index = 0;
      FT_Glyph glyph = nullptr;
      // A character that cannot be rendered is dropped: the pen stays where it is and wrapping
      // ignores it.
      if (!GenerateCharGlyph(font, ch, &index, &glyph) || !glyph) continue;
      if (glyph->format != FT_GLYPH_FORMAT_BITMAP &&
          FT_Glyph_To_Bitmap(&glyph, static_cast<FT_Render_Mode>(font->render_mode), nullptr, 1) != 0) {
        // A failed conversion leaves the original glyph alive, so it is freed here; a successful
        // one has already replaced and destroyed it.
        FT_Done_Glyph(glyph);
        continue;
      }
      // The advance is in 16.16 format and is rounded to whole pixels, so 7.6 becomes 8.
      advance = static_cast<int>(FT_RoundFix(glyph->advance.x) >> 16);
      bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
      // The callback must come before the cache insertion, because a glyph the cache refuses is
      // freed right after.
      if (callback) callback(walk, ch, bitmap);
      if (walk->measuring) walk->top_y = std::max(walk->top_y, walk->line_height);
      if (!AddCharToCache(font->glyph_cache, ch, static_cast<int>(index), glyph, advance, walk->line_height)) {
        FT_Done_Glyph(glyph);
        // Cleared so that the last-character check below does not read a freed bitmap.
        bitmap = nullptr;
      }
    }
    if (walk->measuring) {
      walk->pen_x += advance + spacing;
      // The stored advance leaves out the character spacing, although the pen includes it.
      if (info && info->advances) info->advances[i] = advance;
      if (!no_wrap) {
        const int a = advance + spacing;
        just_wrapped = false;
        // Wrapping breaks between any two characters, not at words. With limit 30 and four
        // characters of width 12, the third would reach 36, so lines of two characters and width
        // 24 result.
        if (line_width + a <= walk->width_limit) {
          line_width += a;
        } else if (i == line_start) {
          // A character wider than the limit gets a line of its own, since moving it to the next
          // line would not help. A further line is counted only if text follows.
          record(line_start, 1, line_width + a);
          widest = std::max(widest, line_width + a);
          if (i != count - 1) ++line_count;
          line_start = i + 1;
          line_width = 0;
          just_wrapped = true;
        } else {
          record(line_start, i - line_start, line_width);
          widest = std::max(widest, line_width);
          line_start = i;
          line_width = a;
          ++line_count;
        }
      }
    } else {
      // Overrides move the pen only; the line info still reports the font's own advance.
      int used = walk->advance_overrides ? walk->advance_overrides[i] : advance;
      if (i == count - 1 && bitmap) {
        const int ink_w = bitmap->bitmap.pixel_mode == FT_PIXEL_MODE_LCD ? static_cast<int>(bitmap->bitmap.width) / 3
                                                                          : static_cast<int>(bitmap->bitmap.width);
        // The last glyph may reach past its advance, as slanted letters do, and the pen then ends
        // after its ink: advance 8, left 1 and ink width 9 give 10.
        used = std::max({used, advance, ink_w + bitmap->left});
      }
      walk->pen_x += used + spacing;
      if (info && info->advances) info->advances[i] = advance;
    }
  }
  // In these cases pen_x and top_y already hold the result.
  if (single || !walk->measuring || walk->width_limit == -1) return 1;
  widest = std::max(widest, line_width);
  // Until here the pen held the sum of all advances; a wrapped text is as wide as its widest line.
  walk->pen_x = widest;
  // The line gap counts after every line, the last one included: height 16, gap 4 and three lines
  // give 60.
  walk->top_y = pitch * line_count;
  if (info) {
    info->line_count = line_count;
    // The last line has no break to close it, so it is recorded here. After a trailing newline it
    // is an empty line.
    record(line_start, count - line_start, line_width);
  }
  return 1;
}
