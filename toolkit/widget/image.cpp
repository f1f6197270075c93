/*
 * Shows one picture per widget and picks the decoder from the file's content. Loading drops what
 * was held, notes the path, reads two bytes and fills either gif or picture, so only one of them
 * is set at a time. Rendering tests gif first and otherwise blends the visible part of the bitmap,
 * while timer events move a GIF forward. Reloading and destruction share one release routine.
 */
#include "toolkit/widget/image.h"

#include <cstring>

#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/gif.h"
#include "toolkit/graphic/image_loader.h"
#include "toolkit/graphic/zeroed.h"

namespace {

// Checks the type before the cast, so null or another kind of widget gives null and the callers
// turn that into an error or a call without effect.
IMAGE* as_image(const WIDGET* w) {
  return w && w->type == WIDGET_TYPE_IMAGE ? reinterpret_cast<IMAGE*>(const_cast<WIDGET*>(w)) : nullptr;
}

// Resets each pointer it releases, so it can run again on an emptied widget. A picture is
// destroyed only when owns_picture is set, otherwise just forgotten. The stored picture size is
// left to the caller.
void release_content(IMAGE* image) {
  kx_free(image->path);
  image->path = nullptr;
  if (image->owns_picture) destroy_bitmap(image->picture);
  image->picture = nullptr;
  image->owns_picture = 0;
  destroy_gif(image->gif);
  image->gif = nullptr;
}

int image_destroy_handler(WIDGET* w, int, void*, int*) {
  IMAGE* image = as_image(w);
  if (!image) return -1;
  release_content(image);
  return 0;
}

int image_timer_handler(WIDGET* w, int, void* param, int*) {
  IMAGE* image = as_image(w);
  // Ticks of other timers are ignored, so they do not speed up the animation.
  if (image && image->gif && event_value_of(param) == IMAGE_GIF_TIMER_ID) update_gif(image->gif);
  return 0;
}

int image_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  IMAGE* image = as_image(w);
  if (!image) return 1;
  if (image->gif) return render_gif(image->gif, canvas);
  if (!image->picture) return 0;
  // r is the widget, k the canvas area, p the unscaled picture and i what they share. With r
  // 0,0,200,200, k 50,20,300,300 and a picture of 100 by 80, i ends as 50,20,100,80; the
  // destination is then 0,0,50,60 and the source 50,20,100,80. An empty overlap is a success with
  // nothing drawn.
  KX_RECT r{}, k{}, i{};
  get_widget_client_rect(w, &r);
  get_canvas_rect(canvas, &k);
  if (intersect_rect(&i, &r, &k) != 0 || i.right <= i.left || i.bottom <= i.top) return 0;
  const KX_RECT p{r.left, r.top, r.left + image->picture->width, r.top + image->picture->height};
  if (intersect_rect(&i, &i, &p) != 0 || i.right <= i.left || i.bottom <= i.top) return 0;
  const KX_RECT destination{i.left - k.left, i.top - k.top, i.right - k.left, i.bottom - k.top};
  const KX_RECT source{i.left - r.left, i.top - r.top, i.right - r.left, i.bottom - r.top};
  blend_bitmap_to_canvas(canvas, image->picture, &destination, &source, 255, image->blend_mode);
  return 0;
}

}  // namespace

WIDGET* create_image(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  if (!rect) return nullptr;
  IMAGE* image = graphic_alloc_zeroed<IMAGE>();
  if (!image) return nullptr;
  WIDGET* w = &image->widget;
  construct_widget(w, id, parent, rect, visible, attributes, WIDGET_TYPE_IMAGE);
  connect_event(w, EVENT_DESTROY, nullptr, image_destroy_handler, 1);
  set_widget_render_handler(w, image_render);
  image->blend_mode = 7;
  final_init_widget(w, parent, rect, visible, attributes);
  return w;
}

int image_load_from_file(WIDGET* w, const char* path) {
  IMAGE* image = as_image(w);
  if (!image || !path) return -1;
  release_content(image);
  // Sizes are zeroed before the file is tried, so after a failed load the getters answer 0 instead
  // of the old picture's size.
  image->picture_width = image->picture_height = 0;
  const size_t length = std::strlen(path);
  image->path = graphic_alloc_zeroed<char>(length + 1);
  if (!image->path) return -1;
  std::memcpy(image->path, path, length);
  int fd = -1;
  if (kx_open_ex(path, KX_OPEN_READ, &fd) != 0) return -1;
  uint8_t head[2] = {};
  uint32_t got = 0;
  kx_read_full(fd, head, 2, &got);
  kx_close_ex(fd);
  if (got < 2) return -1;
  // Joined low byte first on any machine, so the constants read backwards: "BM" (0x42, 0x4D)
  // becomes 0x4D42 and "GI" becomes 0x4947. PNG files start with 0x89 0x50 and JPEG files with
  // 0xFF 0xD8.
  const uint16_t kind = uint16_t(head[0] | head[1] << 8);
  if (kind == 0x4947) {
    KX_RECT client{};
    get_widget_client_rect(w, &client);
    image->gif = create_gif(path, w, &client, IMAGE_GIF_TIMER_ID, 1);
    if (!image->gif) return -1;
    // One connection however many GIFs were loaded: a second would advance
    // the animation twice per tick.
    disconnect_event(w, EVENT_TIMER, w);
    connect_event(w, EVENT_TIMER, w, image_timer_handler, 0);
    image->picture_width = get_gif_width(image->gif);
    image->picture_height = get_gif_height(image->gif);
  } else {
    KX_BITMAP* picture = kind == 0x4D42   ? load_bitmap(path, 0)
                         : kind == 0x5089 ? load_png(path, 0)
                         : kind == 0xD8FF ? load_jpeg(path, 0)
                                          : nullptr;
    // An unknown kind arrives here as null too and fails like a file that would not decode.
    if (!picture) return -1;
    image->picture = picture;
    image->owns_picture = 1;
    image->picture_width = picture->width;
    image->picture_height = picture->height;
  }
  update_widget(w);
  return 0;
}

int image_set_gif_support_transparent(WIDGET* w, int flag) {
  if (IMAGE* image = as_image(w)) set_gif_support_transparent(image->gif, flag);
  return 0;
}

int image_set_blend_mode(WIDGET* w, int mode) {
  if (IMAGE* image = as_image(w)) {
    image->blend_mode = mode;
    set_gif_blend_mode(image->gif, mode);
  }
  return 0;
}

int image_get_width(const WIDGET* w) {
  const IMAGE* image = as_image(w);
  return image ? image->picture_width : 0;
}

int image_get_height(const WIDGET* w) {
  const IMAGE* image = as_image(w);
  return image ? image->picture_height : 0;
}
