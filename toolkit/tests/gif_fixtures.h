/*
 * Turns a plain description of an animation into the bytes of a GIF file, held in a string.
 * make_gif walks a GifSpec in file order: screen and global map, optional looping extension, then
 * for each frame its control block, descriptor and pixel rows. That order matters because a
 * control block applies to the image that follows it. Colour maps come from gif_map and are freed
 * here once the encoder has its own copy.
 */
#pragma once
// GIF files written by the tests through giflib's own encoder, with exact
// control of graphic control blocks, the looping extension, interlacing and
// colour maps.
#include <gif_lib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

struct GifFrameSpec {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<uint8_t> indices;  // width x height, display order
  // At -1 disposal and transparent are lost too, since they travel in the same block.
  int delay = -1;                // hundredths; -1: no graphic control block
  int disposal = 0;
  int transparent = -1;
  bool interlace = false;
  int gce_length = 4;  // the block's length byte; below 4 the fields are cut
  std::vector<GifColorType> local_map;
};

struct GifSpec {
  int width = 4, height = 2;
  std::vector<GifColorType> global_map;
  int background = 0;
  int loops = -1;  // -1: no looping extension
  std::vector<GifFrameSpec> frames;
};

// A map of a power-of-two size, padded with black.
inline ColorMapObject* gif_map(std::vector<GifColorType> colours) {
  // giflib accepts only power-of-two map sizes: three colours become four, five become eight, and
  // one becomes two.
  int n = 2;
  while (n < int(colours.size())) n *= 2;
  colours.resize(size_t(n), GifColorType{0, 0, 0});
  return GifMakeMapObject(n, colours.data());
}

inline std::string make_gif(const GifSpec& spec) {
  std::string out;
  int error = 0;
  GifFileType* g = EGifOpen(&out,
                            [](GifFileType* f, const GifByteType* data, int n) {
                              static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(data),
                                                                             size_t(n));
                              return n;
                            },
                            &error);
  // Must come before the screen descriptor, which writes the version header.
  EGifSetGifVersion(g, true);
  ColorMapObject* global = spec.global_map.empty() ? nullptr : gif_map(spec.global_map);
  EGifPutScreenDesc(g, spec.width, spec.height, 8, spec.background, global);
  if (spec.loops >= 0) {
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const GifByteType sub[] = {1, GifByteType(spec.loops & 0xFF), GifByteType(spec.loops >> 8)};
    EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(g, 11, app);
    EGifPutExtensionBlock(g, 3, sub);
    EGifPutExtensionTrailer(g);
  }
  for (const GifFrameSpec& f : spec.frames) {
    if (f.delay >= 0) {
      // Disposal sits above bit 2 and the transparency flag in bit 0, so disposal 2 with a
      // transparent index gives 9. The delay follows low byte first.
      const GifByteType gce[] = {GifByteType((f.disposal & 7) << 2 | (f.transparent >= 0 ? 1 : 0)),
                                 GifByteType(f.delay & 0xFF), GifByteType(f.delay >> 8),
                                 GifByteType(f.transparent >= 0 ? f.transparent : 0)};
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, f.gce_length, gce);
    }
    ColorMapObject* local = f.local_map.empty() ? nullptr : gif_map(f.local_map);
    EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, local);
    if (local) GifFreeMapObject(local);
    std::vector<int> rows;
    if (f.interlace) {
      // Four passes over the rows; a height of 4 gives 0, 2, 1, 3, the second pass being empty.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int r = start[p]; r < f.height; r += step[p]) rows.push_back(r);
    } else {
      for (int r = 0; r < f.height; ++r) rows.push_back(r);
    }
    for (int r : rows) {
      // A copy, because EGifPutLine may alter the pixels it is given.
      std::vector<GifPixelType> line(f.indices.begin() + r * f.width, f.indices.begin() + (r + 1) * f.width);
      EGifPutLine(g, line.data(), f.width);
    }
  }
  // Closing writes the trailer through the callback, so the string is complete only after this.
  EGifCloseFile(g, &error);
  if (global) GifFreeMapObject(global);
  return out;
}

}  // namespace kxtest
