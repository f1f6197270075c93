// The AMF0 key-frame scan and the seek rule over hand-built metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "player/ura/ura_decoder/flv_index.h"

namespace {

class Amf {
 public:
  Amf& byte(uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
  Amf& be(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Amf& key(const std::string& k) {
    be(static_cast<uint32_t>(k.size()), 2);
    bytes.insert(bytes.end(), k.begin(), k.end());
    return *this;
  }
  Amf& number(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    byte(0);
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return *this;
  }
  Amf& array(const std::vector<double>& v) {
    byte(10).be(static_cast<uint32_t>(v.size()), 4);
    for (double d : v) number(d);
    return *this;
  }
  Amf& end() { return byte(0).byte(0).byte(9); }
  // "onMetaData" string, then an ECMA array holding a "keyframes" object.
  Amf& head(int entries = 2) {
    byte(2).key("onMetaData");
    byte(8).be(static_cast<uint32_t>(entries), 4);
    key("duration").number(10);
    key("keyframes").byte(3);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

std::vector<double> seq(int n, double step) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

flv_keyframe_index& scan(const std::vector<uint8_t>& body, int64_t file_size = 1 << 30) {
  static flv_keyframe_index index;
  flv_analyze_metadata(body.data(), body.size(), &index);
  flv_finish_index(&index, file_size);
  return index;
}

TEST(FlvIndex, ScanTakesTheShorterArray) {
  Amf a;
  a.head().key("times").array(seq(10, 1)).key("filepositions").array(seq(8, 1000)).end().end();
  const flv_keyframe_index& x = scan(a.bytes);
  EXPECT_EQ(10u, x.times_count);
  EXPECT_EQ(8u, x.positions_count);
  EXPECT_EQ(8u, x.count);
  EXPECT_DOUBLE_EQ(7000, x.filepos[7]);
}

TEST(FlvIndex, ScanEdgeCases) {
  {  // an empty strict array ends the object and stores nothing: no index
    Amf a;
    a.head().key("times").array({}).key("filepositions").array(seq(4, 10)).end();
    EXPECT_EQ(0u, scan(a.bytes).count);
  }
  {  // a body cut inside "times" keeps what was read
    Amf a;
    a.head().key("filepositions").array(seq(6, 10)).key("times").array(seq(6, 1));
    a.bytes.resize(a.bytes.size() - 9 * 2 - 4);
    const flv_keyframe_index& x = scan(a.bytes);
    EXPECT_EQ(3u, x.times_count);
    EXPECT_EQ(3u, x.count);
  }
  {  // a key longer than 253 ends the scan
    Amf a;
    a.head().key(std::string(254, 'k')).array(seq(3, 1)).key("times").array(seq(3, 1)).key("filepositions").array(
        seq(3, 10));
    EXPECT_EQ(0u, scan(a.bytes).times_count);
  }
  {  // other values inside the object are stepped over
    Amf a;
    a.head().key("x").byte(1).byte(1).key("s").byte(2).key("abc").key("other").array(seq(2, 5));
    a.key("times").array(seq(3, 1)).key("filepositions").array(seq(3, 10)).end();
    EXPECT_EQ(3u, scan(a.bytes).count);
  }
  {  // arrays are capped
    Amf a;
    a.head().key("times").array(seq(40000, 0.04)).key("filepositions").array(seq(40000, 100)).end();
    const flv_keyframe_index& x = scan(a.bytes, 1LL << 32);
    EXPECT_EQ(kFlvIndexMax, x.count);
  }
  {  // pairs that are not finite or lie outside the file are skipped
    Amf a;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    a.head().key("times").array({0, 1, nan, 3, 4}).key("filepositions").array({10, 20, 30, -1, 5000}).end();
    const flv_keyframe_index& x = scan(a.bytes, 1000);
    ASSERT_EQ(2u, x.count);
    EXPECT_DOUBLE_EQ(1, x.times[1]);
  }
  // Garbage and nothing.
  EXPECT_EQ(0u, scan({}).count);
  EXPECT_EQ(0u, scan({8, 0, 0}).count);
}

TEST(FlvIndex, SeekRule) {
  auto owned = std::make_unique<flv_keyframe_index>();
  flv_keyframe_index& x = *owned;
  const double times[] = {0.5, 1.0, 2.0, 3.0};
  const double pos[] = {100, 200, 300, 400};
  for (int i = 0; i < 4; ++i) {
    x.times[i] = times[i];
    x.filepos[i] = pos[i];
  }
  x.times_count = x.positions_count = 4;
  flv_finish_index(&x, 1000);
  struct Case {
    int64_t t;
    bool moves;
    uint32_t position;
  } cases[] = {
      {-1, false, 0},     // negative: nothing moves
      {0, true, 100},     // before the first key
      {500, true, 100},   // at the first key
      {700, true, 200},   // between: the next key frame
      {1000, true, 300},  // exactly at a middle key: the next one
      {2999, true, 400},
      {3000, false, 0},   // exactly the last key: no seek
      {3500, true, 400},  // past the last: the last
  };
  for (const Case& c : cases) {
    uint32_t p = 0;
    EXPECT_EQ(c.moves, flv_seek_position(&x, c.t, &p)) << c.t;
    if (c.moves) {
      EXPECT_EQ(c.position, p) << c.t;
    }
  }
  EXPECT_EQ(500, flv_keytime_by_filepos(&x, 50));
  EXPECT_EQ(2000, flv_keytime_by_filepos(&x, 250));
  EXPECT_EQ(-2, flv_keytime_by_filepos(&x, 400));
  EXPECT_EQ(300, flv_filepos_by_keytime(&x, 1500));
  EXPECT_EQ(400, flv_filepos_by_keytime(&x, 9000));
  x.count = 0;
  uint32_t p = 0;
  EXPECT_FALSE(flv_seek_position(&x, 1000, &p));
  EXPECT_EQ(-1, flv_keytime_by_filepos(&x, 1));
  EXPECT_EQ(-1, flv_filepos_by_keytime(&x, 1));
}

}  // namespace
