#pragma once
// The YUV video renderer: one GLES2 context per renderer, frames uploaded as
// sub-images into textures allocated once per geometry, converted (BT.601,
// studio or full range, as the player says) and scaled in the fragment shader, with a logo laid over the
// picture, and the picture presented into the video view's layer.
//
// Frames come from the player's rendering thread while geometry, logo and
// size mode come from the UI thread: every call takes the renderer's lock and
// makes the context current on the calling thread for its GL work, releasing
// it before it returns.
#include <GLES2/gl2.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/gl.h"
#include "platform/object.h"
#include "toolkit/graphic/geometry.h"

// The player library's frame-type query: writes the layout of the frames it
// hands to video windows (3 planar YUV 4:2:0, 6 Y then U,V pairs, anything
// else R,G,B,A) and answers 0. The player registers it at start and null at
// stop. The renderer asks at a geometry change only, never per frame.
using EUI_VIDEO_FRAME_TYPE_QUERY = int (*)(int* type);
void eui_set_video_frame_type_query(EUI_VIDEO_FRAME_TYPE_QUERY query);
// The registered query's answer; 1 (four bytes per pixel) with none.
int eui_get_video_frame_type();
// The player library's colour query for its YUV frames: 1 in full_range for
// samples of 0-255 (else 16-235), 1 in bt709 for the BT.709 matrix (else
// BT.601); answers 0. Asked with the frame type, at a geometry change.
using EUI_VIDEO_COLOUR_QUERY = int (*)(int* full_range, int* bt709);
void eui_set_video_colour_query(EUI_VIDEO_COLOUR_QUERY query);
// The registered query's answer; video range and BT.601 with none.
void eui_get_video_colour(bool* full_range, bool* bt709);

// Bytes of a w x h frame of a frame type, packed without row padding: Y, then
// two chroma planes (type 3) or chroma pairs (type 6) of (w/2) x ((h+1)/2);
// R,G,B,A for other types. 0 for a side of 0 or less.
uint64_t video_frame_length(int type, int w, int h);

// Compiles a shader; 0 on failure (the compiler's log printed when it says
// more than one character).
GLuint LoadShader(GLenum type, const char* source);

class ES2Renderer : public plat::Object {
 public:
  // A renderer with its context, framebuffer and a first program; null when
  // any of them cannot be made.
  static ES2Renderer* create();
  // Makes a renderer on the calling thread and drops it, so that what the
  // driver does once per process (its start, its compiler's first programs)
  // is done; for plat::GlContext::warm_up.
  static void prepare_driver();

  // Colour storage from the layer (its size in pixels); true when the
  // framebuffer is complete.
  bool resizeFromLayer(plat::GlLayer* layer);
  // Geometry and textures for frames of the source's size shown in the
  // destination. 1 without both rectangles (only the texture coordinates are
  // recomputed), or for sizes no texture can hold (the renderer then draws
  // no frames until a good geometry); OUT_OF_MEMORY when the initial fill
  // cannot be allocated; else 0.
  int set_video_rect(const KX_RECT* dst, const KX_RECT* src);
  // Logo pixels R,G,B,A, shown with their top-left pixel at (left + 1,
  // top + 1) of the destination. Any argument missing removes the logo and
  // answers 0.
  int set_video_logo(const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size);
  // Uploads and draws one frame of the current geometry's layout, then
  // presents it; answers whether the picture was presented. Callers check
  // the frame's length with frame_fits() first.
  int render_buffer(const uint8_t* frame);
  // Draws the textures again and presents; 0.
  int refresh_video();
  // 0 fit, 1 fill, 2 actual size; other values keep the coordinates. Does
  // not redraw; 0.
  int set_size_mode(int mode);
  int get_size_mode();
  // Whether a frame of len bytes holds a whole frame of the current geometry
  // (false while there is none).
  bool frame_fits(uint64_t len);

  // What the geometry worked out, for tests.
  struct Geometry {
    bool valid = false;
    bool yuv = false;
    int frame_type = 0;
    bool full_range = false, bt709 = false;
    float scale = 0;  // S, the fit scale
    float vec_ratio = 0;
    int tw = 0, th = 0;  // the viewport in frame pixels
    int pw = 0, ph = 0;  // the picture textures
    int y_x = 0, y_y = 0;  // where the Y plane (or the RGBA picture) lands
    float sprite_tex_x = 0, sprite_tex_y = 0;
    float texcoords[8] = {};  // s, t of the four vertices, for the size mode
    int logo_w = 0, logo_h = 0;  // the logo texture, 0 without one
    float logo_texcoords[8] = {};
    int backing_width = 0, backing_height = 0;
  };
  Geometry geometry();

 protected:
  ~ES2Renderer() override;

 private:
  class Scope;

  ES2Renderer() = default;
  bool init();
  bool loadShaders();
  bool linkProgram(GLuint prog);
  bool compileShader(GLuint* shader, GLenum type, const char* file);
  bool validateProgram(GLuint prog);
  void end_yuv_texture();
  void use_program_and_arrays();
  void update_texcoords();
  void drop_picture_textures();
  int set_video_logo_locked(const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size);
  void draw();

  std::recursive_mutex mu_;
  int depth_ = 0;  // nesting of Scope on the thread holding mu_
  plat::Ref<plat::GlContext> context;
  int backingWidth = 0, backingHeight = 0;
  GLuint defaultFramebuffer = 0, colorRenderbuffer = 0;
  GLuint program = 0;
  GLuint spriteTexture = 0;
  GLuint logo_texture = 0;
  KX_RECT video_rect{}, video_src_rect{};
  int size_mode = 0;
  float vec_ratio = 0;
  float sprite_tex_x = 0, sprite_tex_y = 0;

  // Picture state, one set per renderer.
  bool yuv_ = false;
  bool has_geometry_ = false;
  int frame_type_ = 1;
  bool full_range_ = false, bt709_ = false;
  GLint loc_matrix_ = -1, loc_offset_ = -1;
  GLint loc_y_ = -1, loc_u_ = -1, loc_v_ = -1, loc_logo_ = -1, loc_use_logo_ = -1;
  int tw_ = 0, th_ = 0, pw_ = 0, ph_ = 0;
  float scale_ = 0;
  int xoff_ = 0, yoff_ = 0;  // the frame's nominal place in the viewport
  float shift_s_ = 0, shift_t_ = 0;  // from the nominal place to where frames land
  int logo_w_ = 0, logo_h_ = 0;
  std::vector<uint8_t> staging_;
  GLuint yuv_textures_[3] = {0, 0, 0};
  GLenum chroma_format_ = GL_ALPHA;
  GLint max_texture_ = 0;
  float spriteVertices[8] = {-1, 1, 1, 1, -1, -1, 1, -1};
  float spriteTexcoords[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  float logoTexcoords[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  float drawTexcoords_[8] = {0, 0, 1, 0, 0, 1, 1, 1};  // spriteTexcoords moved by the shift
};
