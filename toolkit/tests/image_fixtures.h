/*
 * Builds BMP, PNG and JPEG files in memory as byte strings, so a test can cut, patch or store them
 * before decoding. The BMP header is laid out field by field, while libpng and libjpeg write into
 * memory and hand back a string. A separate JPEG decoder gives the library's own samples as a
 * reference. Both libraries keep their default fatal error handling, which ends the process, so
 * sizes, formats and sample counts passed in must agree.
 */
#pragma once
// Image files made by the tests themselves: BMP bytes by hand, PNG and JPEG
// through the same libpng and libjpeg that the loaders use.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace kxtest {

// Overwrites bytes in place, lowest first, so the string must already reach at + bytes: 0x0102
// over two bytes becomes 02 01.
inline void put_le(std::string& s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// A BMP with the 54-byte header and `rows` as stored (already padded).
inline std::string make_bmp(int32_t width, int32_t height, int bits, const std::string& rows,
                            uint32_t offset = 54) {
  // The zero fill supplies the header fields not set below, such as compression 0, and the gap
  // before the rows when offset is above 54.
  std::string s(offset, '\0');
  s[0] = 'B', s[1] = 'M';
  put_le(s, 2, uint32_t(offset + rows.size()), 4);
  put_le(s, 10, offset, 4);
  put_le(s, 14, 40, 4);
  put_le(s, 18, uint32_t(width), 4);
  // The cast keeps the sign bits, so a height of -2 survives as FE FF FF FF and marks a top-down
  // image.
  put_le(s, 22, uint32_t(height), 4);
  put_le(s, 26, 1, 2);
  put_le(s, 28, uint32_t(bits), 2);
  return s + rows;
}

// An aggregate, so callers can brace the first five fields and leave the rest off. `rows` must
// hold height times the packed row size: three 1-bit pixels take one byte.
struct PngSpec {
  int width, height, color_type, bit_depth;
  std::vector<uint8_t> rows;  // packed rows as libpng takes them
  std::vector<png_color> palette = {};
  std::vector<uint8_t> trns = {};  // palette alphas
  bool grey_trns = false;     // tRNS with grey value 0
  bool interlaced = false;
};

inline std::string make_png(const PngSpec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, uint32_t(spec.width), uint32_t(spec.height), spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency must be set before png_write_info, which writes the chunks that
  // precede the image data.
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.trns.empty()) png_set_tRNS(png, info, spec.trns.data(), int(spec.trns.size()), nullptr);
  png_color_16 grey{};
  if (spec.grey_trns) png_set_tRNS(png, info, nullptr, 0, &grey);
  png_write_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  // The whole image goes in as row pointers because Adam7 visits the rows in several passes, which
  // png_write_image runs itself.
  std::vector<png_bytep> rows(size_t(spec.height));
  for (int y = 0; y < spec.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(spec.rows.data()) + size_t(y) * row_bytes;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Interleaved samples of `components` (1 grey, 3 RGB, 4 CMYK) per pixel.
inline std::string make_jpeg(int width, int height, int components, const std::vector<uint8_t>& samples,
                             int quality = 95) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the memory itself, and the caller has to
  // free it.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  // The defaults depend on in_color_space, so that comes first; quality comes after, or the
  // defaults would replace it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data()) + size_t(cinfo.next_scanline) * width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Buffer and size are final only once jpeg_finish_compress has flushed the last bytes.
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// What the library itself decodes (its default output), for comparison.
inline std::vector<uint8_t> library_decode(const std::string& jpeg, int& components) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  // Output size and component count are settled by jpeg_start_decompress, so the buffer is sized
  // after it.
  components = cinfo.output_components;
  std::vector<uint8_t> out(size_t(cinfo.output_width) * cinfo.output_height * size_t(components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + size_t(cinfo.output_scanline) * cinfo.output_width * size_t(components);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace kxtest
