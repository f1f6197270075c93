/*
 * Draws video frames, with a logo blended over them, into a layer-backed framebuffer through
 * OpenGL ES 2. set_video_rect does the planning: it fits the source into the destination, sizes
 * the textures, builds the shader for the frame type and puts in a transparent logo, so a caller's
 * logo must be set after it. render_buffer then copies a frame into those textures, draws one quad
 * and presents; refresh_video draws again without new pixels. These steps run inside a Scope,
 * which takes the lock and makes the context current, and has_geometry_ tells whether there is
 * anything to draw.
 */
#include "toolkit/ios_interface/es2_renderer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "runtime/common/errcode.h"
#include "runtime/common/log.h"

namespace {

// Atomic, so that a query can be set on one thread while another reads it; a reader loads the
// pointer once, then tests and calls that same copy.
std::atomic<EUI_VIDEO_FRAME_TYPE_QUERY> g_frame_type_query{nullptr};
std::atomic<EUI_VIDEO_COLOUR_QUERY> g_colour_query{nullptr};

// Texture units of the pictures and the logo.
constexpr int kUnitRgba = 0, kUnitLogo = 1, kUnitY = 2, kUnitU = 3, kUnitV = 4;
// The largest source side, whatever the GL allows.
constexpr int kMaxSourceSide = 8192;
// The picture textures stay within this many texels (64 MiB of RGBA).
constexpr int64_t kMaxTexels = int64_t{4096} * 4096;

const char kVertexShader[] =
    "attribute vec4 vPosition;\n"
    "attribute vec2 vTexCoord;\n"
    "attribute vec2 vLogoTexCoord;\n"
    "varying highp vec2 texCoord;\n"
    "varying highp vec2 logoTexCoord;\n"
    "void main() {\n"
    "  gl_Position = vPosition;\n"
    "  texCoord = vTexCoord;\n"
    "  logoTexCoord = vLogoTexCoord;\n"
    "}\n";

// Each plane is read from its alpha channel, which works alike for GL_ALPHA and GL_LUMINANCE_ALPHA
// textures. The offset is taken off before the matrix, and the logo is mixed in by its own alpha,
// so alpha 0 leaves the picture unchanged.
const char kYuvFragmentShader[] =
    "precision lowp float;\n"
    "varying highp vec2 texCoord;\n"
    "varying highp vec2 logoTexCoord;\n"
    "uniform sampler2D txture_y;\n"
    "uniform sampler2D txture_u;\n"
    "uniform sampler2D txture_v;\n"
    "uniform sampler2D logoTexture;\n"
    "uniform int nUseLogo;\n"
    "uniform mediump mat3 yuvMatrix;\n"
    "uniform mediump vec3 yuvOffset;\n"
    "void main() {\n"
    "  mediump vec3 yuv = vec3(texture2D(txture_y, texCoord).a, texture2D(txture_u, texCoord).a,\n"
    "                          texture2D(txture_v, texCoord).a) - yuvOffset;\n"
    "  vec3 rgb = yuvMatrix * yuv;\n"
    "  if (nUseLogo != 0) {\n"
    "    vec4 logo = texture2D(logoTexture, logoTexCoord);\n"
    "    rgb = mix(rgb, logo.rgb, logo.a);\n"
    "  }\n"
    "  gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

const char kRgbaFragmentShader[] =
    "precision lowp float;\n"
    "varying highp vec2 texCoord;\n"
    "varying highp vec2 logoTexCoord;\n"
    "uniform sampler2D txture_y;\n"
    "uniform sampler2D logoTexture;\n"
    "uniform int nUseLogo;\n"
    "void main() {\n"
    "  vec3 rgb = texture2D(txture_y, texCoord).rgb;\n"
    "  if (nUseLogo != 0) {\n"
    "    vec4 logo = texture2D(logoTexture, logoTexCoord);\n"
    "    rgb = mix(rgb, logo.rgb, logo.a);\n"
    "  }\n"
    "  gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

// The smallest power of two that is at least floor and at least n.
int64_t power_of_two(int64_t n, int64_t floor) {
  // floor must itself be a power of two above zero, or the loop gives another number or does not
  // end. power_of_two(300, 256) goes from 256 to 512 and returns 512.
  int64_t p = floor;
  while (p < n) p <<= 1;
  return p;
}

// Type 3 has separate U and V planes, type 6 one plane of alternating U and V bytes; other types
// are taken as four bytes a pixel.
bool is_yuv(int type) { return type == 3 || type == 6; }

// YUV to RGB by range and matrix, column by column (Y, U, V) as GLSL takes
// it, and what is taken off the samples first.
struct YuvColour {
  float matrix[9];
  float offset[3];
};
YuvColour yuv_colour(bool full_range, bool bt709) {
  // Luma gain and the R, G, B weights of the chroma.
  const float ky = full_range ? 1.0f : 1.164f;
  float rv, gu, gv, bu;
  if (bt709) {
    rv = full_range ? 1.5748f : 1.793f;
    gu = full_range ? 0.1873f : 0.213f;
    gv = full_range ? 0.4681f : 0.533f;
    bu = full_range ? 1.8556f : 2.112f;
  } else {
    rv = full_range ? 1.402f : 1.596f;
    gu = full_range ? 0.3441f : 0.391f;
    gv = full_range ? 0.7141f : 0.813f;
    bu = full_range ? 1.772f : 2.018f;
  }
  // The first column adds ky times Y to all three channels, the second gives U's share to G and B,
  // the third V's share to R and G. Limited-range black, Y = 16, samples as 16 / 255 = 0.0627 and
  // comes out near 0 after 0.0625 is taken off.
  return {{ky, ky, ky, 0.0f, -gu, bu, rv, -gv, 0.0f}, {full_range ? 0.0f : 0.0625f, 0.5f, 0.5f}};
}

// Fills staging with n bytes of v; false when the memory is not there.
bool fill(std::vector<uint8_t>& staging, size_t n, uint8_t v) {
  try {
    staging.assign(n, v);
    return true;
  } catch (const std::bad_alloc&) {
    staging = {};
    return false;
  }
}

// Swapping with an empty vector gives the memory back; clear() would keep the capacity, which can
// be 64 MiB.
void free_staging(std::vector<uint8_t>& staging) { std::vector<uint8_t>().swap(staging); }

// Works on the texture bound to the active unit. The minifying filter must not use mipmaps: only
// level 0 is uploaded, so the texture would be incomplete. Clamping makes coordinates outside 0 to
// 1 repeat the edge texels.
void texture_params(GLint min_filter, GLint mag_filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void delete_texture(GLuint* t) {
  if (*t) glDeleteTextures(1, t);
  *t = 0;
}

}  // namespace

void eui_set_video_frame_type_query(EUI_VIDEO_FRAME_TYPE_QUERY query) { g_frame_type_query.store(query); }

void eui_set_video_colour_query(EUI_VIDEO_COLOUR_QUERY query) { g_colour_query.store(query); }

void eui_get_video_colour(bool* full_range, bool* bt709) {
  int full = 0, matrix = 0;
  if (EUI_VIDEO_COLOUR_QUERY q = g_colour_query.load()) q(&full, &matrix);
  *full_range = full != 0;
  *bt709 = matrix != 0;
}

int eui_get_video_frame_type() {
  EUI_VIDEO_FRAME_TYPE_QUERY q = g_frame_type_query.load();
  // 1 stands when no query is set or the query leaves it alone, and is_yuv(1) is false, so the
  // default is four bytes a pixel.
  int type = 1;
  if (q) q(&type);
  return type;
}

uint64_t video_frame_length(int type, int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  const uint64_t luma = uint64_t(w) * uint64_t(h);
  if (!is_yuv(type)) return luma * 4;
  // Chroma width rounds down and height rounds up, as in set_video_rect and render_buffer. A 6 x 5
  // YUV frame takes 30 + 2 * (3 * 3) = 48 bytes.
  return luma + 2 * (uint64_t(w / 2) * uint64_t((h + 1) / 2));
}

GLuint LoadShader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  if (!shader) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  if (length > 1) {
    std::string log(size_t(length), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    kx_log_error("Error compiling shader:\n%s\n", log.c_str());
  }
  glDeleteShader(shader);
  return 0;
}

// The renderer's lock with its context current on this thread; the
// outermost scope releases the context again.
class ES2Renderer::Scope {
 public:
  explicit Scope(ES2Renderer* r) : r_(r), lock_(r->mu_) {
    // Only the outermost scope makes the context current; a nested one just checks that it still
    // is. depth_ is guarded by lock_, which is built before this body runs.
    if (r_->depth_++ == 0) ok_ = r_->context && r_->context->make_current();
    else ok_ = r_->context && r_->context->is_current();
  }
  ~Scope() {
    // Runs before lock_ is destroyed, so the context is let go while the lock is still held and
    // the next thread can then make it current.
    if (--r_->depth_ == 0 && r_->context) r_->context->release_current();
  }
  bool ok() const { return ok_; }

 private:
  ES2Renderer* r_;
  std::lock_guard<std::recursive_mutex> lock_;
  bool ok_ = false;
};

ES2Renderer* ES2Renderer::create() {
  auto* r = new ES2Renderer();
  if (!r->init()) {
    r->release();
    return nullptr;
  }
  return r;
}

// Runs all of init(), context and shaders included, on a renderer that is dropped at once; a
// failure is not reported.
void ES2Renderer::prepare_driver() {
  if (ES2Renderer* r = create()) r->release();
}

bool ES2Renderer::init() {
  context = plat::Ref<plat::GlContext>::adopt(plat::GlContext::create());
  if (!context) return false;
  Scope scope(this);
  if (!scope.ok()) return false;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_);
  // Rows come tightly packed; with GL's default alignment of 4, a 6-byte luma row would be read as
  // 8 bytes. The setting belongs to the context, so once is enough.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (!loadShaders()) return false;
  size_mode = 0;
  vec_ratio = 0;
  glGenFramebuffers(1, &defaultFramebuffer);
  // colorRenderbuffer names a texture, attached here as the framebuffer's colour target;
  // resizeFromLayer asks the layer for its storage.
  glGenTextures(1, &colorRenderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
  glBindTexture(GL_TEXTURE_2D, colorRenderbuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorRenderbuffer, 0);
  use_program_and_arrays();
  if (loc_use_logo_ >= 0) glUniform1i(loc_use_logo_, 0);
  return true;
}

ES2Renderer::~ES2Renderer() {
  if (!context) return;
  // The scope ends before the members go, so mu_ and context still exist when it unlocks. GL names
  // are deleted only with the context current.
  Scope scope(this);
  if (scope.ok()) {
    if (defaultFramebuffer) glDeleteFramebuffers(1, &defaultFramebuffer);
    defaultFramebuffer = 0;
    delete_texture(&colorRenderbuffer);
    delete_texture(&spriteTexture);
    delete_texture(&logo_texture);
    free_staging(staging_);
    if (program) glDeleteProgram(program);
    program = 0;
    if (yuv_) end_yuv_texture();
  }
}

bool ES2Renderer::loadShaders() {
  GLuint vertex = LoadShader(GL_VERTEX_SHADER, kVertexShader);
  if (!vertex) return false;
  // yuv_ chooses the shader, so set_video_rect sets it before calling.
  GLuint fragment = LoadShader(GL_FRAGMENT_SHADER, yuv_ ? kYuvFragmentShader : kRgbaFragmentShader);
  if (!fragment) {
    glDeleteShader(vertex);
    return false;
  }
  program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  // Locations bound before linking take effect at the link; use_program_and_arrays relies on 0, 1
  // and 2.
  glBindAttribLocation(program, 0, "vPosition");
  glBindAttribLocation(program, 1, "vTexCoord");
  glBindAttribLocation(program, 2, "vLogoTexCoord");
  if (!linkProgram(program)) {
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    glDeleteProgram(program);
    program = 0;
    return false;
  }
  // A uniform that the chosen shader does not have gets -1; the RGBA shader has no txture_u or
  // yuvMatrix, for example, which is why uses test for >= 0.
  loc_y_ = glGetUniformLocation(program, "txture_y");
  loc_u_ = glGetUniformLocation(program, "txture_u");
  loc_v_ = glGetUniformLocation(program, "txture_v");
  loc_logo_ = glGetUniformLocation(program, "logoTexture");
  loc_use_logo_ = glGetUniformLocation(program, "nUseLogo");
  loc_matrix_ = glGetUniformLocation(program, "yuvMatrix");
  loc_offset_ = glGetUniformLocation(program, "yuvOffset");
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  return true;
}

bool ES2Renderer::linkProgram(GLuint prog) {
  glLinkProgram(prog);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  return linked != 0;
}

bool ES2Renderer::compileShader(GLuint* shader, GLenum type, const char* file) {
  if (!shader || !file) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *shader = LoadShader(type, source.c_str());
  return *shader != 0;
}

bool ES2Renderer::validateProgram(GLuint prog) {
  glValidateProgram(prog);
  GLint length = 0;
  glGetProgramiv(prog, GL_INFO_LOG_LENGTH, &length);
  if (length > 1) {
    std::string log(size_t(length), '\0');
    glGetProgramInfoLog(prog, length, nullptr, log.data());
  }
  GLint status = 0;
  glGetProgramiv(prog, GL_VALIDATE_STATUS, &status);
  return status != 0;
}

// GL keeps the addresses of these member arrays and reads them at each draw, so new texture
// coordinates take effect without another call. The logo sampler is set after glUseProgram because
// glUniform writes to the program in use.
void ES2Renderer::use_program_and_arrays() {
  glUseProgram(program);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, spriteVertices);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, drawTexcoords_);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 0, logoTexcoords);
  glEnableVertexAttribArray(2);
  if (loc_logo_ >= 0) glUniform1i(loc_logo_, kUnitLogo);
}

bool ES2Renderer::resizeFromLayer(plat::GlLayer* layer) {
  Scope scope(this);
  if (!scope.ok()) return false;
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
  glActiveTexture(GL_TEXTURE0 + kUnitRgba);
  glBindTexture(GL_TEXTURE_2D, colorRenderbuffer);
  context->storage_from_layer(layer, &backingWidth, &backingHeight);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorRenderbuffer, 0);
  // The picture texture of unit 0 is bound again for drawing.
  glBindTexture(GL_TEXTURE_2D, spriteTexture);
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void ES2Renderer::end_yuv_texture() {
  if (yuv_textures_[0]) {
    glDeleteTextures(3, yuv_textures_);
    yuv_textures_[0] = yuv_textures_[1] = yuv_textures_[2] = 0;
    free_staging(staging_);
  }
}

void ES2Renderer::drop_picture_textures() {
  delete_texture(&logo_texture);
  logo_w_ = logo_h_ = 0;
  delete_texture(&spriteTexture);
  end_yuv_texture();
  free_staging(staging_);
}

void ES2Renderer::update_texcoords() {
  const float x = sprite_tex_x, y = sprite_tex_y;
  float s0, s1, t0, t1;
  // With a 200 x 100 frame in a 400 x 400 viewport, scale_ is 2 and vec_ratio 0.5. Mode 0 shows
  // the whole padded area, bars included. Mode 1 shows its middle half each way, so the frame
  // fills the viewport and loses its sides. Mode 2 spans twice the area, -0.5x to 1.5x, which is
  // one texel per viewport pixel. Another mode keeps the old coordinates.
  switch (size_mode) {
    case 0:
      s0 = 0, s1 = x, t0 = 0, t1 = y;
      break;
    case 1:
      s0 = x * (1 - vec_ratio) / 2, s1 = x * (1 + vec_ratio) / 2;
      t0 = y * (1 - vec_ratio) / 2, t1 = y * (1 + vec_ratio) / 2;
      break;
    case 2:
      s0 = x * (1 - scale_) / 2, s1 = x * (1 + scale_) / 2;
      t0 = y * (1 - scale_) / 2, t1 = y * (1 + scale_) / 2;
      break;
    default:
      return;
  }
  const float c[8] = {s0, t0, s1, t0, s0, t1, s1, t1};
  // spriteTexcoords is laid out as if the frame sat at its centred offset; drawTexcoords_ adds the
  // shift for the border texels. Even entries are s, odd ones t.
  for (int i = 0; i < 8; ++i) {
    spriteTexcoords[i] = c[i];
    drawTexcoords_[i] = c[i] + (i % 2 ? shift_t_ : shift_s_);
  }
}

int ES2Renderer::set_video_rect(const KX_RECT* dst, const KX_RECT* src) {
  Scope scope(this);
  // Without both rectangles the stored geometry stays; just the coordinates are worked out again.
  if (!dst || !src) {
    update_texcoords();
    return 1;
  }
  video_rect = *dst;
  video_src_rect = *src;
  const int64_t dw = int64_t(dst->right) - dst->left, dh = int64_t(dst->bottom) - dst->top;
  const int64_t w = int64_t(src->right) - src->left, h = int64_t(src->bottom) - src->top;
  const int64_t max_side = std::min<int64_t>(int64_t(max_texture_) - 2, kMaxSourceSide);
  if (!scope.ok() || dw <= 0 || dh <= 0 || w <= 0 || h <= 0 || w > max_side || h > max_side ||
      dw > max_texture_ || dh > max_texture_) {
    has_geometry_ = false;
    if (scope.ok()) drop_picture_textures();
    return 1;
  }
  glViewport(dst->left, dst->top, GLsizei(dw), GLsizei(dh));

  // The smaller of the two scales fits the frame; the viewport measured in
  // frame pixels then covers the frame in one direction and leaves bars in
  // the other.
  const float sx = float(dw) / float(w), sy = float(dh) / float(h);
  // Cross-multiplied integers compare dw / w with dh / h without rounding. For 400 x 400 over 200
  // x 100 this gives s = 2, ratio = 2 / 4 = 0.5 and tw = th = 200, and yoff becomes 50: 50 black
  // rows above the frame and 50 below.
  const float s = dw * h < w * dh ? sx : sy;
  const float ratio = s / std::max(sx, sy);
  // Float rounding can put the covering side one short of the frame.
  const int64_t tw = std::max<int64_t>(int64_t(float(dw) / s), w);
  const int64_t th = std::max<int64_t>(int64_t(float(dh) / s), h);

  const int type = eui_get_video_frame_type();
  const bool yuv = is_yuv(type);
  bool full_range = false, bt709 = false;
  if (yuv) eui_get_video_colour(&full_range, &bt709);
  const int64_t xoff = std::max<int64_t>((tw - w) >> 1, 0), yoff = std::max<int64_t>((th - h) >> 1, 0);
  const int64_t cw = w / 2, ch = (h + 1) / 2;
  // Where the frame lands: at least 2 texels (RGBA 1) in from the edge, so
  // that clamped sampling outside it finds the black fill.
  const int64_t px = yuv ? std::max<int64_t>(xoff, 2) : std::max<int64_t>(xoff, 1);
  const int64_t py = yuv ? std::max<int64_t>(yoff, 2) : std::max<int64_t>(yoff, 1);
  const int64_t cx = std::max<int64_t>(xoff / 2, 1), cy = std::max<int64_t>(yoff / 2, 1);
  // The textures hold the viewport, the placed frame and its chroma whole.
  const int64_t pw = power_of_two(std::max({tw + 2, px + w, 2 * (cx + cw)}), 256);
  const int64_t ph = power_of_two(std::max({th + 2, py + h, 2 * (cy + ch)}), 256);
  if (pw > max_texture_ || ph > max_texture_ || pw * ph > kMaxTexels) {
    has_geometry_ = false;
    drop_picture_textures();
    return 1;
  }

  scale_ = s;
  vec_ratio = ratio;
  tw_ = int(tw), th_ = int(th), pw_ = int(pw), ph_ = int(ph);
  xoff_ = int(xoff), yoff_ = int(yoff);
  // px can lie up to 2 texels right of xoff; this shift moves the sampling by the same amount, so
  // the picture stays centred. With xoff 0, px 2 and pw 256 it is 2 / 256.
  shift_s_ = float(px - xoff) / float(pw);
  shift_t_ = float(py - yoff) / float(ph);
  // The old textures go before new names are generated into the same fields, which would lose
  // them. The logo goes too.
  drop_picture_textures();
  sprite_tex_x = float(tw) / float(pw);
  sprite_tex_y = float(th) / float(ph);

  frame_type_ = type;
  yuv_ = yuv;
  full_range_ = full_range;
  bt709_ = bt709;
  if (program) glDeleteProgram(program);
  program = 0;
  if (!loadShaders()) {
    has_geometry_ = false;
    return 1;
  }
  // A new program starts with its uniforms at zero, so matrix, offset, logo switch and YUV
  // samplers are set again from here.
  use_program_and_arrays();

  // A failed fill is kept as the result and the steps go on; has_geometry_ then becomes false and
  // nothing is drawn.
  int result = 0;
  if (!yuv) {
    glActiveTexture(GL_TEXTURE0 + kUnitRgba);
    glGenTextures(1, &spriteTexture);
    glBindTexture(GL_TEXTURE_2D, spriteTexture);
    texture_params(GL_NEAREST, GL_LINEAR);
    if (fill(staging_, size_t(pw * ph * 4), 0))
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(pw), GLsizei(ph), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   staging_.data());
    else
      result = kx::OUT_OF_MEMORY;
  } else {
    chroma_format_ = type == 6 ? GL_LUMINANCE_ALPHA : GL_ALPHA;
    const YuvColour colour = yuv_colour(full_range, bt709);
    if (loc_matrix_ >= 0) glUniformMatrix3fv(loc_matrix_, 1, GL_FALSE, colour.matrix);
    if (loc_offset_ >= 0) glUniform3fv(loc_offset_, 1, colour.offset);
    glGenTextures(3, yuv_textures_);
    if (loc_y_ >= 0) glUniform1i(loc_y_, kUnitY);
    if (loc_u_ >= 0) glUniform1i(loc_u_, kUnitU);
    if (loc_v_ >= 0) glUniform1i(loc_v_, kUnitV);
    // The fill is black for the chosen range: luma 16 or 0, with chroma near the middle at 127 /
    // 255 = 0.498. It is what shows as bars around the frame.
    const struct {
      int unit;
      GLenum format;
      int64_t w, h, bytes;
      uint8_t value;
    } planes[3] = {{kUnitY, GL_ALPHA, pw, ph, 1, uint8_t(full_range ? 0 : 16)},
                   {kUnitU, chroma_format_, pw / 2, ph / 2, type == 6 ? 2 : 1, 127},
                   {kUnitV, chroma_format_, pw / 2, ph / 2, type == 6 ? 2 : 1, 127}};
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GLenum(GL_TEXTURE0 + planes[i].unit));
      glBindTexture(GL_TEXTURE_2D, yuv_textures_[i]);
      texture_params(GL_LINEAR, GL_LINEAR);
      if (fill(staging_, size_t(planes[i].w * planes[i].h * planes[i].bytes), planes[i].value))
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(planes[i].format), GLsizei(planes[i].w), GLsizei(planes[i].h), 0,
                     planes[i].format, GL_UNSIGNED_BYTE, staging_.data());
      else
        result = kx::OUT_OF_MEMORY;
    }
  }
  free_staging(staging_);
  has_geometry_ = result == 0;

  // The default logo: 16 x 16 transparent pixels.
  static const uint8_t kNoLogo[16 * 16 * 4] = {};
  const KX_RECT logo_rect{1, 1, 17, 17};
  const KX_SIZE logo_size{16, 16};
  set_video_logo_locked(&logo_rect, kNoLogo, &logo_size);
  update_texcoords();
  return result;
}

int ES2Renderer::set_video_logo(const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size) {
  Scope scope(this);
  if (!scope.ok()) return 1;
  return set_video_logo_locked(rect, pixels, size);
}

// The caller must hold a Scope. Missing or empty input turns the logo off and counts as success.
int ES2Renderer::set_video_logo_locked(const KX_RECT* rect, const uint8_t* pixels, const KX_SIZE* size) {
  auto no_logo = [this] {
    delete_texture(&logo_texture);
    logo_w_ = logo_h_ = 0;
    glUseProgram(program);
    if (loc_use_logo_ >= 0) glUniform1i(loc_use_logo_, 0);
  };
  if (!rect || !pixels || !size || size->x <= 0 || size->y <= 0 || rect->right <= rect->left ||
      rect->bottom <= rect->top) {
    no_logo();
    return 0;
  }
  const int64_t w = size->x, h = size->y;
  const int64_t vw = int64_t(video_rect.right) - video_rect.left, vh = int64_t(video_rect.bottom) - video_rect.top;
  // Two texels more than the logo: a transparent border on every side, so
  // that clamped sampling around the logo stays transparent.
  const int64_t lw = power_of_two(std::max(w + 2, (vw + 1) / 2), 16);
  const int64_t lh = power_of_two(std::max(h + 2, (vh + 1) / 2), 16);
  if (lw > max_texture_ || lh > max_texture_) {
    no_logo();
    return 1;
  }
  delete_texture(&logo_texture);
  free_staging(staging_);
  glActiveTexture(GL_TEXTURE0 + kUnitLogo);
  glGenTextures(1, &logo_texture);
  glBindTexture(GL_TEXTURE_2D, logo_texture);
  texture_params(GL_NEAREST, GL_LINEAR);
  if (!fill(staging_, size_t(lw * lh * 4), 0)) {
    no_logo();
    return kx::OUT_OF_MEMORY;
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(lw), GLsizei(lh), 0, GL_RGBA, GL_UNSIGNED_BYTE, staging_.data());
  free_staging(staging_);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 1, 1, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  logo_w_ = int(lw), logo_h_ = int(lh);

  // The logo's w x h pixels fill its W x H rectangle: a logo of twice the
  // pixels (a 2x screen's) is drawn at the same place and size.
  const double L = rect->left, T = rect->top;
  const double W = double(rect->right) - rect->left, H = double(rect->bottom) - rect->top;
  // The logo coordinates run over the whole quad, since one draw shows both pictures. With w = 64,
  // L = 300, W = 32, lw = 256 and vw = 400, s0 = -(64 * 300) / (32 * 256) = -2.34375 and s1 = (64
  // * 100) / (32 * 256) = 0.78125, which is two logo texels for each of the 400 steps.
  const float s0 = rect->left >= 1 ? float(-(double(w) * L) / (W * lw)) : 0.0f;
  const float s1 = float(double(w) * (double(vw) - L) / (W * lw));
  const float t0 = rect->top >= 1 ? float(-(double(h) * T) / (H * lh)) : 0.0f;
  const float t1 = float(double(h) * (double(vh) - T) / (H * lh));
  const float c[8] = {s0, t0, s1, t0, s0, t1, s1, t1};
  std::copy(std::begin(c), std::end(c), logoTexcoords);
  glUseProgram(program);
  if (loc_use_logo_ >= 0) glUniform1i(loc_use_logo_, 1);
  return 0;
}

void ES2Renderer::draw() {
  glUseProgram(program);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// frame must hold at least video_frame_length bytes, which frame_fits tests and this method does
// not. A null frame draws the pixels of the last upload; without geometry the screen is just
// cleared. Returns 1 when the present succeeds.
int ES2Renderer::render_buffer(const uint8_t* frame) {
  Scope scope(this);
  if (!scope.ok()) return 0;
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
  glViewport(0, 0, backingWidth, backingHeight);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (has_geometry_ && frame) {
    const int w = video_src_rect.right - video_src_rect.left, h = video_src_rect.bottom - video_src_rect.top;
    if (yuv_) {
      const size_t luma = size_t(w) * size_t(h);
      const int cw = w / 2, ch = (h + 1) / 2;
      // The alpha byte of a two-byte texel is its second byte. Starting one byte early, at the
      // last luma byte, puts each U in alpha; starting at the chroma plane puts each V there. The
      // early start stays inside the frame because luma is at least 1.
      const uint8_t* u = frame_type_ == 6 ? frame + luma - 1 : frame + luma;
      const uint8_t* v = frame_type_ == 6 ? frame + luma : frame + luma + size_t(cw) * size_t(ch);
      if (loc_y_ >= 0) glUniform1i(loc_y_, kUnitY);
      if (loc_u_ >= 0) glUniform1i(loc_u_, kUnitU);
      if (loc_v_ >= 0) glUniform1i(loc_v_, kUnitV);
      glActiveTexture(GL_TEXTURE0 + kUnitY);
      glBindTexture(GL_TEXTURE_2D, yuv_textures_[0]);
      // The offsets repeat px and py of set_video_rect; they must agree with its shifts or the
      // picture moves.
      glTexSubImage2D(GL_TEXTURE_2D, 0, std::max(xoff_, 2), std::max(yoff_, 2), w, h, GL_ALPHA, GL_UNSIGNED_BYTE,
                      frame);
      const int cx = std::max(xoff_ / 2, 1), cy = std::max(yoff_ / 2, 1);
      if (cw > 0) {
        glActiveTexture(GL_TEXTURE0 + kUnitU);
        glBindTexture(GL_TEXTURE_2D, yuv_textures_[1]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, cx, cy, cw, ch, chroma_format_, GL_UNSIGNED_BYTE, u);
        glActiveTexture(GL_TEXTURE0 + kUnitV);
        glBindTexture(GL_TEXTURE_2D, yuv_textures_[2]);
        glTexSubImage2D(GL_TEXTURE_2D, 0, cx, cy, cw, ch, chroma_format_, GL_UNSIGNED_BYTE, v);
      }
    } else {
      if (loc_y_ >= 0) glUniform1i(loc_y_, kUnitRgba);
      if (loc_logo_ >= 0) glUniform1i(loc_logo_, kUnitLogo);
      glActiveTexture(GL_TEXTURE0 + kUnitRgba);
      glBindTexture(GL_TEXTURE_2D, spriteTexture);
      glTexSubImage2D(GL_TEXTURE_2D, 0, std::max(xoff_, 1), std::max(yoff_, 1), w, h, GL_RGBA, GL_UNSIGNED_BYTE,
                      frame);
    }
  }
  if (has_geometry_) draw();
  return context->present() ? 1 : 0;
}

// Uploads and clears nothing: the quad is drawn again, for instance after a change of size mode or
// logo. Returns 0 whether or not it could draw.
int ES2Renderer::refresh_video() {
  Scope scope(this);
  if (!scope.ok()) return 0;
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebuffer);
  glViewport(0, 0, backingWidth, backingHeight);
  if (has_geometry_) draw();
  context->present();
  return 0;
}

// The lock is enough without a context, since this changes just the arrays that GL reads at the
// next draw; the new mode shows from then on.
int ES2Renderer::set_size_mode(int mode) {
  std::lock_guard lock(mu_);
  if (mode == size_mode) return 0;
  size_mode = mode;
  update_texcoords();
  return 0;
}

int ES2Renderer::get_size_mode() {
  std::lock_guard lock(mu_);
  return size_mode;
}

bool ES2Renderer::frame_fits(uint64_t len) {
  std::lock_guard lock(mu_);
  if (!has_geometry_) return false;
  // has_geometry_ means that set_video_rect found both sides positive and within 8192, so these
  // subtractions stay in range.
  const uint64_t need = video_frame_length(frame_type_, video_src_rect.right - video_src_rect.left,
                                           video_src_rect.bottom - video_src_rect.top);
  return need > 0 && len >= need;
}

ES2Renderer::Geometry ES2Renderer::geometry() {
  std::lock_guard lock(mu_);
  Geometry g;
  g.valid = has_geometry_;
  g.yuv = yuv_;
  g.frame_type = frame_type_;
  g.full_range = full_range_;
  g.bt709 = bt709_;
  g.scale = scale_;
  g.vec_ratio = vec_ratio;
  g.tw = tw_, g.th = th_, g.pw = pw_, g.ph = ph_;
  g.y_x = yuv_ ? std::max(xoff_, 2) : std::max(xoff_, 1);
  g.y_y = yuv_ ? std::max(yoff_, 2) : std::max(yoff_, 1);
  g.sprite_tex_x = sprite_tex_x, g.sprite_tex_y = sprite_tex_y;
  // These are the coordinates without the border shift, not the ones drawn with.
  std::copy(std::begin(spriteTexcoords), std::end(spriteTexcoords), g.texcoords);
  g.logo_w = logo_w_, g.logo_h = logo_h_;
  std::copy(std::begin(logoTexcoords), std::end(logoTexcoords), g.logo_texcoords);
  g.backing_width = backingWidth, g.backing_height = backingHeight;
  return g;
}
