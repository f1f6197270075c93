#include "engine/data_manager/write_hasher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "runtime/common/sha1.h"

namespace write_hasher_test {

std::array<uint8_t, 20> sha1_of(const std::vector<uint8_t>& bytes) {
  sha1_ctx ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, bytes.data(), uint32_t(bytes.size()));
  std::array<uint8_t, 20> digest{};
  sha1_finish(&ctx, digest.data());
  return digest;
}

std::vector<uint8_t> bytes_for(uint32_t seed, size_t length) {
  std::vector<uint8_t> v(length);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

// Several hashes fed in turn, in pieces of awkward lengths, more bytes than
// the queue holds: each digest is the one-shot SHA-1 of its bytes, and the
// caller's buffers may change as soon as a feed returns.
TEST(WriteHasher, InterleavedFeedsGiveEachBlockItsOwnDigest) {
  const std::vector<uint32_t> pieces{0, 1, 63, 64, 65, 16384, 100000, 2u << 20};
  std::array<fi_write_hash, 4> hashes{};
  std::array<std::vector<uint8_t>, 4> whole;
  for (uint32_t k = 0; k < hashes.size(); ++k) {
    sha1_initialize(&hashes[k]._ctx);
  }
  std::vector<uint8_t> scratch;
  for (size_t p = 0; p < pieces.size(); ++p) {
    for (uint32_t k = 0; k < hashes.size(); ++k) {
      scratch = bytes_for(uint32_t(p * 7 + k), pieces[(p + k) % pieces.size()]);
      whole[k].insert(whole[k].end(), scratch.begin(), scratch.end());
      const bool last = p + 1 == pieces.size();
      write_hasher_feed(&hashes[k], scratch.data(), uint32_t(scratch.size()), last);
      if (!scratch.empty()) std::memset(scratch.data(), 0xEE, scratch.size());
    }
  }
  for (uint32_t k = 0; k < hashes.size(); ++k) {
    write_hasher_wait(&hashes[k], 1);
    const auto expected = sha1_of(whole[k]);
    EXPECT_EQ(0, std::memcmp(expected.data(), hashes[k]._digest, 20)) << k;
  }
  write_hasher_wait(hashes.data(), uint32_t(hashes.size()));
}

// A hash waited for mid-way holds the bytes so far: its context goes on
// from there as a check that reads back the rest would take it.
TEST(WriteHasher, AWaitedContextCarriesOnWhereTheFeedsEnded) {
  const auto head = bytes_for(1, 300000), tail = bytes_for(2, 5000);
  fi_write_hash h{};
  sha1_initialize(&h._ctx);
  write_hasher_feed(&h, head.data(), uint32_t(head.size()), false);
  write_hasher_wait(&h, 1);
  sha1_ctx rest = h._ctx;
  sha1_update(&rest, tail.data(), uint32_t(tail.size()));
  std::array<uint8_t, 20> digest{};
  sha1_finish(&rest, digest.data());
  std::vector<uint8_t> all(head);
  all.insert(all.end(), tail.begin(), tail.end());
  EXPECT_EQ(sha1_of(all), digest);
}

// The thread ends with the data modules and starts again at the next feed.
TEST(WriteHasher, FeedsAfterAStopStartTheThreadAgain) {
  for (int round = 0; round < 3; ++round) {
    const auto bytes = bytes_for(uint32_t(round), 70000);
    fi_write_hash h{};
    sha1_initialize(&h._ctx);
    write_hasher_feed(&h, bytes.data(), uint32_t(bytes.size()), true);
    write_hasher_wait(&h, 1);
    const auto expected = sha1_of(bytes);
    EXPECT_EQ(0, std::memcmp(expected.data(), h._digest, 20)) << round;
    write_hasher_stop();
  }
}

}  // namespace write_hasher_test
