/*
 * Checks the BMP, PNG and JPEG decoders and the file loaders above them. Most tests build a file
 * in memory, run it through one decoder by way of a memory source, and compare pixels as four
 * bytes in B, G, R, A order. Refusal tests cut or patch a valid file and expect a null bitmap. The
 * last two tests use real files in a temporary directory, to cover the choice of format,
 * descriptor use and the small read and write adapters. Random data comes from fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/interface/file.h"
#include "testing/support/log_capture.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"
#include "toolkit/graphic/image_decode.h"
#include "toolkit/graphic/image_loader.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/image_fixtures.h"
#include "testing/support/process.h"

namespace {

using kxtest::Bitmap;
using kxtest::bytes_at;
using kxtest::make_bmp;
using kxtest::make_jpeg;
using kxtest::make_png;
using kxtest::PngSpec;
using Bytes = std::array<uint8_t, 4>;

class Images : public kxtest::RuntimeTest {};

enum class Format { Bmp, Png, Jpeg };

// Runs one decoder over bytes in memory. The source points into `bytes` without copying, so the
// string must outlive the decoder call; the result is handed to Bitmap, which tests false when the
// decoder refused.
Bitmap decode(Format f, const std::string& bytes) {
  image_memory mem{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  image_source src = image_memory_source(&mem);
  switch (f) {
    case Format::Bmp: return Bitmap(decode_bmp(&src, "mem.bmp"));
    case Format::Png: return Bitmap(decode_png(&src));
    case Format::Jpeg: return Bitmap(decode_jpeg(&src));
  }
  return nullptr;
}

// ---- BMP ----

TEST_F(Images, BmpRowOrderAndPixelFormats) {
  // 2 x 2, 24 bits: rows of 6 bytes padded to 8.
  const std::string rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) + std::string("\x11\x12\x13\x14\x15\x16\0\0", 8);
  Bitmap up = decode(Format::Bmp, make_bmp(2, 2, 24, rows));
  ASSERT_TRUE(up);
  EXPECT_EQ((Bytes{0x11, 0x12, 0x13, 255}), bytes_at(up.get(), 0, 0));  // bottom-up: second stored row on top
  // Pixel (1, 1) lies in the bottom row, which is the first one stored, at bytes 3 to 5. BMP
  // already stores B, G, R, so the order does not change.
  EXPECT_EQ((Bytes{0x04, 0x05, 0x06, 255}), bytes_at(up.get(), 1, 1));
  // The depth tells whether the picture has alpha: 24 here and 32 for the 32-bit file below,
  // although four bytes are read per pixel in both cases.
  EXPECT_EQ(24, get_bitmap_depth(up.get()));
  // A negative height means top-down, so the same rows now give the first stored pixel at the top
  // left.
  Bitmap down = decode(Format::Bmp, make_bmp(2, -2, 24, rows));
  ASSERT_TRUE(down);
  EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 255}), bytes_at(down.get(), 0, 0));

  // 16 bits, 5-6-5 with zero low bits: 0xFFFF, 0xF800 (red), 0x001F (blue).
  Bitmap b16 = decode(Format::Bmp, make_bmp(3, 1, 16, std::string("\xFF\xFF\x00\xF8\x1F\x00\0\0", 8)));
  ASSERT_TRUE(b16);
  // Fields are shifted up and the low bits stay zero: blue 31 << 3 = 248, green 63 << 2 = 252, red
  // 31 << 3 = 248.
  EXPECT_EQ((Bytes{248, 252, 248, 255}), bytes_at(b16.get(), 0, 0));
  EXPECT_EQ((Bytes{0, 0, 248, 255}), bytes_at(b16.get(), 1, 0));
  EXPECT_EQ((Bytes{248, 0, 0, 255}), bytes_at(b16.get(), 2, 0));

  // 32 bits keep the fourth byte as alpha, so zero alpha loads transparent.
  Bitmap b32 = decode(Format::Bmp, make_bmp(2, -1, 32, std::string("\x10\x20\x30\x00\x40\x50\x60\x80", 8)));
  ASSERT_TRUE(b32);
  EXPECT_EQ(32, get_bitmap_depth(b32.get()));
  EXPECT_EQ((Bytes{0x10, 0x20, 0x30, 0}), bytes_at(b32.get(), 0, 0));
  EXPECT_EQ((Bytes{0x40, 0x50, 0x60, 0x80}), bytes_at(b32.get(), 1, 0));

  // A pixel offset past the header is honoured.
  Bitmap shifted = decode(Format::Bmp, make_bmp(1, 1, 24, std::string("\x07\x08\x09\0", 4), 60));
  ASSERT_TRUE(shifted);
  // Offset 60 leaves six zero bytes after the header; a decoder that read from byte 54 would
  // return black here.
  EXPECT_EQ((Bytes{7, 8, 9, 255}), bytes_at(shifted.get(), 0, 0));
}

// Widening runs in place from the right end; a wide random image checks that
// no stored byte is overwritten before it is read.
TEST_F(Images, BmpWideRandomImagesRoundTrip) {
  std::mt19937 rng(8);
  for (int bits : {16, 24, 32}) {
    // Rows round up to four bytes. With 37 pixels, 16 bits need 74 bytes and take 76, 24 bits need
    // 111 and take 112, and 32 bits fill 148 exactly.
    const int w = 37, h = 5, stride = (w * bits + 31) / 32 * 4;
    std::string rows(size_t(stride * h), '\0');
    // The padding is random too, so reading it as pixels would show up as a mismatch.
    for (auto& c : rows) c = char(rng());
    Bitmap b = decode(Format::Bmp, make_bmp(w, h, bits, rows));
    ASSERT_TRUE(b);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Positive heights are stored bottom-up, so y = 0 reads stored row 4. The three depths are
        // whole bytes, which keeps x * bits / 8 exact.
        const auto* s = reinterpret_cast<const uint8_t*>(rows.data()) + (h - 1 - y) * stride + x * bits / 8;
        Bytes want{s[0], s[1], s[2], 255};
        if (bits == 32) want[3] = s[3];
        if (bits == 16) {
          const uint32_t v = s[0] | s[1] << 8;
          // Rebuilds the 5-6-5 expansion independently of the decoder: blue from the low five
          // bits, green from the middle six, red from the top five.
          want = {uint8_t((v & 0x1F) << 3), uint8_t(((v >> 5) & 0x3F) << 2), uint8_t((v >> 11) << 3), 255};
        }
        ASSERT_EQ(want, bytes_at(b.get(), x, y)) << bits << " bits at " << x << "," << y;
      }
  }
}

// Each case must give a null bitmap and also log exactly the listed text, so an empty string
// demands a silent refusal.
TEST_F(Images, BmpRefusals) {
  const std::string row4("\x01\x02\x03\0", 4);
  struct Case {
    std::string file;
    const char* stdout_text;
  };
  std::string not_bmp = make_bmp(1, 1, 24, row4);
  not_bmp[0] = 'X';
  std::string offset_past_end = make_bmp(1, 1, 24, row4);
  // Patches the pixel offset in the header to a value far beyond the 58 bytes of the file.
  kxtest::put_le(offset_past_end, 10, 0xFFFFFFF0u, 4);
  // Some sizes behind the cases: 2 x 2 at 24 bits needs two rows of 8 bytes, so 12 is too few, and
  // 16384 x 16384 at four bytes a pixel would be 1 GiB.
  const Case cases[] = {
      {make_bmp(1, 1, 8, row4), "8\nError : file format not supported ..\n"},
      {make_bmp(1, 1, 64, row4 + row4), "64\nError : file format not supported ..\n"},
      {not_bmp, "Error : mem.bmp not BMP file\n"},
      {make_bmp(1, 1, 24, row4).substr(0, 53), ""},              // header cut short
      {make_bmp(2, 2, 24, std::string(12, '\0')), ""},           // rows cut short
      {make_bmp(0, 1, 24, row4), ""},                            // no width
      {make_bmp(-3, 1, 24, row4), ""},
      {make_bmp(1, 0, 24, row4), ""},                            // no height
      {make_bmp(1, INT32_MIN, 24, row4), ""},                    // no absolute value
      {make_bmp(100000, 100000, 24, row4), ""},                  // oversized
      {make_bmp(16384, 16384, 32, row4), ""},                    // each side fits, the total does not
      {offset_past_end, ""},
  };
  for (const Case& c : cases) {
    // Declared outside the lambda so that one decode yields both the captured log and the bitmap
    // to check.
    Bitmap b;
    EXPECT_EQ(c.stdout_text, kxtest::logged_at_debug([&] { b = decode(Format::Bmp, c.file); }));
    EXPECT_FALSE(b) << c.stdout_text;
  }
}

// ---- PNG ----

void put_be(std::string& s, size_t at, uint32_t v) {
  // PNG stores integers highest byte first, the reverse of the BMP helper. It overwrites four
  // existing bytes.
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// Rewrites the size in the IHDR chunk and its CRC.
void set_png_size(std::string& png, uint32_t w, uint32_t h) {
  // The signature takes 8 bytes and the chunk length and type 4 each, so width starts at 16 and
  // height at 20.
  put_be(png, 16, w);
  put_be(png, 20, h);
  // The CRC covers the 4 type bytes and 13 data bytes, from 12 up to 29, where it is stored.
  // Without the update the file would be refused for its checksum and the size check would go
  // untested.
  put_be(png, 29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data()) + 12, 17)));
}

TEST_F(Images, PngColourTypesBecomeBgra) {
  // RGB 8 bits: B, G, R order, 255 after, has alpha 0.
  Bitmap rgb = decode(Format::Png, make_png({2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ((Bytes{30, 20, 10, 255}), bytes_at(rgb.get(), 0, 0));
  EXPECT_EQ((Bytes{60, 50, 40, 255}), bytes_at(rgb.get(), 1, 0));
  EXPECT_EQ(24, get_bitmap_depth(rgb.get()));
  // Two pixels at four bytes each: the memory layout stays 32 bits wide even when the depth says
  // 24.
  EXPECT_EQ(8, get_bitmap_mem_pitch(rgb.get()));

  // Grey: B = G = R, A = 255, has alpha 0.
  Bitmap grey = decode(Format::Png, make_png({2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 200}}));
  ASSERT_TRUE(grey);
  EXPECT_EQ((Bytes{200, 200, 200, 255}), bytes_at(grey.get(), 1, 0));
  EXPECT_EQ(24, get_bitmap_depth(grey.get()));

  // 1-bit grey expands to 0 and 255.
  Bitmap bits1 = decode(Format::Png, make_png({3, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0}}));
  // 0xA0 is 1010 0000 and the leftmost pixel is the top bit, so the three pixels are white, black,
  // white.
  ASSERT_TRUE(bits1);
  EXPECT_EQ((Bytes{255, 255, 255, 255}), bytes_at(bits1.get(), 0, 0));
  EXPECT_EQ((Bytes{0, 0, 0, 255}), bytes_at(bits1.get(), 1, 0));

  // RGBA keeps its alpha; has alpha 1.
  Bitmap rgba = decode(Format::Png, make_png({1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4}}));
  ASSERT_TRUE(rgba);
  EXPECT_EQ((Bytes{3, 2, 1, 4}), bytes_at(rgba.get(), 0, 0));
  EXPECT_EQ(32, get_bitmap_depth(rgba.get()));

  // Grey + alpha.
  Bitmap ga = decode(Format::Png, make_png({1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {90, 33}}));
  ASSERT_TRUE(ga);
  EXPECT_EQ((Bytes{90, 90, 90, 33}), bytes_at(ga.get(), 0, 0));

  // Palette with tRNS: alpha from the chunk, has alpha 1.
  PngSpec pal{2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}};
  pal.palette = {{255, 0, 0}, {0, 0, 255}};
  // One alpha for two palette entries: entry 0 gets 128, and entry 1, with no alpha of its own,
  // has to come out opaque.
  pal.trns = {128};
  Bitmap p = decode(Format::Png, make_png(pal));
  ASSERT_TRUE(p);
  EXPECT_EQ((Bytes{0, 0, 255, 128}), bytes_at(p.get(), 0, 0));
  EXPECT_EQ((Bytes{255, 0, 0, 255}), bytes_at(p.get(), 1, 0));
  EXPECT_EQ(32, get_bitmap_depth(p.get()));

  // Grey with tRNS: the grey value 0 becomes transparent.
  PngSpec gt{2, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 9}};
  gt.grey_trns = true;
  Bitmap g = decode(Format::Png, make_png(gt));
  ASSERT_TRUE(g);
  EXPECT_EQ((Bytes{0, 0, 0, 0}), bytes_at(g.get(), 0, 0));
  EXPECT_EQ((Bytes{9, 9, 9, 255}), bytes_at(g.get(), 1, 0));

  // 16 bits per channel are cut to 8.
  Bitmap b16 = decode(Format::Png, make_png({1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}}));
  ASSERT_TRUE(b16);
  // 16-bit PNG samples have the high byte first, so 0x1234, 0x5678 and 0x9ABC keep 0x12, 0x56 and
  // 0x9A, then turn into B, G, R.
  EXPECT_EQ((Bytes{0x9A, 0x56, 0x12, 255}), bytes_at(b16.get(), 0, 0));
}

TEST_F(Images, PngRandomImagesRoundTripIncludingInterlaced) {
  std::mt19937 rng(4);
  for (bool interlaced : {false, true})
    for (int type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
      // Neither side is a multiple of 8, so the interlaced run also meets incomplete Adam7 blocks
      // at the right and bottom edges.
      const int w = 29, h = 17, ch = type == PNG_COLOR_TYPE_RGB ? 3 : 4;
      PngSpec spec{w, h, type, 8, std::vector<uint8_t>(size_t(w * h * ch))};
      spec.interlaced = interlaced;
      for (auto& v : spec.rows) v = uint8_t(rng());
      Bitmap b = decode(Format::Png, make_png(spec));
      ASSERT_TRUE(b);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* s = &spec.rows[size_t((y * w + x) * ch)];
          ASSERT_EQ((Bytes{s[2], s[1], s[0], ch == 4 ? s[3] : uint8_t(255)}), bytes_at(b.get(), x, y));
        }
    }
}

TEST_F(Images, PngTruncatedCorruptAndOversizedAreRefused) {
  // Random pixels barely compress, so the middle of the file is sure to lie in image data for the
  // cut and the flipped byte below.
  std::vector<uint8_t> pixels(64 * 64 * 3);
  std::mt19937 rng(6);
  for (auto& v : pixels) v = uint8_t(rng());
  const std::string good = make_png({64, 64, PNG_COLOR_TYPE_RGB, 8, pixels});
  ASSERT_TRUE(decode(Format::Png, good));
  // The cuts fall inside the signature, right after it, inside the IHDR checksum, in the image
  // data, and one byte before the 12-byte IEND chunk, which leaves the last data chunk incomplete.
  for (size_t cut : {size_t(4), size_t(8), size_t(30), good.size() / 2, good.size() - 13})
    EXPECT_FALSE(decode(Format::Png, good.substr(0, cut))) << cut;
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;  // a CRC error in the image data
  EXPECT_FALSE(decode(Format::Png, flipped));

  // Sizes in the header over the limits are refused before any buffer: one
  // side over 16384, or both sides within it and the total over 32 Mpx.
  for (auto [w, h] : {std::pair{20000u, 1u}, {16384u, 4096u}}) {
    std::string big = make_png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}});
    // 16384 x 4096 is 64 Mpx, twice the total limit, while neither side exceeds its own.
    set_png_size(big, w, h);
    EXPECT_FALSE(decode(Format::Png, big)) << w << "x" << h;
  }
  std::string fine = make_png({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}});
  set_png_size(fine, 1, 1);  // the rewrite itself keeps a valid file
  EXPECT_TRUE(decode(Format::Png, fine));
}

// ---- JPEG ----

std::vector<uint8_t> gradient(int w, int h, int components) {
  // Samples rise by 3 per column, 2 per row and 20 per component, and stop at 255. At 48 x 32 the
  // largest is 141 + 62 + 40 = 243, so nothing is clamped; at 64 x 64 the far corner is.
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < components; ++c) out.push_back(uint8_t(std::min(255, x * 3 + y * 2 + c * 20)));
  return out;
}

TEST_F(Images, JpegMatchesTheLibraryAndStaysCloseToTheSource) {
  const int w = 48, h = 32;
  const auto src = gradient(w, h, 3);
  const std::string file = make_jpeg(w, h, 3, src);
  Bitmap b = decode(Format::Jpeg, file);
  ASSERT_TRUE(b);
  EXPECT_EQ(24, get_bitmap_depth(b.get()));
  int components = 0;
  const auto lib = kxtest::library_decode(file, components);
  ASSERT_EQ(3, components);
  // Largest difference between the library's samples and the source. The bitmap is tied to the
  // library's output by the exact comparison in the loop, so this bound holds for it as well.
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* l = &lib[size_t((y * w + x) * 3)];
      // The match must be exact, since both sides decode the same file; only the order changes
      // from R, G, B to B, G, R.
      ASSERT_EQ((Bytes{l[2], l[1], l[0], 255}), bytes_at(b.get(), x, y)) << x << "," << y;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(l[c]) - int(src[size_t((y * w + x) * 3 + c)])));
    }
  EXPECT_LE(worst, 12);  // quality 95 on a smooth gradient

  // Grey files come out grey, not red.
  const auto grey_src = gradient(16, 8, 1);
  Bitmap grey = decode(Format::Jpeg, make_jpeg(16, 8, 1, grey_src));
  ASSERT_TRUE(grey);
  for (int x = 0; x < 16; ++x) {
    const Bytes p = bytes_at(grey.get(), x, 3);
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255);
    // Row 3 of a 16-pixel-wide image starts at sample 48. The margin of 6 allows for lossy
    // compression.
    EXPECT_NEAR(int(grey_src[size_t(3 * 16 + x)]), int(p[0]), 6);
  }

  // CMYK (written inverted with an Adobe marker): no ink is white, full K black.
  std::vector<uint8_t> cmyk;
  // 64 pixels fill 8 x 8, so indexes below 32 are the upper four rows, without ink, and the rest
  // are the lower four, with full K.
  for (int i = 0; i < 64; ++i) {
    const bool black = i >= 32;
    // Samples are inverted: 255 means no ink, so only the K value drops to 0 for black.
    for (uint8_t v : {uint8_t(255), uint8_t(255), uint8_t(255), uint8_t(black ? 0 : 255)}) cmyk.push_back(v);
  }
  Bitmap k = decode(Format::Jpeg, make_jpeg(8, 8, 4, cmyk));
  ASSERT_TRUE(k);
  for (int c = 0; c < 3; ++c) {
    // Checks the first and last rows, well away from the edge between white and black, with a
    // little room for compression loss.
    EXPECT_GE(bytes_at(k.get(), 0, 0)[c], 250);
    EXPECT_LE(bytes_at(k.get(), 0, 7)[c], 5);
  }
}

TEST_F(Images, JpegTruncatedCorruptAndOversizedAreRefused) {
  const std::string good = make_jpeg(64, 64, 3, gradient(64, 64, 3));
  ASSERT_TRUE(decode(Format::Jpeg, good));
  // The cuts leave the start marker alone, stop within the header tables, stop halfway, and drop
  // just the two-byte end marker. The last has its image data complete, and libjpeg would normally
  // only warn about it, yet it must be refused too.
  for (size_t cut : {size_t(2), size_t(100), good.size() / 2, good.size() - 2})
    EXPECT_FALSE(decode(Format::Jpeg, good.substr(0, cut))) << cut;
  // A start marker followed by nothing but fill bytes, so no further marker is ever reached.
  EXPECT_FALSE(decode(Format::Jpeg, std::string("\xFF\xD8\xFF\xFF\xFF", 5)));
  EXPECT_FALSE(decode(Format::Jpeg, ""));

  // 20000 x 8 in the frame header: refused before decoding.
  std::string wide = make_jpeg(8, 8, 1, gradient(8, 8, 1));
  // FF C0 opens the baseline frame header. Two length bytes, one precision byte and two height
  // bytes follow, which puts the width at +7 and +8.
  const size_t sof = wide.find("\xFF\xC0");
  ASSERT_NE(std::string::npos, sof);
  // 0x4E20 is 20000, written high byte first; the height stays 8.
  wide[sof + 7] = char(0x4E), wide[sof + 8] = char(0x20);
  EXPECT_FALSE(decode(Format::Jpeg, wide));
}

// ---- files ----

TEST_F(Images, FilesAreChosenByTheirFirstTwoBytesAndAlwaysClosed) {
  kxtest::TempDir dir;
  std::mt19937 rng(21);
  std::vector<uint8_t> rgb(5 * 4 * 3);
  for (auto& v : rgb) v = uint8_t(rng());
  std::string bmp_rows;
  // Five pixels of three bytes make 15, so a single zero completes each row.
  for (int y = 3; y >= 0; --y) {  // stored bottom-up, B, G, R, rows padded to 16
    for (int x = 0; x < 5; ++x)
      for (int c = 2; c >= 0; --c) bmp_rows += char(rgb[size_t((y * 5 + x) * 3 + c)]);
    bmp_rows += '\0';
  }
  struct File {
    std::string name, bytes;
    bool loads;
  };
  const std::string png = make_png({5, 4, PNG_COLOR_TYPE_RGB, 8, rgb});
  const std::string jpeg = make_jpeg(5, 4, 3, rgb);
  // The names that should load carry matching extensions; the others cover an unsupported
  // signature, files shorter than two bytes, and a PNG and a JPEG that start correctly but end
  // early.
  const File files[] = {
      {"a.bmp", make_bmp(5, 4, 24, bmp_rows), true},
      {"a.png", png, true},
      {"a.jpg", jpeg, true},
      {"a.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", false},
      {"one", "B", false},
      {"empty", "", false},
      {"cut.png", png.substr(0, png.size() - 20), false},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), false},
  };
  for (const File& f : files) ASSERT_TRUE(kxtest::write_file(dir.file(f.name), f.bytes));

  // Counted after the fixtures are written and compared at the end, so a descriptor left open by a
  // successful or a failed load changes the total.
  const size_t before = kxtest::open_descriptors();
  for (const File& f : files) {
    Bitmap b(create_bitmap_from_file(dir.file(f.name).c_str()));
    EXPECT_EQ(f.loads, bool(b)) << f.name;
    // JPEG is lossy, so only its loading is checked, not its exact pixels.
    if (!b || f.name == "a.jpg") continue;
    // BMP and PNG give back exactly the pixels that were written.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const uint8_t* p = &rgb[size_t((y * 5 + x) * 3)];
        ASSERT_EQ((Bytes{p[2], p[1], p[0], 255}), bytes_at(b.get(), x, y)) << f.name;
      }
  }
  EXPECT_FALSE(create_bitmap_from_file(dir.file("missing").c_str()));
  EXPECT_FALSE(create_bitmap_from_file(nullptr));
  // The loaders open the file themselves and refuse other formats.
  EXPECT_TRUE(Bitmap(load_png(dir.file("a.png").c_str(), 0)));
  EXPECT_TRUE(Bitmap(load_jpeg(dir.file("a.jpg").c_str(), 7)));
  EXPECT_FALSE(Bitmap(load_png(dir.file("a.jpg").c_str(), 0)));
  EXPECT_FALSE(Bitmap(load_jpeg(dir.file("a.png").c_str(), 0)));
  // The BMP loader names the full path it was given in its message, where the in-memory test saw
  // "mem.bmp".
  EXPECT_EQ("Error : " + dir.file("a.png") + " not BMP file\n",
            kxtest::logged_at_debug([&] { EXPECT_FALSE(Bitmap(load_bitmap(dir.file("a.png").c_str(), 0))); }));
  EXPECT_EQ(before, kxtest::open_descriptors());
}

TEST_F(Images, DecoderFileAdaptersGoThroughRuntimeFiles) {
  kxtest::TempDir dir;
  const std::string path = dir.file("data");
  int fd = -1;
  ASSERT_EQ(0, kx_open_ex(path.c_str(), KX_OPEN_CREATE | KX_OPEN_WRITE, &fd));
  EXPECT_EQ(5, jpeg_write_iphone(fd, reinterpret_cast<const uint8_t*>("hello"), 5));
  // A failed write reports 0 bytes, not -1, so callers have to compare the result with the length
  // they asked for.
  EXPECT_EQ(0, jpeg_write_iphone(-1, reinterpret_cast<const uint8_t*>("x"), 1));
  kx_close_ex(fd);

  // Opening, by contrast, reports failure as -1, because 0 could be a valid descriptor.
  EXPECT_EQ(-1, gif_custom_open(dir.file("missing").c_str()));
  const int g = gif_custom_open(path.c_str());
  ASSERT_GE(g, 0);
  uint8_t buf[8] = {};
  // Both readers share the descriptor's position: the first takes "hel" and the second goes on
  // with "lo", returning 2 because the file ends there.
  EXPECT_EQ(3, gif_custom_read(g, buf, 3));
  EXPECT_EQ(2, jpeg_read_iphone(g, buf + 3, 8));
  EXPECT_EQ(0, gif_custom_read(g, buf, 8));  // end of file
  // Also shows that the read at end of file left the bytes already in the buffer alone.
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
  EXPECT_EQ(0, gif_custom_close(g));
  // A bad descriptor gives 0, the same as end of file, so the return value alone cannot tell the
  // two apart.
  EXPECT_EQ(0, gif_custom_read(-1, buf, 1));
}

}  // namespace
