#pragma once
// The text painter through which the graphic library draws and measures text
// with a text environment, and the engine's globals (default font, painter).
#include <cstdint>

struct TEXTENV;
struct ZP_FONT;
struct KX_BITMAP;
struct KX_RECT;
struct KX_SIZE;
struct GraphicHint;
struct FONT_ENGINE_CONFIG;
struct ITextPainter;

// Slot order is fixed: the graphic library calls slots 1 to 5.
struct ITextPainterOps {
  void (*destruct)(ITextPainter* painter);
  int (*set_text_env)(ITextPainter* painter, TEXTENV* env);
  int (*draw_singleline)(ITextPainter* painter, KX_BITMAP* target, const char16_t* text, int count,
                         const KX_RECT* rect, int flags, const GraphicHint* hint);
  int (*draw_multiline)(ITextPainter* painter, KX_BITMAP* target, const char16_t* text, int count,
                        const KX_RECT* rect, int flags, const GraphicHint* hint);
  int (*singleline_extent)(ITextPainter* painter, const char16_t* text, int count, KX_SIZE* size);
  int (*multiline_extent)(ITextPainter* painter, const char16_t* text, int count, int width, KX_SIZE* size);
  int (*tabbed_extent)(ITextPainter* painter, const char16_t* text, int count, int stop_count, const int* stops,
                       KX_SIZE* size);
  int (*tabbed_text_out)(ITextPainter* painter, KX_BITMAP* target, const char16_t* text, int count, int x, int y,
                         int stop_count, const int* stops, int origin, KX_SIZE* size);
};

struct ITextPainter {
  ITextPainterOps* ops;  // allocated with the painter
  TEXTENV* env;          // the last one given; not owned
  void* bitmap;          // never set here; freed by the destructor when it is
};

void __ITextPainter_Construct(ITextPainter* painter);
void __ITextPainter_Destruct(ITextPainter* painter);
// Remembers the environment; one without a font gets the default font. 0 for null.
int __ITextPainter_SetTextEnv(ITextPainter* painter, TEXTENV* env);
// Null when memory is short.
ITextPainter* FreeTypeTextPainter_New();
void ITextPainter_Delete(ITextPainter* painter);

struct TextGlobal {
  ZP_FONT* default_font;  // inner
  ITextPainter* painter;
};

// Fills `rect` (clamped to the target) but the pixels of `excluded`: alpha 0
// paints nothing, alpha 255 stores the colour word, others blend. 1.
int FreeTypeFillSolidRect(KX_BITMAP* target, const KX_RECT* rect, const KX_RECT* excluded, uint32_t color,
                          const GraphicHint* hint);
// result = rect cut to the target; 1 when something (in intersect_rect's
// sense) is left, else 0.
int IntersectBitmapRect(KX_RECT* result, const KX_BITMAP* target, const KX_RECT* rect);

// The first `n` characters of a line too wide for `width`, cut so that
// "..." fits: a new buffer (the caller frees it) or `text` itself when
// nothing had to be cut. *count_out is the new length.
char16_t* EllipsisLine(TEXTENV* env, const char16_t* text, int n, int width, const int32_t* advances,
                       int* count_out);
// Where the first line of `count` units breaks at `width`: *break_out the
// units of the first line (left alone for one line, or when size_in is
// narrower than the text), *extent the first line's size. 1 for a null or
// empty text or missing outputs; 0 when the font cannot be used.
int FreeTypeTextPainter_GetSinglelineTextExtentEx(ITextPainter* painter, const char16_t* text, int count, int width,
                                                  const KX_SIZE* size_in, int* break_out, KX_SIZE* extent);
// The last visible line of wrapped text with "..." at its end: a new buffer
// the caller frees (null when memory is short), its length and width.
char16_t* ForceDoEllipsis(TEXTENV* env, const char16_t* text, int n, int width, const int32_t* advances,
                          int* count_out, int* width_out);
// One laid-out line aligned in its line box; 0 for a count below 1.
int DrawLine(TEXTENV* env, KX_BITMAP* target, const char16_t* text, int count, int width, int reserved,
             const KX_RECT* box, int flags, const GraphicHint* hint);
// One run with its top-left at (x, y), clipped to `box` (which mode 3 fills
// first with the background colour). 1 when drawn or nothing was to be drawn
// inside the box; 0 for a null text or a run that could not be drawn.
int FreeTypeTextOut(TEXTENV* env, KX_BITMAP* target, int x, int y, const KX_RECT* box, const char16_t* text,
                    int count, int mode, const GraphicHint* hint);

// Text cut at TAB characters, each segment on one line, the pen moved to the
// next tab stop before every segment but the first. One stop is an interval
// (at least 1); several are positions from `origin`, then the default
// interval of eight average character widths. Drawing when `target` is set.
// *size = (final pen - x, the last segment's height, or the font's height).
// 0 when the font cannot be used, else 1.
int FreeTypeTabbedTextOutImpl(TEXTENV* env, KX_BITMAP* target, const char16_t* text, int count, int x, int y,
                              int stop_count, const int* stops, int origin, KX_SIZE* size, const GraphicHint* hint);

// Null while the text engine is stopped.
extern TextGlobal* g_lpTextGlobal;

// 1; on any failure the start is undone and 0 returned.
int InitTextEngine(const FONT_ENGINE_CONFIG* settings);
int UninitTextEngine();
