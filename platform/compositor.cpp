#include "platform/compositor.h"

#include <emmintrin.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/device.h"
#include "platform/gl.h"
#include "platform/layer_animation.h"
#include "runtime/common/clock.h"

namespace plat {

namespace {

// x / 255 rounded, exact for 0 <= x <= 255 * 255.
inline uint32_t div255(uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

inline void over(uint8_t* d, const uint8_t* s, uint32_t alpha) {
  uint32_t sa = div255(s[3] * alpha);
  if (sa == 0 && s[0] == 0 && s[1] == 0 && s[2] == 0) return;
  uint32_t keep = 255 - sa;
  for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(div255(s[c] * alpha) + div255(d[c] * keep));
  d[3] = static_cast<uint8_t>(sa + div255(d[3] * keep));
}

// The same for four pixels at once in 16-bit lanes, exactly: (x + 128 +
// ((x + 128) >> 8)) >> 8 never leaves 16 bits for x <= 255 * 255.
inline __m128i div255_16(__m128i x) {
  const __m128i t = _mm_add_epi16(x, _mm_set1_epi16(128));
  return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}

// Each pixel's alpha lane copied to its four lanes (two pixels of 16-bit lanes).
inline __m128i alpha_lanes(__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF); }

// Four premultiplied pixels over four: d = s + d * (255 - As) / 255, each byte
// wrapping as the one-pixel form does.
inline __m128i over4(__m128i s, __m128i d) {
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
  const __m128i slo = _mm_unpacklo_epi8(s, zero), shi = _mm_unpackhi_epi8(s, zero);
  const __m128i lo = div255_16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_sub_epi16(full, alpha_lanes(slo))));
  const __m128i hi = div255_16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_sub_epi16(full, alpha_lanes(shi))));
  return _mm_add_epi8(s, _mm_packus_epi16(lo, hi));
}

// The same with the source weighed by alpha first, as over() does.
inline __m128i over4(__m128i s, __m128i d, __m128i alpha) {
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
  const __m128i slo = div255_16(_mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), alpha));
  const __m128i shi = div255_16(_mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), alpha));
  const __m128i lo = div255_16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_sub_epi16(full, alpha_lanes(slo))));
  const __m128i hi = div255_16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_sub_epi16(full, alpha_lanes(shi))));
  return _mm_add_epi8(_mm_packus_epi16(slo, shi), _mm_packus_epi16(lo, hi));
}

// A row of n pixels over another, four at a time; groups of opaque source
// pixels at full alpha are copied as they are and clear ones skipped, which
// is most of a frame. The same bytes as over() on each pixel.
inline void over_row(uint8_t* d, const uint8_t* s, int n, uint32_t alpha) {
  int x = 0;
  if (alpha == 255) {
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u)), zero = _mm_setzero_si128();
    const __m128i nearly = _mm_set1_epi32(static_cast<int>(0xFE000000u)), low_bits = _mm_set1_epi8(1);
    for (; x + 4 <= n; x += 4) {
      const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4));
      const int alphas = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(sv, opaque), opaque)) & 0x8888;
      if (alphas == 0x8888) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), sv);
      } else if ((_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(sv, opaque), nearly)) & 0x8888) == 0x8888) {
        // Alpha 254, where the toolkit leaves a picture drawn at full weight:
        // d * 1 / 255 rounded is the top bit of each byte of d.
        __m128i* dp = reinterpret_cast<__m128i*>(d + x * 4);
        const __m128i top = _mm_and_si128(_mm_srli_epi16(_mm_loadu_si128(dp), 7), low_bits);
        _mm_storeu_si128(dp, _mm_add_epi8(sv, top));
      } else if (_mm_movemask_epi8(_mm_cmpeq_epi8(sv, zero)) != 0xFFFF) {
        __m128i* dp = reinterpret_cast<__m128i*>(d + x * 4);
        _mm_storeu_si128(dp, over4(sv, _mm_loadu_si128(dp)));
      }
    }
  } else {
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(alpha));
    for (; x + 4 <= n; x += 4) {
      __m128i* dp = reinterpret_cast<__m128i*>(d + x * 4);
      _mm_storeu_si128(dp, over4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 4)), _mm_loadu_si128(dp), a));
    }
  }
  for (; x < n; ++x) over(d + x * 4, s + x * 4, alpha);
}

// One colour over n pixels of a row.
inline void fill_row(uint8_t* d, const std::array<uint8_t, 4>& px, int n, uint32_t alpha) {
  if (px[3] == 255 && alpha == 255) {
    for (int x = 0; x < n; ++x) std::memcpy(d + x * 4, px.data(), 4);
    return;
  }
  uint8_t run[64 * 4];
  for (int x = 0; x < 64; ++x) std::memcpy(run + x * 4, px.data(), 4);
  for (int x = 0; x < n; x += 64) over_row(d + x * 4, run, std::min(64, n - x), alpha);
}

int round_px(float v) { return static_cast<int>(std::lround(v)); }

uint64_t g_view_pixels = 0;  // composed_view_pixels()

struct Composer {
  Framebuffer& fb;
  float scale;
  const View* plain = nullptr;  // drawn without its own transition
  uint64_t now = kx_clock_ms();
  std::vector<int> columns{};  // scratch of stretch()
  std::vector<uint8_t> row{};
  // A view whose store covers the whole area opaquely: what comes before it
  // in drawing order is not drawn.
  const View* cover = nullptr;

  // A picture stretched (nearest pixel) over the pixel rectangle dst, drawn
  // within clip.
  void blit(const uint8_t* px, int pw, int ph, PixelRect dst, PixelRect clip, uint32_t alpha) {
    PixelRect area = intersect(intersect(clip, dst), PixelRect{0, 0, fb.width, fb.height});
    if (!px || pw <= 0 || ph <= 0 || area.empty() || alpha == 0) return;
    stretch(px, pw, ph, dst, area, alpha);
  }

  // The picture's pixels for dst's pixels within area (inside fb), nearest
  // picture pixel: rows of the picture's width go over as they are, others
  // are gathered into a row first.
  void stretch(const uint8_t* px, int pw, int ph, PixelRect dst, PixelRect area, uint32_t alpha) {
    g_view_pixels += static_cast<uint64_t>(area.width) * static_cast<uint64_t>(area.height);
    const bool same_width = pw == dst.width;
    if (!same_width) {
      columns.resize(static_cast<size_t>(area.width));
      row.resize(static_cast<size_t>(area.width) * 4);
      for (int x = 0; x < area.width; ++x)
        columns[x] = static_cast<int>(static_cast<int64_t>(area.x + x - dst.x) * pw / dst.width);
    }
    for (int y = area.y; y < area.y + area.height; ++y) {
      const int sy = static_cast<int>(static_cast<int64_t>(y - dst.y) * ph / dst.height);
      const uint8_t* line = px + static_cast<size_t>(sy) * pw * 4;
      uint8_t* d = &fb.pixels[(static_cast<size_t>(y) * fb.width + area.x) * 4];
      if (same_width) {
        over_row(d, line + static_cast<size_t>(area.x - dst.x) * 4, area.width, alpha);
        continue;
      }
      for (int x = 0; x < area.width; ++x) std::memcpy(&row[static_cast<size_t>(x) * 4], line + columns[x] * 4, 4);
      over_row(d, row.data(), area.width, alpha);
    }
  }

  // A view in transition: the picture taken when the animation began and the
  // view as it is now, mixed by progress. A flip squeezes the old picture to
  // a vertical line and opens the new one from it; a curl fades the old one
  // out while it slides off; move-in slides the new one over the old, push
  // slides both, reveal slides the old one off the new.
  void transition(View* v, const ActiveTransition& at, int ox, int oy, PixelRect clip, uint32_t alpha) {
    const int w = static_cast<int>(std::ceil(v->frame().width * scale));
    const int h = static_cast<int>(std::ceil(v->frame().height * scale));
    Framebuffer now_fb;
    now_fb.reset(w, h, 0);
    Composer live{now_fb, scale, v, now};
    live.view(v, 0, 0, PixelRect{0, 0, w, h}, 255);
    const float p = at.progress;
    const PixelRect own{ox, oy, w, h};
    clip = intersect(clip, own);
    const uint8_t* old_px = at.before ? at.before->data() : nullptr;
    const int bw = at.before_width, bh = at.before_height;
    auto old_at = [&](int dx, int dy, uint32_t a) { blit(old_px, bw, bh, {ox + dx, oy + dy, bw, bh}, clip, a); };
    auto new_at = [&](int dx, int dy, uint32_t a) { blit(now_fb.pixels.data(), w, h, {ox + dx, oy + dy, w, h}, clip, a); };
    // Offsets of a slide by fraction f toward where `from` points away from.
    auto shift = [&](TransitionSubtype from, float f, int* dx, int* dy) {
      *dx = *dy = 0;
      switch (from) {
        case TransitionSubtype::FromLeft: *dx = static_cast<int>(std::lround(f * w)); break;
        case TransitionSubtype::FromRight: *dx = -static_cast<int>(std::lround(f * w)); break;
        case TransitionSubtype::FromTop: *dy = static_cast<int>(std::lround(f * h)); break;
        case TransitionSubtype::FromBottom: *dy = -static_cast<int>(std::lround(f * h)); break;
        case TransitionSubtype::None: break;
      }
    };
    int dx = 0, dy = 0;
    switch (at.animation.effect()) {
      case TransitionType::Flip: {
        if (p < 0.5f) {
          const int sw = static_cast<int>(std::lround(bw * (1 - 2 * p)));
          if (sw > 0) blit(old_px, bw, bh, {ox + (bw - sw) / 2, oy, sw, bh}, clip, alpha);
        } else {
          const int sw = static_cast<int>(std::lround(w * (2 * p - 1)));
          if (sw > 0) blit(now_fb.pixels.data(), w, h, {ox + (w - sw) / 2, oy, sw, h}, clip, alpha);
        }
        break;
      }
      case TransitionType::Curl: {
        const bool up = at.animation.transition == ViewTransition::CurlUp;
        new_at(0, 0, static_cast<uint32_t>(std::lround(alpha * p)));
        old_at(0, static_cast<int>(std::lround((up ? -p : p) * bh)), static_cast<uint32_t>(std::lround(alpha * (1 - p))));
        break;
      }
      case TransitionType::MoveIn:
        old_at(0, 0, alpha);
        shift(at.animation.subtype, 1 - p, &dx, &dy);
        new_at(-dx, -dy, alpha);
        break;
      case TransitionType::Push:
        shift(at.animation.subtype, p, &dx, &dy);
        old_at(dx, dy, alpha);
        shift(at.animation.subtype, 1 - p, &dx, &dy);
        new_at(-dx, -dy, alpha);
        break;
      case TransitionType::Reveal:
        new_at(0, 0, alpha);
        shift(at.animation.subtype, p, &dx, &dy);
        old_at(dx, dy, alpha);
        break;
      case TransitionType::None: new_at(0, 0, alpha); break;
    }
  }

  // A layer's picture stretched over the view's pixels (nearest picture
  // pixel), drawn within area.
  void picture(const GlLayer& layer, PixelRect own, PixelRect area, uint32_t alpha) {
    layer.with_picture([&](const uint8_t* px, int w, int h) {
      if (px && w > 0 && h > 0) stretch(px, w, h, own, area, alpha);
    });
  }

  // One colour over area (inside fb). Opaque over anything is the colour
  // itself: one row, then copies.
  void fill(PixelRect area, const std::array<uint8_t, 4>& px, uint32_t alpha) {
    uint8_t* first = &fb.pixels[(static_cast<size_t>(area.y) * fb.width + area.x) * 4];
    const bool opaque = px[3] == 255 && alpha == 255;
    fill_row(first, px, area.width, alpha);
    for (int y = area.y + 1; y < area.y + area.height; ++y) {
      uint8_t* d = &fb.pixels[(static_cast<size_t>(y) * fb.width + area.x) * 4];
      if (opaque)
        std::memcpy(d, first, static_cast<size_t>(area.width) * 4);
      else
        fill_row(d, px, area.width, alpha);
    }
  }

  // origin: the pixel where this view's bounds origin lands; clip in fb pixels.
  void view(View* v, int ox, int oy, PixelRect clip, uint32_t alpha) {
    if (ActiveTransition at; v != plain && active_layer_transition(v, now, &at)) {
      if (cover) return;  // all of it under the cover
      transition(v, at, ox, oy, clip, alpha);
      return;
    }
    if (v->hidden()) return;
    if (v == cover) cover = nullptr;
    alpha = div255(alpha * static_cast<uint32_t>(std::lround(v->alpha() * 255)));
    if (alpha == 0) return;
    PixelRect own{ox, oy, static_cast<int>(std::ceil(v->frame().width * scale)),
                  static_cast<int>(std::ceil(v->frame().height * scale))};
    PixelRect area = intersect(clip, own);
    if (cover) {
      // Under the cover: only what follows in drawing order can show.
      const PixelRect inner = v->clips_to_bounds() ? area : clip;
      const Rect b = v->bounds();
      for (View* sub : v->subviews()) {
        const Rect f = sub->frame();
        view(sub, ox + round_px((f.x - b.x) * scale), oy + round_px((f.y - b.y) * scale), inner, alpha);
      }
      return;
    }
    if (uint32_t bg = v->background_color(); bg >> 24 && !area.empty()) {
      g_view_pixels += static_cast<uint64_t>(area.width) * static_cast<uint64_t>(area.height);
      fill(area, premultiplied_bgra(bg), alpha);
    }
    if (GlLayer* layer = v->gl_layer(); layer && !area.empty()) picture(*layer, own, area, alpha);
    if (!v->backing_store().empty()) {
      PixelRect r = intersect(clip, PixelRect{ox, oy, v->store_width(), v->store_height()});
      const uint8_t* store = v->backing_store().data();
      const std::vector<uint8_t>& kinds = v->store_rows();
      for (int y = r.y; y < r.y + r.height; ++y) {
        const uint8_t kind = kinds[static_cast<size_t>(y - oy)];
        if (kind == View::kRowClear) continue;
        g_view_pixels += static_cast<uint64_t>(r.width);
        const uint8_t* s = store + (static_cast<size_t>(y - oy) * v->store_width() + (r.x - ox)) * 4;
        uint8_t* d = &fb.pixels[(static_cast<size_t>(y) * fb.width + r.x) * 4];
        if (kind == View::kRowOpaque && alpha == 255)
          std::memcpy(d, s, static_cast<size_t>(r.width) * 4);
        else
          over_row(d, s, r.width, alpha);
      }
    }
    PixelRect inner = v->clips_to_bounds() ? area : clip;
    Rect b = v->bounds();
    for (View* sub : v->subviews()) {
      Rect f = sub->frame();
      view(sub, ox + round_px((f.x - b.x) * scale), oy + round_px((f.y - b.y) * scale), inner, alpha);
    }
  }
};

}  // namespace

uint64_t composed_view_pixels() { return g_view_pixels; }

uint32_t status_bar_colour(int style) {
  switch (style) {
    case 1: return 0xFF000000;  // black, opaque
    case 2: return 0x99000000;  // black, translucent
    default: return 0xFFBEC4CC;  // the default grey
  }
}

void Framebuffer::reset(int w, int h, uint32_t argb) {
  width = std::max(w, 0);
  height = std::max(h, 0);
  const auto px = premultiplied_bgra(argb);
  pixels.resize(static_cast<size_t>(width) * height * 4);
  if (pixels.empty()) return;
  // One pixel, then doubling copies of what is filled.
  std::memcpy(pixels.data(), px.data(), 4);
  for (size_t done = 4; done < pixels.size(); done *= 2)
    std::memcpy(pixels.data() + done, pixels.data(), std::min(done, pixels.size() - done));
}

uint32_t Framebuffer::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

void compose_tree(View* root, float scale, Framebuffer& fb) {
  if (!root) return;
  root->display_if_needed(scale);
  Composer c{fb, scale};
  c.view(root, 0, 0, PixelRect{0, 0, fb.width, fb.height}, 255);
}

Framebuffer compose_screen(int screen) {
  ScreenInfo info = Device::shared().screen(screen);
  Framebuffer fb;
  compose_screen(screen, fb, info.pixel_width, info.pixel_height);
  return fb;
}

namespace {

// The last view in drawing order whose store covers all of `area` with
// opaque rows at full alpha, outside any transition: the walk of
// Composer::view, drawing nothing.
struct CoverWalk {
  PixelRect area;
  float scale;
  uint64_t now;
  const View* found = nullptr;

  void view(const View* v, int ox, int oy, PixelRect clip, uint32_t alpha) {
    if (ActiveTransition at; v->hidden() || active_layer_transition(v, now, &at)) return;
    alpha = div255(alpha * static_cast<uint32_t>(std::lround(v->alpha() * 255)));
    if (alpha == 0) return;
    const PixelRect own{ox, oy, static_cast<int>(std::ceil(v->frame().width * scale)),
                        static_cast<int>(std::ceil(v->frame().height * scale))};
    if (alpha == 255 && contains(clip, area) && contains({ox, oy, v->store_width(), v->store_height()}, area)) {
      const std::vector<uint8_t>& kinds = v->store_rows();
      bool opaque = !kinds.empty();
      for (int y = area.y; opaque && y < area.y + area.height; ++y)
        opaque = kinds[static_cast<size_t>(y - oy)] == View::kRowOpaque;
      if (opaque) found = v;
    }
    const PixelRect inner = v->clips_to_bounds() ? intersect(clip, own) : clip;
    const Rect b = v->bounds();
    for (const View* sub : v->subviews()) {
      const Rect f = sub->frame();
      view(sub, ox + round_px((f.x - b.x) * scale), oy + round_px((f.y - b.y) * scale), inner, alpha);
    }
  }
  static bool contains(PixelRect outer, PixelRect inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
  }
};

// Composes windows and the status bar of a screen into fb within clip, over
// what is there, or over opaque black with `on_black`.
void compose_within(int screen, Framebuffer& fb, PixelRect clip, bool on_black) {
  ScreenInfo info = Device::shared().screen(screen);
  const auto windows = Window::visible_windows(screen);
  for (Window* w : windows) w->display_if_needed(info.scale);
  Composer c{fb, info.scale};
  CoverWalk walk{clip, info.scale, c.now};
  for (Window* w : windows) {
    const Rect f = w->frame();
    walk.view(w, round_px(f.x * info.scale), round_px(f.y * info.scale), clip, 255);
  }
  c.cover = walk.found;
  // A cover replaces every pixel of clip: the black would not show.
  if (on_black && !c.cover) c.fill(clip, premultiplied_bgra(0xFF000000), 255);
  for (Window* w : windows) {
    Rect f = w->frame();
    c.view(w, round_px(f.x * info.scale), round_px(f.y * info.scale), clip, 255);
  }
  if (screen == 0 && !Device::shared().status_bar_hidden()) {
    // The status bar: a strip of 20 points across the top, in its style.
    const uint32_t colour = status_bar_colour(Device::shared().status_bar_style());
    const int strip = std::min(fb.height, round_px(kStatusBarHeight * info.scale));
    const PixelRect r = intersect(clip, PixelRect{0, 0, fb.width, strip});
    if (!r.empty()) c.fill(r, premultiplied_bgra(colour), 255);
  }
}

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  const int r = std::max(a.x + a.width, b.x + b.width), btm = std::max(a.y + a.height, b.y + b.height);
  return {l, t, r - l, btm - t};
}

// FNV-1a over the words that decide what a view puts on the picture.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  template <class T>
  void add(const T& v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    for (size_t i = 0; i < sizeof v; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
};

// The walk of Composer::view, recording instead of drawing.
struct SceneWalk {
  Scene& out;
  float scale;
  uint64_t now;
  bool* changing;

  void view(const View* v, const View* parent, size_t index, int ox, int oy, PixelRect clip, uint32_t alpha) {
    const Rect f = v->frame();
    const Rect b = v->bounds();
    const PixelRect own{ox, oy, static_cast<int>(std::ceil(f.width * scale)),
                        static_cast<int>(std::ceil(f.height * scale))};
    Hash h;
    h.add(parent);
    h.add(index);
    h.add(alpha);
    h.add(f);
    h.add(b.x);
    h.add(b.y);
    h.add(v->hidden());
    h.add(v->alpha());
    h.add(v->background_color());
    h.add(v->clips_to_bounds());
    h.add(v->backing_store().data());
    h.add(v->needs_display());
    if (GlLayer* layer = v->gl_layer()) h.add(layer->presents());
    if (ActiveTransition at; active_layer_transition(v, now, &at)) {
      // Both pictures are drawn within the view's own area, whatever its
      // subviews do.
      h.add(at.progress);
      h.add(at.before.get());
      if (changing && !at.animation.finished(now)) *changing = true;
      clip = intersect(clip, own);
      out.push_back({v, h.h, clip});
      alpha = 255;
    } else {
      if (v->hidden()) return;
      alpha = div255(alpha * static_cast<uint32_t>(std::lround(v->alpha() * 255)));
      if (alpha == 0) return;
      const PixelRect store{ox, oy, v->store_width(), v->store_height()};
      out.push_back({v, h.h, intersect(clip, bounding(own, store))});
    }
    if (v->hidden()) return;
    const PixelRect inner = v->clips_to_bounds() ? intersect(clip, own) : clip;
    const auto& subs = v->subviews();
    for (size_t i = 0; i < subs.size(); ++i) {
      const Rect sf = subs[i]->frame();
      view(subs[i], v, i, ox + round_px((sf.x - b.x) * scale), oy + round_px((sf.y - b.y) * scale), inner, alpha);
    }
  }
};

}  // namespace

void compose_screen(int screen, Framebuffer& fb, int width, int height) {
  fb.reset(width, height, 0xFF000000);
  compose_within(screen, fb, PixelRect{0, 0, fb.width, fb.height}, false);
}

void compose_screen_area(int screen, Framebuffer& fb, PixelRect area) {
  area = intersect(area, PixelRect{0, 0, fb.width, fb.height});
  if (area.empty()) return;
  compose_within(screen, fb, area, true);
}

Scene scene_of(int screen, int width, int height, bool* changing) {
  Scene scene;
  const ScreenInfo info = Device::shared().screen(screen);
  SceneWalk walk{scene, info.scale, kx_clock_ms(), changing};
  const PixelRect all{0, 0, width, height};
  const auto windows = Window::visible_windows(screen);
  for (size_t i = 0; i < windows.size(); ++i) {
    const Rect f = windows[i]->frame();
    walk.view(windows[i], nullptr, i, round_px(f.x * info.scale), round_px(f.y * info.scale), all, 255);
  }
  return scene;
}

PixelRect scene_damage(const Scene& before, const Scene& after) {
  if (before == after) return {};
  std::unordered_map<const View*, const SceneView*> old;
  old.reserve(before.size());
  for (const SceneView& s : before) old.emplace(s.view, &s);
  PixelRect damage;
  for (const SceneView& s : after) {
    auto it = old.find(s.view);
    if (it == old.end()) {
      damage = bounding(damage, s.area);
      continue;
    }
    if (!(*it->second == s)) damage = bounding(damage, bounding(s.area, it->second->area));
    old.erase(it);
  }
  for (const auto& [view, s] : old) damage = bounding(damage, s->area);
  return damage;
}

bool write_png(const Framebuffer& fb, const std::string& path) {
  if (fb.width <= 0 || fb.height <= 0) return false;
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row(static_cast<size_t>(fb.width) * 4);
  volatile bool ok = false;  // set after setjmp
  if (info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(fb.width), static_cast<png_uint_32>(fb.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < fb.height; ++y) {
      const uint8_t* s = &fb.pixels[static_cast<size_t>(y) * fb.width * 4];
      for (int x = 0; x < fb.width; ++x) {
        uint32_t a = s[x * 4 + 3];
        for (int c = 0; c < 3; ++c) {
          uint32_t v = s[x * 4 + 2 - c];  // BGR to RGB
          row[x * 4 + c] = static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (v * 255 + a / 2) / a));
        }
        row[x * 4 + 3] = static_cast<uint8_t>(a);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, info);
    ok = true;
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  bool done = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  done = std::fclose(f) == 0 && done;
  if (done && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

}  // namespace plat
