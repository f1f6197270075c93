#pragma once
// The asset reader: opens a finished MP4 file and hands its video track back
// as decoded NV12 pictures in presentation order, the way the player's H.264
// section back end expects of the platform. Its own library: the only part
// of the platform that links FFmpeg.
#include <cstdint>

namespace plat {

enum class AssetReaderStatus { reading, completed, failed, cancelled };

// One decoded picture. The planes belong to the sample until it is released.
struct AssetSample {
  uint8_t* y = nullptr;
  int y_stride = 0;
  uint8_t* cbcr = nullptr;  // interleaved Cb, Cr
  int cbcr_stride = 0;
  int width = 0;
  int height = 0;
  int64_t pts_us = 0;
};

class AssetReader;

// Null when the file cannot be opened or holds no decodable video track.
// `full_range` asks for full-range pictures ('420f'), else video range
// ('420v'); the samples are the decoder's own values either way.
AssetReader* asset_reader_open(const char* mp4_path, bool full_range);
void asset_reader_natural_size(const AssetReader* r, int* width, int* height);
AssetReaderStatus asset_reader_status(const AssetReader* r);
// The next picture, or null at the end (status completed), after a failure
// or a cancel.
AssetSample* asset_reader_copy_next_sample(AssetReader* r);
void asset_reader_release_sample(AssetSample* s);
// Stops reading: the status becomes cancelled and no more samples come.
void asset_reader_cancel(AssetReader* r);
void asset_reader_release(AssetReader* r);

// Test only: pad every row stride to a multiple of 64 bytes (a wider stride
// than the picture), so that callers' row-by-row copies get exercised.
void asset_reader_set_stride_padding_for_test(bool pad);

}  // namespace plat
