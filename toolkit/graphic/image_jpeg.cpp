// JPEG files through libjpeg(-turbo). Colour and grey images are decoded
// straight to B, G, R, 255; CMYK files are converted after decoding. A decoder
// error returns here through our own error manager (the library's default
// would end the process), and data that ends early is an error.
#include <cstdio>  // jpeglib.h needs FILE
#include <csetjmp>

#include <jerror.h>
#include <jpeglib.h>

#include "toolkit/graphic/image_decode.h"
#include "toolkit/graphic/image_loader.h"

#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo's extended colour spaces are needed"
#endif

namespace {

constexpr uint32_t kChunk = 4096;

struct Source {
  jpeg_source_mgr pub;
  image_source* src;
  JOCTET buffer[kChunk];
};

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  const uint32_t n = s->src->read(s->src->ctx, s->buffer, kChunk);
  // A truncated file is refused rather than padded with a fake end marker.
  if (n == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  auto* s = reinterpret_cast<Source*>(cinfo->src);
  while (count > 0 && size_t(count) > s->pub.bytes_in_buffer) {
    count -= long(s->pub.bytes_in_buffer);
    fill_input_buffer(cinfo);
  }
  if (count > 0) {
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= size_t(count);
  }
}

[[noreturn]] void error_exit(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }
// Posters are shown, not reported on: the library's messages stay quiet.
void output_message(j_common_ptr) {}

// Adobe writes CMYK inverted (0 = full ink); others plain.
void cmyk_row_to_bgra(uint8_t* row, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x) {
    uint8_t* p = row + x * 4;
    uint32_t c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    p[0] = uint8_t((y * k + 127) / 255);
    p[1] = uint8_t((m * k + 127) / 255);
    p[2] = uint8_t((c * k + 127) / 255);
    p[3] = 255;
  }
}

struct JpegJob {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  Source source;
  KX_BITMAP* bmp;
};

bool run(JpegJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->src = &job->source.pub;
  jpeg_read_header(cinfo, TRUE);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  if (cinfo->image_width > uint32_t(KX_IMAGE_MAX_SIDE) || cinfo->image_height > uint32_t(KX_IMAGE_MAX_SIDE) ||
      int64_t(cinfo->image_width) * cinfo->image_height > KX_IMAGE_MAX_PIXELS)
    ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4) ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
  job->bmp = create_bitmap(int(cinfo->output_width), int(cinfo->output_height), 24);
  if (!job->bmp) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = job->bmp->buffer + uint64_t(cinfo->output_scanline) * job->bmp->pitch;
    jpeg_read_scanlines(cinfo, &row, 1);
    if (cmyk) cmyk_row_to_bgra(row, cinfo->output_width, cinfo->saw_Adobe_marker);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

KX_BITMAP* decode_jpeg(image_source* src) {
  JpegJob job_on_stack{};
  JpegJob* job = &job_on_stack;
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = error_exit;
  job->err.pub.output_message = output_message;
  job->source.src = src;
  job->source.pub.init_source = init_source;
  job->source.pub.fill_input_buffer = fill_input_buffer;
  job->source.pub.skip_input_data = skip_input_data;
  job->source.pub.resync_to_restart = jpeg_resync_to_restart;
  job->source.pub.term_source = term_source;
  const bool ok = run(job);
  jpeg_destroy_decompress(&job->cinfo);
  if (ok) return job->bmp;
  destroy_bitmap(job->bmp);
  return nullptr;
}
