/*
 * Plays a GIF in a widget by decoding one image at a time with giflib and composing it in 32-bit
 * pixels. One buffer holds two screen-sized pictures: the current one, which the frame's bitmap
 * shows, and the saved one, from which the next image starts. update_gif takes the timer away, has
 * gif_get_next_frame compose the next picture, sets the timer for that picture's delay and
 * invalidates the widget; render_gif then blends the part that lies on the canvas. The file is
 * read forwards only, so a repeat seeks back to the screen descriptor. The decoder reads through
 * the file handle, so it must be closed before the file.
 */
#include "toolkit/graphic/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/image_loader.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr int kDefaultDelay = 10;  // hundredths of a second, without a graphic control block

// UserData points at the GIF's own file field, so the object must stay at its address while the
// decoder lives.
int read_input(GifFileType* decoder, GifByteType* buffer, int count) {
  return gif_custom_read(*static_cast<int*>(decoder->UserData), buffer, count);
}

uint32_t* current_image(GIF* gif) { return reinterpret_cast<uint32_t*>(gif->buffers); }
// The saved picture follows the current one directly: on a 100 x 50 screen it starts at pixel
// 5000.
uint32_t* saved_image(GIF* gif) { return current_image(gif) + int64_t(gif->width) * gif->height; }

// The 64-bit parameters keep the product of two int sides from overflowing.
bool bounded(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= KX_IMAGE_MAX_SIDE && h <= KX_IMAGE_MAX_SIDE && w * h <= KX_IMAGE_MAX_PIXELS;
}

// The part of a frame rectangle inside the logical screen.
struct Span {
  // right and bottom are exclusive.
  int left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};
// On a screen 100 wide, a frame at left 90 with width 30 gives 90 to 100; one at left 120 gives
// 100 to 100, which is empty. The sums are 64-bit so that they cannot overflow. Left and Top must
// not be negative, which decode_image checks first.
Span on_screen(const GIF* gif, const GifImageDesc& d) {
  return {std::min(d.Left, gif->width), std::min(d.Top, gif->height),
          int(std::min<int64_t>(int64_t(d.Left) + d.Width, gif->width)),
          int(std::min<int64_t>(int64_t(d.Top) + d.Height, gif->height))};
}

// The giflib decoder keeps a record of every image it has seen; playing
// for ever must not grow it.
void forget_saved_images(GifFileType* decoder) {
  // A null array and a count of 0 make the decoder start a new record at the next image.
  GifFreeSavedImages(decoder);
  decoder->SavedImages = nullptr;
  decoder->ImageCount = 0;
}

// The image data of a frame with nothing to decode, skipped.
bool skip_image_data(GifFileType* decoder) {
  // The compressed blocks must still be read up to the terminator, or the next record would be
  // looked for in the middle of them.
  int code_size = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(decoder, &code_size, &block) != GIF_OK) return false;
  while (block)
    if (DGifGetCodeNext(decoder, &block) != GIF_OK) return false;
  return true;
}

// Starts from the saved picture, draws the image over it, then prepares the saved picture for the
// next image as the disposal asks. False means the stream cannot be continued; the current picture
// may then be half drawn.
bool decode_image(GIF* gif, int transparent, int disposal) {
  GifFileType* d = gif->decoder;
  if (DGifGetImageDesc(d) != GIF_OK) return false;
  const GifImageDesc desc = d->Image;
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : d->SColorMap;
  if (!map || !map->Colors) return false;  // nothing to take colours from
  if (desc.Width < 0 || desc.Height < 0 || desc.Left < 0 || desc.Top < 0) return false;
  const int64_t pixels = int64_t(gif->width) * gif->height;
  std::memcpy(current_image(gif), saved_image(gif), size_t(pixels) * 4);
  const Span s = on_screen(gif, desc);
  if (desc.Width == 0 || desc.Height == 0) {
    if (!skip_image_data(d)) return false;
  } else {
    if (!bounded(desc.Width, desc.Height)) return false;
    // A frame may be wider than the screen, and the decoder writes whole rows, so the buffer must
    // hold the frame's width and not just the visible part.
    if (desc.Width > gif->line_size) {
      kx_free(gif->line);
      gif->line = graphic_alloc_zeroed<uint8_t>(uint64_t(desc.Width));
      // A size of 0 after a failed allocation makes a later frame allocate again.
      gif->line_size = gif->line ? desc.Width : 0;
      if (!gif->line) return false;
    }
    // Interlaced rows arrive in four passes. For a height of 10 they are 0 and 8, then 4, then 2
    // and 6, then 1, 3, 5, 7 and 9.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
      const int step = desc.Interlace ? kStep[p] : 1;
      for (int row = desc.Interlace ? kStart[p] : 0; row < desc.Height; row += step) {
        // Rows outside the screen are decoded too, since the decoder delivers them in sequence;
        // they are dropped just below.
        if (DGifGetLine(d, gif->line, desc.Width) != GIF_OK) return false;
        const int y = desc.Top + row;
        if (y >= s.bottom || s.right <= s.left) continue;
        CopyGIF(reinterpret_cast<uint8_t*>(current_image(gif) + int64_t(y) * gif->width + s.left), gif->line,
                s.right - s.left, transparent, map, gif->transparency);
      }
    }
  }
  // Disposal 2 clears the frame's area in the saved picture only, so this image still shows in
  // full and the clearing appears with the next one. Disposal 3 leaves the saved picture as it was
  // before this image. Any other value keeps the image as the base for the next.
  if (disposal == 2) {
    const uint32_t fill = transparent >= 0 ? gif->transparent_fill : gif->background_color;
    if (!s.empty())
      for (int y = s.top; y < s.bottom; ++y)
        FillGIF(saved_image(gif) + int64_t(y) * gif->width + s.left, fill, s.right - s.left);
  } else if (disposal != 3) {
    std::memcpy(saved_image(gif), current_image(gif), size_t(pixels) * 4);
  }
  forget_saved_images(d);
  return true;
}

// Reads one extension with all its sub-blocks. The outputs change only for a graphic control
// block, so values from an earlier one last until the next image. In each sub-block, byte 0 is the
// length.
bool read_extension(GIF* gif, int* delay, int* disposal, int* transparent) {
  GifFileType* d = gif->decoder;
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(d, &code, &block) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block) {
    // A flag byte of 0x09 means a transparent index is given (bit 0) and disposal 2 (bits 2 to 4).
    // Delay bytes 0x2C, 0x01 make 300 hundredths of a second.
    if (block[0] >= 4) {  // a shorter block holds no fields to read
      *transparent = (block[1] & 1) ? block[4] : -1;
      *delay = block[2] | (block[3] << 8);
      *disposal = (block[1] >> 2) & 7;
    }
    block = nullptr;
    if (DGifGetExtensionNext(d, &block) != GIF_OK) return false;
  }
  // The length is tested before the compare, which therefore stays inside the sub-block.
  const bool looping =
      code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11 && std::memcmp(block + 1, "NETSCAPE2.0", 10) == 0;
  if (looping) {
    if (DGifGetExtensionNext(d, &block) != GIF_OK) return false;
    while (block) {
      // The limit counts repeats after the first pass. A stored 3 gives 2, so three passes; a
      // stored 1 gives 0, so no repeat; a stored 0 wraps to 4294967295, in practice endless.
      // Without this block the limit stays 0 and the file plays once.
      if (block[0] == 3 && (block[1] & 7) == 1) gif->loop_limit = uint32_t(block[2] | (block[3] << 8)) - 1u;
      if (DGifGetExtensionNext(d, &block) != GIF_OK) return false;
    }
    return true;
  }
  while (block)
    if (DGifGetExtensionNext(d, &block) != GIF_OK) return false;
  return true;
}

bool rewind(GIF* gif) {
  // Skips the 6-byte signature, so that reading goes on at the screen descriptor.
  if (kx_setfilepos(gif->file, 6) != 0) return false;
  // Reading the descriptor puts a new colour map in this field, so the old one is freed first.
  GifFreeMapObject(gif->decoder->SColorMap);
  gif->decoder->SColorMap = nullptr;
  if (DGifGetScreenDesc(gif->decoder) != GIF_OK) return false;
  forget_saved_images(gif->decoder);
  ++gif->loops_done;
  gif->images_in_pass = 0;
  return true;
}

// The cleared pointer makes render_gif draw nothing and the next gif_get_next_frame build a new
// frame.
void fail_frame(GIF* gif) {
  gif_destroy_frame(gif->frame);
  gif->frame = nullptr;
}

// A negative delay sets no timer; that is how a finished animation comes to rest.
int arm(GIF* gif, int delay) { return delay < 0 ? 0 : add_timer(gif->widget, gif->timer_id, delay); }

}  // namespace

void FillGIF(uint32_t* dest, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) dest[i] = value;
}

void CopyGIF(uint8_t* dest, const uint8_t* indices, int count, int transparent_index, const ColorMapObject* map,
             int transparency) {
  const int colours = map ? map->ColorCount : 0;
  for (int i = 0; i < count; ++i, dest += 4) {
    const int index = indices[i];
    if (index == transparent_index || index >= colours) {
      // The colour bytes stay as they are and only alpha is set. An index beyond the colour map
      // takes this path too, so nothing is read past the map's end.
      dest[3] = transparency ? 0 : 255;
      continue;
    }
    const GifColorType& c = map->Colors[index];
    // Blue first: on a little-endian machine this gives the 0xAARRGGBB words that FillGIF writes.
    dest[0] = c.Blue;
    dest[1] = c.Green;
    dest[2] = c.Red;
    dest[3] = 255;
  }
}

// Null for a null path, an unreadable file, a screen outside the size limits or short memory, with
// everything opened so far closed again. A first image that fails to decode does not count as
// failure: the GIF is returned without a frame.
GIF* create_gif(const char* path, WIDGET* widget, const KX_RECT* rect, int timer_id, int start) {
  if (!path) return nullptr;
  GIF* gif = graphic_alloc_zeroed<GIF>();
  if (!gif) return nullptr;
  gif->file = gif_custom_open(path);
  int error = 0;
  if (gif->file >= 0) gif->decoder = DGifOpen(&gif->file, read_input, &error);
  if (!gif->decoder || !bounded(gif->decoder->SWidth, gif->decoder->SHeight)) {
    if (gif->decoder) DGifCloseFile(gif->decoder, &error);
    if (gif->file >= 0) gif_custom_close(gif->file);
    kx_free(gif);
    return nullptr;
  }
  GifFileType* d = gif->decoder;
  gif->transparent_fill = kWhite;
  gif->background_color = kWhite;
  gif->width = d->SWidth;
  gif->height = d->SHeight;
  gif->widget = widget;
  if (rect) gif->rect = *rect;
  gif->timer_id = timer_id;
  gif->transparency = 1;
  gif->blend_mode = 7;
  const size_t length = std::strlen(path);
  gif->path = graphic_alloc_zeroed<char>(length + 1);
  const int64_t pixels = int64_t(gif->width) * gif->height;
  // Eight bytes a pixel: two pictures of four bytes each.
  gif->buffers = graphic_alloc_zeroed<uint8_t>(uint64_t(pixels) * 8);
  gif->line = graphic_alloc_zeroed<uint8_t>(uint64_t(gif->width));
  gif->line_size = gif->width;
  if (!gif->path || !gif->buffers || !gif->line) {
    kx_free(gif->path);
    kx_free(gif->buffers);
    kx_free(gif->line);
    DGifCloseFile(d, &error);
    gif_custom_close(gif->file);
    kx_free(gif);
    return nullptr;
  }
  std::memcpy(gif->path, path, length);
  FillGIF(current_image(gif), kWhite, int(pixels * 2));
  if (d->SColorMap && d->SColorMap->Colors && d->SBackGroundColor >= 0 &&
      d->SBackGroundColor < d->SColorMap->ColorCount) {
    const GifColorType& c = d->SColorMap->Colors[d->SBackGroundColor];
    gif->background_color = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
  }
  if (start) {
    // Decoded before the start, because start_gif takes its delay from the frame.
    gif_get_next_frame(gif);
    start_gif(gif);
  }
  return gif;
}

// Reads records until an image has been composed or the file has ended. The answer is the same
// frame object each time, still owned by the GIF, and its bitmap shares the current picture, so
// the next call changes what an earlier caller sees. Null after a read error.
GIF_FRAME* gif_get_next_frame(GIF* gif) {
  if (!gif || !gif->decoder) return nullptr;
  if (!gif->frame) {
    gif->frame = gif_construct_frame();
    if (!gif->frame) return nullptr;
    gif->frame->width = gif->width;
    gif->frame->height = gif->height;
    gif->frame->bitmap = create_bitmap_bind(gif->width, gif->height, gif->width * 4, gif->buffers);
    if (!gif->frame->bitmap) {
      fail_frame(gif);
      return nullptr;
    }
  }
  if (gif->status == GIF_STATUS_FINISHED) return gif->frame;
  // Set afresh in each call, so a control block applies only to the image that follows it.
  int delay = kDefaultDelay, disposal = 0, transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif->decoder, &type) != GIF_OK) break;
    if (type == EXTENSION_RECORD_TYPE) {
      if (!read_extension(gif, &delay, &disposal, &transparent)) break;
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (!decode_image(gif, transparent, disposal)) break;
      ++gif->images_in_pass;
      // Hundredths of a second become milliseconds: the default 10 gives 100.
      gif->frame->delay = delay * 10;
      return gif->frame;
    } else if (type == TERMINATE_RECORD_TYPE) {
      // A pass that showed no image is not replayed: a loop of nothing
      // would spin here for ever.
      if (gif->loop_limit != 0 && gif->loops_done < gif->loop_limit && gif->images_in_pass > 0) {
        if (!rewind(gif)) break;
        // Values read after the last image of a pass must not reach the first image of the next.
        delay = kDefaultDelay, disposal = 0, transparent = -1;
        continue;
      }
      gif->status = GIF_STATUS_FINISHED;
      // The last picture stays in the frame; the negative delay keeps update_gif from setting the
      // timer again.
      gif->frame->delay = -1;
      return gif->frame;
    } else {
      break;
    }
  }
  fail_frame(gif);
  return nullptr;
}

int start_gif(GIF* gif) {
  if (!gif) return -1;
  if (gif->status == GIF_STATUS_PLAYING) return 0;
  const int delay = gif->frame ? gif->frame->delay : -1;
  // A delay of 0 would leave no pause between images, so a fixed one takes its place, here and in
  // update_gif.
  arm(gif, delay == 0 ? 80 : delay);
  gif->status = GIF_STATUS_PLAYING;
  return 0;
}

int update_gif(GIF* gif) {
  if (!gif) return -1;
  // Removed first, even when nothing is playing, so that one timer at most is pending; it is set
  // again with the new image's own delay.
  remove_timer(gif->widget, gif->timer_id);
  if (gif->status != GIF_STATUS_PLAYING) return 0;
  GIF_FRAME* frame = gif_get_next_frame(gif);
  if (!frame) return -1;
  arm(gif, frame->delay == 0 ? 50 : frame->delay);
  invalidate_widget(gif->widget, &gif->rect);
  return 0;
}

int stop_gif(GIF* gif) {
  if (!gif) return -1;
  if (gif->status == GIF_STATUS_PLAYING) {
    remove_timer(gif->widget, gif->timer_id);
    gif->status = GIF_STATUS_STOPPED;
  }
  return 0;
}

// The visible part is the GIF's rectangle cut to the canvas and then to the frame, so the picture
// is cropped but never scaled. With the GIF at left 10 and the canvas at left 30, drawing starts
// at canvas column 0 and picture column 20.
int render_gif(GIF* gif, CANVAS* canvas) {
  if (!gif || !canvas || !gif->frame || !gif->frame->bitmap) return -1;
  KX_RECT k{}, v{};
  get_canvas_rect(canvas, &k);
  if (intersect_rect(&v, &gif->rect, &k) != 0 || v.right <= v.left || v.bottom <= v.top) return 0;
  const KX_RECT f{gif->rect.left, gif->rect.top, gif->rect.left + gif->frame->width,
                  gif->rect.top + gif->frame->height};
  if (intersect_rect(&v, &v, &f) != 0 || v.right <= v.left || v.bottom <= v.top) return 0;
  const KX_RECT target{v.left - k.left, v.top - k.top, v.right - k.left, v.bottom - k.top};
  const KX_RECT source{v.left - gif->rect.left, v.top - gif->rect.top, v.right - gif->rect.left,
                       v.bottom - gif->rect.top};
  blend_bitmap_to_canvas(canvas, gif->frame->bitmap, &target, &source, 255, gif->blend_mode);
  return 0;
}

int destroy_gif(GIF* gif) {
  if (!gif) return 0;
  // Takes a pending timer away before the object it serves is freed.
  stop_gif(gif);
  if (gif->decoder) {
    int error = 0;
    DGifCloseFile(gif->decoder, &error);
    gif_custom_close(gif->file);
  }
  kx_free(gif->path);
  kx_free(gif->buffers);
  kx_free(gif->line);
  // The frame's bitmap only borrows the pixels; the buffer is freed separately, above.
  gif_destroy_frame(gif->frame);
  kx_free(gif);
  return 0;
}

int get_gif_status(const GIF* gif) { return gif ? gif->status : -1; }
int get_gif_width(const GIF* gif) { return gif ? gif->width : 0; }
int get_gif_height(const GIF* gif) { return gif ? gif->height : 0; }

int get_gif_rect(const GIF* gif, KX_RECT* rect) {
  if (!gif || !rect) return -1;
  *rect = gif->rect;
  return 0;
}

int set_gif_rect(GIF* gif, const KX_RECT* rect) {
  if (!gif || !rect) return -1;
  gif->rect = *rect;
  return 0;
}

// Applies to images decoded from now on; pixels already composed keep their alpha.
int set_gif_support_transparent(GIF* gif, int flag) {
  if (gif) gif->transparency = flag;
  return 0;
}

int set_gif_blend_mode(GIF* gif, int mode) {
  if (gif) gif->blend_mode = mode;
  return 0;
}

GIF_FRAME* gif_construct_frame() { return graphic_alloc_zeroed<GIF_FRAME>(); }

void gif_destroy_frame(GIF_FRAME* frame) {
  if (!frame) return;
  destroy_bitmap(frame->bitmap);
  kx_free(frame);
}

// The frame takes the bitmap over and gif_destroy_frame destroys it. The bitmap held before is
// left to the caller.
int gif_set_frame_bitmap(GIF_FRAME* frame, KX_BITMAP* bitmap) {
  if (!frame) return -1;
  frame->bitmap = bitmap;
  return 0;
}
KX_BITMAP* gif_get_frame_bitmap(const GIF_FRAME* frame) { return frame ? frame->bitmap : nullptr; }
int gif_set_frame_delay(GIF_FRAME* frame, int delay) {
  if (!frame) return -1;
  frame->delay = delay;
  return 0;
}
// A null frame answers -1, the same value that marks a finished animation.
int gif_get_frame_delay(const GIF_FRAME* frame) { return frame ? frame->delay : -1; }
int gif_set_frame_width(GIF_FRAME* frame, int width) {
  if (!frame) return -1;
  frame->width = width;
  return 0;
}
int gif_set_frame_height(GIF_FRAME* frame, int height) {
  if (!frame) return -1;
  frame->height = height;
  return 0;
}
