#pragma once
// Animated GIF pictures, decoded one frame per timer tick of their widget
// into a full-size 32-bit image shown through a bitmap view. Memory is two
// full images and one line, whatever the number of frames.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct KX_BITMAP;
struct CANVAS;
struct WIDGET;
struct GifFileType;

struct GIF_FRAME {
  int32_t width;
  int32_t height;
  int32_t delay;       // ms until the next frame; -1 after the last one
  KX_BITMAP* bitmap;   // view of the current image; owned
};

constexpr int32_t GIF_STATUS_CREATED = 0;
constexpr int32_t GIF_STATUS_PLAYING = 1;
constexpr int32_t GIF_STATUS_STOPPED = 2;
constexpr int32_t GIF_STATUS_FINISHED = 3;

struct GIF {
  int32_t width;  // logical screen
  int32_t height;
  uint32_t loop_limit;  // looping extension's count - 1; 0 = no replay
  uint32_t loops_done;
  int32_t status;
  uint8_t* buffers;  // current image, then saved image, B, G, R, A
  uint32_t transparent_fill;
  uint32_t background_color;
  WIDGET* widget;
  KX_RECT rect;
  int32_t timer_id;
  GifFileType* decoder;  // owned
  char* path;            // owned
  int32_t transparency;  // 1: a frame's transparent colour gets alpha 0
  int32_t blend_mode;
  GIF_FRAME* frame;  // owned
  // Below: this build's own bookkeeping.
  int32_t file;          // runtime file the decoder reads
  uint8_t* line;         // one row of colour indices, as wide as the widest frame so far
  int32_t line_size;
  int32_t images_in_pass;  // a pass without any image is not replayed
};

// Null when memory is short, the file cannot be opened or its screen is
// empty or too large for the image limits. With start, the first frame is
// decoded and the animation plays.
GIF* create_gif(const char* path, WIDGET* widget, const KX_RECT* rect, int timer_id, int start);
GIF_FRAME* gif_get_next_frame(GIF* gif);
int start_gif(GIF* gif);
// The timer handler: the next frame, the timer armed with its delay, the
// rectangle repainted. -1 when the frame cannot be decoded.
int update_gif(GIF* gif);
int stop_gif(GIF* gif);
// The current frame unscaled at the rectangle's top-left, clipped to it.
int render_gif(GIF* gif, CANVAS* canvas);
int destroy_gif(GIF* gif);

int get_gif_status(const GIF* gif);
int get_gif_width(const GIF* gif);
int get_gif_height(const GIF* gif);
int get_gif_rect(const GIF* gif, KX_RECT* rect);
int set_gif_rect(GIF* gif, const KX_RECT* rect);
int set_gif_support_transparent(GIF* gif, int flag);
int set_gif_blend_mode(GIF* gif, int mode);

GIF_FRAME* gif_construct_frame();
void gif_destroy_frame(GIF_FRAME* frame);
int gif_set_frame_bitmap(GIF_FRAME* frame, KX_BITMAP* bitmap);
KX_BITMAP* gif_get_frame_bitmap(const GIF_FRAME* frame);
int gif_set_frame_delay(GIF_FRAME* frame, int delay);
int gif_get_frame_delay(const GIF_FRAME* frame);
int gif_set_frame_width(GIF_FRAME* frame, int width);
int gif_set_frame_height(GIF_FRAME* frame, int height);

struct ColorMapObject;
void FillGIF(uint32_t* dest, uint32_t value, int count);
// One row of colour indices to pixels. The transparent index, and an index
// the map does not hold, write only alpha (0, or 255 without transparency).
void CopyGIF(uint8_t* dest, const uint8_t* indices, int count, int transparent_index, const ColorMapObject* map,
             int transparency);
