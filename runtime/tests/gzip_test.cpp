#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/mempool.h"
#include "runtime/gz/gzip.h"
#include "testing/support/command.h"
#include "testing/support/log_capture.h"
#include "testing/support/process.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string random_text(size_t n, unsigned seed, bool compressible) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = compressible ? char('a' + rng() % 4) : char(rng());
  return s;
}

// gzip(1) output for `data`; `options` go to gzip.
Bytes gzip_tool(const kxtest::TempDir& dir, const std::string& data, const std::string& options = "-n") {
  const std::string in = dir.file("tool_in");
  EXPECT_TRUE(kxtest::write_file(in, data));
  int status = -1;
  const std::string out = kxtest::run_command("gzip -c " + options + " " + in, &status);
  EXPECT_EQ(0, status);
  return bytes_of(out);
}

// Room for deflate's stored blocks when the data does not shrink.
Bytes encode(const std::string& data, uint32_t extra_room = 64) {
  Bytes out(data.size() + 18 + data.size() / 256 + extra_room);
  uint32_t packed = 0;
  EXPECT_EQ(0, kx_gz_encode_buffer(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), out.data(),
                                   uint32_t(out.size()), &packed));
  out.resize(packed);
  return out;
}

struct Decode {
  int rc;
  std::string out;
  uint32_t capacity;
};

Decode decode(const Bytes& gz, uint32_t capacity = 64, uint32_t max_output = KX_GZ_MAX_DECODE) {
  uint8_t* buf = nullptr;
  EXPECT_EQ(0, kx_malloc(capacity, &buf));
  uint32_t cap = capacity, n = 0;
  const int rc = kx_gz_decode_buffer(gz.data(), uint32_t(gz.size()), &buf, &cap, &n, max_output);
  Decode d{rc, std::string(reinterpret_cast<char*>(buf), n), cap};
  kx_free(buf);
  return d;
}

class Gzip : public kxtest::RuntimeTest {
 protected:
  kxtest::TempDir dir_;
};

TEST_F(Gzip, EncodeIsByteExact) {
  const Bytes empty = encode("", 2), abc = encode("abc", 2);
  EXPECT_EQ("1f8b080000000000000303000000000000000000", kxtest::to_hex(empty.data(), empty.size()));
  EXPECT_EQ("1f8b08000000000000034b4c4a0600c241243503000000", kxtest::to_hex(abc.data(), abc.size()));
  uint8_t out[19];
  uint32_t packed = 99;
  EXPECT_EQ(-1, kx_gz_encode_buffer(nullptr, 0, out, 18, &packed));  // the trailer does not fit
  EXPECT_EQ(-1, kx_gz_encode_buffer(nullptr, 0, out, 19, &packed));
  EXPECT_EQ(-1, kx_gz_encode_buffer(reinterpret_cast<const uint8_t*>("abc"), 3, out, 20, &packed));  // below 3 + 18
  // Random bytes do not shrink: with only length + 18 bytes of room they fail.
  const std::string noise = random_text(1000, 1, false);
  Bytes small(noise.size() + 18);
  EXPECT_EQ(-1, kx_gz_encode_buffer(reinterpret_cast<const uint8_t*>(noise.data()), uint32_t(noise.size()),
                                    small.data(), uint32_t(small.size()), &packed));
}

TEST_F(Gzip, OurOutputReadByGzipAndTheirsByUs) {
  for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(300000)}) {
    for (bool compressible : {true, false}) {
      const std::string data = random_text(n, unsigned(n), compressible);
      const Bytes ours = encode(data);
      ASSERT_TRUE(kxtest::write_file(dir_.file("ours.gz"), std::string(ours.begin(), ours.end())));
      int status = -1;
      EXPECT_TRUE(data == kxtest::run_command("gzip -dc " + dir_.file("ours.gz"), &status)) << n;
      EXPECT_EQ(0, status);

      // gzip with the file name in its header (FNAME), and without.
      for (const char* options : {"-n", "-N -9"}) {
        const Decode d = decode(gzip_tool(dir_, data, options));
        EXPECT_EQ(0, d.rc) << n << options;
        EXPECT_TRUE(data == d.out) << n << options;
      }
    }
  }
}

TEST_F(Gzip, HeaderFields) {
  const Bytes plain = gzip_tool(dir_, "header fields");
  const Bytes body(plain.begin() + 10, plain.end());
  // FEXTRA with a length of 0x0180 (384, unsigned little-endian), FNAME,
  // FCOMMENT and FHCRC all present.
  Bytes gz(plain.begin(), plain.begin() + 10);
  gz[3] = 0x04 | 0x08 | 0x10 | 0x02;
  gz.push_back(0x80);
  gz.push_back(0x01);
  gz.insert(gz.end(), 384, 0xEE);
  for (const char* s : {"name.txt", "a comment"}) gz.insert(gz.end(), s, s + strlen(s) + 1);
  gz.push_back(0x12);
  gz.push_back(0x34);
  const int header = int(gz.size());
  gz.insert(gz.end(), body.begin(), body.end());
  EXPECT_EQ(header, check_header(gz.data(), uint32_t(gz.size())));
  EXPECT_EQ(10 + 2 + 384 + 9 + 10 + 2, header);
  EXPECT_EQ("header fields", decode(gz).out);

  // Fields that run past the data.
  EXPECT_EQ(-1, check_header(gz.data(), uint32_t(10 + 2 + 383)));
  EXPECT_EQ(-1, check_header(gz.data(), uint32_t(10 + 2 + 384 + 4)));  // name unterminated
  EXPECT_EQ(-1, check_header(gz.data(), uint32_t(header - 1)));        // header CRC cut
  EXPECT_EQ(-1, check_header(plain.data(), 10));
  EXPECT_EQ(-1, check_header(plain.data(), 9));
  EXPECT_EQ(-1, check_header(nullptr, 100));
  EXPECT_EQ(10, check_header(plain.data(), uint32_t(plain.size())));
}

TEST_F(Gzip, BufferGrowsByDoubling) {
  const std::string data = random_text(1000, 3, true);
  const Decode d = decode(encode(data), 16);
  EXPECT_EQ(0, d.rc);
  EXPECT_EQ(data, d.out);
  EXPECT_EQ(1024u, d.capacity);  // 16 -> 32 -> ... -> 1024
}

TEST_F(Gzip, OutputCap) {
  const std::string data(1000, 'z');
  EXPECT_EQ(0, decode(encode(data), 64, 1000).rc);
  EXPECT_EQ(-1, decode(encode(data), 64, 999).rc);
  EXPECT_EQ(-1, decode(encode(data), 4096, 999).rc);  // even when the first buffer is big enough

  // A 64 MiB + 1 byte bomb of zeros from gzip(1) against the default cap.
  // The buffer starts at half the cap and the output is not copied out:
  // every pass over 64 MiB is slow under the thread sanitizer.
  int status = -1;
  const std::string bomb = kxtest::run_command("head -c 67108865 /dev/zero | gzip -c -n", &status);
  ASSERT_EQ(0, status);
  const Bytes gz = bytes_of(bomb);
  for (uint32_t asked : {KX_GZ_MAX_DECODE, UINT32_MAX}) {  // asking for more does not lift the cap
    uint8_t* buf = nullptr;
    uint32_t capacity = KX_GZ_MAX_DECODE / 2 + 1, n = 0;
    ASSERT_EQ(0, kx_malloc(capacity, &buf));
    EXPECT_EQ(-1, kx_gz_decode_buffer(gz.data(), uint32_t(gz.size()), &buf, &capacity, &n, asked)) << asked;
    EXPECT_EQ(KX_GZ_MAX_DECODE + 1, capacity) << "doubling stops one byte past the cap";
    kx_free(buf);
  }
}

// The buffer grows with the data that arrives, whatever the trailer claims.
TEST_F(Gzip, ClaimedLengthIsNotTrusted) {
  Bytes liar = encode("tiny");
  for (size_t i = liar.size() - 4; i < liar.size(); ++i) liar[i] = 0xFF;  // "4 GiB"
  const Decode d = decode(liar, 64);
  EXPECT_EQ(-3, d.rc);
  EXPECT_EQ(64u, d.capacity);
}

TEST_F(Gzip, DamagedDataIsNeverSuccess) {
  const std::string data = random_text(20000, 4, true);
  const Bytes good = gzip_tool(dir_, data);
  ASSERT_EQ(0, decode(good).rc);

  // Cut anywhere after the header: inside the deflate data or the trailer.
  for (size_t keep : {size_t(11), good.size() / 2, good.size() - 8, good.size() - 1}) {
    const Bytes cut(good.begin(), good.begin() + long(keep));
    const int rc = decode(cut).rc;
    EXPECT_TRUE(rc == -5 || rc == -3) << keep << " gave " << rc;
  }
  const struct {
    size_t at;  // from the end
    int rc;
  } flips[] = {{8, -3}, {5, -3}, {4, -3}, {1, -3}};  // CRC-32 bytes, length bytes
  for (auto f : flips) {
    Bytes bad = good;
    bad[bad.size() - f.at] ^= 0x01;
    EXPECT_EQ(f.rc, decode(bad).rc) << f.at;
  }
  Bytes bad_body = good;
  bad_body[bad_body.size() / 2] ^= 0xFF;
  EXPECT_NE(0, decode(bad_body).rc);
  EXPECT_EQ(-1, decode(Bytes(good.begin(), good.begin() + 10)).rc);
}

}  // namespace

namespace {

class GzipFile : public Gzip {
 protected:
  std::string gz_ = dir_.file("data.gz"), plain_ = dir_.file("plain");

  void write_gz(const Bytes& gz) { ASSERT_TRUE(kxtest::write_file(gz_, std::string(gz.begin(), gz.end()))); }
  // What the directory holds, temporaries included (not gzip_tool's input).
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename() != "tool_in") found.push_back(e.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

using Unpacker = int (*)(const char*, const char*, uint64_t);
const std::pair<const char*, Unpacker> kUnpackers[] = {{"kx_uncompress_file", kx_uncompress_file},
                                                       {"kx_gz_uncompress_file", kx_gz_uncompress_file}};

// Files that take many reads and several output pieces, over an older, longer
// plain file that must not keep its tail.
TEST_F(GzipFile, UnpacksGzipOutputAndTruncates) {
  for (size_t n : {size_t(1), size_t(4000), size_t(300000), size_t(3000000)}) {
    const std::string data = random_text(n, unsigned(n) + 7, n != 300000);
    write_gz(gzip_tool(dir_, data, "-N"));
    for (auto [name, unpack] : kUnpackers) {
      ASSERT_TRUE(kxtest::write_file(plain_, std::string(n + 5000, 'O')));
      const std::string printed = kxtest::logged_at_debug([&] {
        EXPECT_EQ(0, unpack(gz_.c_str(), plain_.c_str(), KX_GZ_MAX_DECODE)) << name << n;
      });
      EXPECT_TRUE(data == kxtest::read_file(plain_)) << name << n;
      // Only the first reports the end of its input, as it always has.
      EXPECT_EQ(unpack == kx_uncompress_file ? "@@@@####$$$$$total_read_size >= file_size -8 and break\n" : "",
                printed);
    }
  }
}

TEST_F(GzipFile, DamagedFilesFail) {
  const std::string data = random_text(50000, 11, true);
  const Bytes good = gzip_tool(dir_, data);
  Bytes bad_body = good, bad_crc = good, bad_size = good;
  bad_body[good.size() / 2] ^= 0xFF;
  bad_crc[good.size() - 6] ^= 0x01;
  bad_size[good.size() - 2] ^= 0x01;
  const std::pair<const char*, Bytes> cases[] = {
      {"cut in the deflate data", Bytes(good.begin(), good.begin() + long(good.size() / 2))},
      {"cut in the trailer", Bytes(good.begin(), good.end() - 3)},
      {"no trailer", Bytes(good.begin(), good.end() - 8)},
      {"corrupt deflate data", bad_body},
      {"wrong CRC-32", bad_crc},
      {"wrong length", bad_size},
  };
  for (const auto& [what, gz] : cases) {
    write_gz(gz);
    for (auto [name, unpack] : kUnpackers) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(-3, unpack(gz_.c_str(), plain_.c_str(), KX_GZ_MAX_DECODE)) << name << ": " << what;
      testing::internal::GetCapturedStdout();
    }
  }
  // The old plain file stays as it was, and nothing else is left.
  ASSERT_TRUE(kxtest::write_file(plain_, "the old file"));
  write_gz(Bytes(good.begin(), good.begin() + long(good.size() / 2)));
  EXPECT_EQ(-3, kx_gz_uncompress_file(gz_.c_str(), plain_.c_str()));
  EXPECT_EQ("the old file", kxtest::read_file(plain_));
  EXPECT_EQ(2u, names().size());
}

TEST_F(GzipFile, BadHeadersAndPaths) {
  const Bytes good = gzip_tool(dir_, "short");
  // A file of 10 bytes, and a name not terminated in the first 4,096 bytes.
  Bytes long_name(good.begin(), good.begin() + 10);
  long_name[3] = 0x08;
  long_name.insert(long_name.end(), 5000, 'n');
  long_name.push_back(0);
  long_name.insert(long_name.end(), good.begin() + 10, good.end());
  for (const Bytes& gz : {Bytes(good.begin(), good.begin() + 10), long_name}) {
    write_gz(gz);
    for (auto [name, unpack] : kUnpackers) EXPECT_EQ(-1, unpack(gz_.c_str(), plain_.c_str(), KX_GZ_MAX_DECODE)) << name;
  }
  write_gz(good);
  for (auto [name, unpack] : kUnpackers) {
    EXPECT_EQ(-1, unpack(dir_.file("missing.gz").c_str(), plain_.c_str(), KX_GZ_MAX_DECODE)) << name;
    EXPECT_EQ(-1, unpack(gz_.c_str(), dir_.file("no/such/dir/plain").c_str(), KX_GZ_MAX_DECODE)) << name;
  }
}

// Every member is unpacked, as gzip(1) does; what follows the last member
// must start another.
TEST_F(GzipFile, AllMembersAndNothingElse) {
  const std::string a = random_text(70000, 21, true), b = random_text(5000, 22, false);
  Bytes two = gzip_tool(dir_, a);
  const Bytes second = gzip_tool(dir_, b, "-N");  // with a name in its header
  two.insert(two.end(), second.begin(), second.end());
  Bytes empty_member = encode("");
  Bytes three = two;
  three.insert(three.end(), empty_member.begin(), empty_member.end());
  const Bytes trailing_garbage = [&] {
    Bytes x = two;
    x.insert(x.end(), {'j', 'u', 'n', 'k', 'y', 'b', 'y', 't', 'e', 's', '!', '!'});
    return x;
  }();
  const Bytes trailing_zeros = [&] {
    Bytes x = two;
    x.insert(x.end(), 16, 0);
    return x;
  }();
  const Bytes cut_second(two.begin(), two.end() - long(second.size() / 2));
  const struct {
    const char* what;
    Bytes gz;
    bool ok;
  } cases[] = {
      {"two members", two, true},
      {"and an empty one", three, true},
      {"junk after the last", trailing_garbage, false},
      {"zeros after the last", trailing_zeros, false},
      {"second member cut", cut_second, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decode d = decode(c.gz);
    if (c.ok) {
      EXPECT_EQ(0, d.rc);
      EXPECT_TRUE(d.out == a + b);
    } else {
      EXPECT_TRUE(d.rc == -3 || d.rc == -5) << d.rc;
    }
    write_gz(c.gz);
    for (auto [name, unpack] : kUnpackers) {
      ASSERT_TRUE(kxtest::write_file(plain_, "old"));
      testing::internal::CaptureStdout();
      EXPECT_EQ(c.ok ? 0 : -3, unpack(gz_.c_str(), plain_.c_str(), KX_GZ_MAX_DECODE)) << name;
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(kxtest::read_file(plain_) == (c.ok ? a + b : "old")) << name;
    }
  }
}

// Output is bounded: past the bound the call fails and the old file stays;
// a caller may allow more.
TEST_F(GzipFile, OutputBound) {
  int status = -1;
  const std::string bomb = kxtest::run_command("head -c 67108865 /dev/zero | gzip -c -n", &status);
  ASSERT_EQ(0, status);
  write_gz(bytes_of(bomb));
  for (auto [name, unpack] : kUnpackers) {
    ASSERT_TRUE(kxtest::write_file(plain_, "old"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-3, unpack(gz_.c_str(), plain_.c_str(), KX_GZ_MAX_DECODE)) << name;
    EXPECT_EQ("old", kxtest::read_file(plain_)) << name;
    EXPECT_EQ(0, unpack(gz_.c_str(), plain_.c_str(), uint64_t(KX_GZ_MAX_DECODE) + 1)) << name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(67108865u, std::filesystem::file_size(plain_)) << name;
  }
  EXPECT_EQ(-3, kx_gz_uncompress_file(gz_.c_str(), plain_.c_str()));  // the default bound
  write_gz(encode(std::string(1000, 'k')));
  EXPECT_EQ(-3, kx_gz_uncompress_file(gz_.c_str(), plain_.c_str(), 999));
  EXPECT_EQ(0, kx_gz_uncompress_file(gz_.c_str(), plain_.c_str(), 1000));
  EXPECT_EQ((std::vector<std::string>{"data.gz", "plain"}), names());
}

// A kill half-way through leaves the old file whole and no partial one.
TEST_F(GzipFile, KilledHalfWayKeepsTheOldFile) {
  write_gz(gzip_tool(dir_, random_text(4 << 20, 31, false)));
  ASSERT_TRUE(kxtest::write_file(plain_, "the old file"));
  EXPECT_EQ(SIGXFSZ, kxtest::run_killed_past_file_size(1 << 20, [&] {
    std::fclose(stdout);
    kx_uncompress_file(gz_.c_str(), plain_.c_str());
  }));
  EXPECT_EQ("the old file", kxtest::read_file(plain_));
  EXPECT_EQ((std::vector<std::string>{"data.gz", "plain"}), names());
}

}  // namespace
