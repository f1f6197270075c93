// PNG files through libpng: 8 bits per channel, B, G, R order, an alpha
// channel when the file has one (or a tRNS chunk), else 255 after the colour.
#include <png.h>

#include <csetjmp>

#include "runtime/common/mempool.h"
#include "toolkit/graphic/image_decode.h"
#include "toolkit/graphic/image_loader.h"

namespace {

// libpng expects exactly count bytes, so a short read is an error. png_error does not return here
// but jumps to the setjmp in run.
void png_reader(png_structp png, png_bytep buffer, png_size_t count) {
  auto* src = static_cast<image_source*>(png_get_io_ptr(png));
  if (!src || count > UINT32_MAX || src->read(src->ctx, buffer, uint32_t(count)) != count)
    png_error(png, "png_reader failed");
}

// Everything a decoder error must release; it lives outside the frame that
// calls setjmp, so nothing in it is lost to the jump.
struct PngJob {
  image_source* src;
  png_structp png;
  png_infop info;
  // Stays with the job until decode_png returns it, or destroys it after a failed run.
  KX_BITMAP* bmp;
  uint8_t** rows;
};

// Only registers conversions, so it must run after png_read_info and before png_read_update_info.
// The aim is three or four channels of 8 bits.
void set_transformations(png_structp png, png_infop info, int bit_depth, int color_type) {
  if (bit_depth == 16) png_set_strip_16(png);
  if (!(color_type & PNG_COLOR_MASK_ALPHA)) {
    if (color_type == PNG_COLOR_TYPE_GRAY) {
      png_set_gray_to_rgb(png);
      png_set_expand(png);
    }
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (bit_depth < 8) png_set_expand(png);
  }
  if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
    png_set_expand(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Grey images can skip the swap because their three channels come out equal.
  if (color_type & PNG_COLOR_MASK_COLOR) png_set_bgr(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
}

// Three-byte rows read into four-byte rows, widened from the right end.
void widen_row(uint8_t* row, uint32_t width) {
  // Pixel 2 is read from bytes 6 to 8 and written to bytes 8 to 11, so only pixels already widened
  // are overwritten. Near the left end a pixel overlaps itself, hence the copies in b, g and r.
  for (uint32_t x = width; x-- > 0;) {
    const uint8_t b = row[x * 3], g = row[x * 3 + 1], r = row[x * 3 + 2];
    row[x * 4] = b, row[x * 4 + 1] = g, row[x * 4 + 2] = r, row[x * 4 + 3] = 255;
  }
}

bool run(PngJob* job) {
  png_structp png = job->png;
  png_infop info = job->info;
  // Any libpng error below lands here; what was allocated by then is in the job, for decode_png to
  // release.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, job->src, png_reader);
  // decode_png has already consumed the 8 signature bytes.
  png_set_sig_bytes(png, 8);
  // Must precede png_read_info, which applies these limits to the header. They bound each side
  // only: 16384 x 16384 passes them and is refused by the pixel count below.
  png_set_user_limits(png, KX_IMAGE_MAX_SIDE, KX_IMAGE_MAX_SIDE);
  png_read_info(png, info);
  const uint32_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  if (int64_t(width) * height > KX_IMAGE_MAX_PIXELS) png_error(png, "PNG: image too large");
  set_transformations(png, info, png_get_bit_depth(png, info), png_get_color_type(png, info));
  png_read_update_info(png, info);
  // After the update these values describe the converted rows, not the stored ones.
  const int bits = png_get_channels(png, info) * png_get_bit_depth(png, info);
  if (bits != 32 && bits != 24) png_error(png, "PNG: unsupported pixel depth");

  // Rows have four bytes per pixel for either depth, so 24-bit rows fit and can be widened in
  // place.
  job->bmp = create_bitmap(int(width), int(height), 24);
  void* rows = nullptr;
  if (!job->bmp || kx_malloc(uint32_t(height * sizeof(uint8_t*)), &rows) != 0 || !rows)
    png_error(png, "PNG: out of memory");
  job->rows = static_cast<uint8_t**>(rows);
  job->bmp->has_alpha = bits == 32 ? 1 : 0;
  for (uint32_t y = 0; y < height; ++y) job->rows[y] = job->bmp->buffer + uint64_t(y) * job->bmp->pitch;
  png_read_image(png, job->rows);
  if (bits == 24)
    for (uint32_t y = 0; y < height; ++y) widen_row(job->rows[y], width);
  // Reads the chunks after the pixels; an error there still fails the whole image.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

KX_BITMAP* decode_png(image_source* src) {
  uint8_t sig[8];
  if (src->read(src->ctx, sig, sizeof sig) != sizeof sig || png_sig_cmp(sig, 0, sizeof sig) != 0) return nullptr;
  PngJob job{src, nullptr, nullptr, nullptr, nullptr};
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (job.png) job.info = png_create_info_struct(job.png);
  // When either libpng structure could not be created, info is null and run is skipped.
  const bool ok = job.info && run(&job);
  kx_free(job.rows);
  png_destroy_read_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr, nullptr);
  if (ok) return job.bmp;
  destroy_bitmap(job.bmp);
  return nullptr;
}
