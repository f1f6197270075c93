/*
 * Pulls keyframe times and byte positions out of an FLV metadata body and answers seek lookups
 * between the two. flv_analyze_metadata fills the raw arrays of an index; flv_finish_index must
 * follow, because the lookups go by `count`, which stays 0 until the usable pairs are kept.
 * flv_index_publish copies a finished index into one process-wide index, which the other
 * flv_index_ functions read or clear under a mutex. The functions that take an index pointer lock
 * nothing, so their caller guards that index.
 */
#include "player/ura/ura_decoder/flv_index.h"

#include <cmath>
#include <cstring>
#include <mutex>

flv_keyframe_index g_flv_index{};

namespace {

std::mutex g_index_mu;
const void* g_index_owner = nullptr;  // guarded by g_index_mu

// Big-endian cursor over a borrowed buffer. u8, be and number do no bounds check, so callers ask
// left() first; at_ must never pass n_, or the unsigned subtraction in left() would wrap.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool left(size_t k) const { return n_ - at_ >= k; }
  bool done() const { return at_ >= n_; }
  uint8_t u8() { return p_[at_++]; }
  uint32_t be(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p_[at_++];
    return v;
  }
  double number() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | p_[at_++];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // Moves on by k bytes; false (and at the end) when fewer remain.
  bool skip(uint64_t k) {
    if (n_ - at_ < k) {
      at_ = n_;
      return false;
    }
    at_ += static_cast<size_t>(k);
    return true;
  }
  const uint8_t* here() const { return p_ + at_; }
  bool is_object_end() const { return left(3) && p_[at_] == 0 && p_[at_ + 1] == 0 && p_[at_ + 2] == 9; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

enum class Stored { kNone, kTimes, kPositions };

// Skips one value by its type byte (already read); false when the scan ends.
bool skip_value(Reader& r, uint8_t type) {
  switch (type) {
    case 0:
      return r.skip(8);
    case 1:
      return r.skip(1);
    case 2:
    case 4: {
      if (!r.left(2)) return r.skip(2);
      return r.skip(r.be(2));
    }
    case 10: {
      if (!r.left(4)) return r.skip(4);
      // Each element is taken as a type byte plus an 8-byte number. The product is 64-bit because
      // a large count times 9 would wrap in 32 bits and skip too little.
      return r.skip(static_cast<uint64_t>(r.be(4)) * 9);
    }
    case 11:
      return r.skip(10);
    case 12: {
      if (!r.left(4)) return r.skip(4);
      return r.skip(r.be(4));
    }
    default:
      return true;  // a single byte
  }
}

// Stores a strict array of numbers (the type byte read). False when the
// scan ends: an empty array ends the object, a short body the scan.
bool store_array(Reader& r, Stored which, flv_keyframe_index* index, bool* object_ends) {
  if (!r.left(4)) {
    r.skip(4);
    return false;
  }
  const uint32_t n = r.be(4);
  double* dst = which == Stored::kTimes ? index->times : index->filepos;
  uint32_t& count = which == Stored::kTimes ? index->times_count : index->positions_count;
  // A repeated key replaces the earlier array instead of appending to it.
  count = 0;
  if (n == 0) {
    *object_ends = true;
    return true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!r.left(9)) {
      r.skip(9);
      return false;  // the entries read so far stay
    }
    r.u8();
    const double d = r.number();
    // Entries beyond the capacity are still read, so the cursor ends up right behind the array.
    if (count < kFlvIndexMax) dst[count++] = d;
  }
  return true;
}

// The length is compared first, which keeps memcmp inside the key.
Stored key_kind(const uint8_t* key, uint32_t len) {
  if (len == 5 && std::memcmp(key, "times", 5) == 0) return Stored::kTimes;
  if (len == 13 && std::memcmp(key, "filepositions", 13) == 0) return Stored::kPositions;
  return Stored::kNone;
}

// Inside an object: false when the whole scan ends.
bool scan_object(Reader& r, flv_keyframe_index* index, bool* have_times, bool* have_positions) {
  for (;;) {
    // The flags belong to the caller and outlive this object, so the two arrays may come from
    // different objects.
    if (*have_times && *have_positions) return false;
    if (r.done()) return false;
    if (r.is_object_end()) {
      r.skip(3);
      return true;
    }
    if (!r.left(2)) return false;
    const uint32_t key_len = r.be(2);
    if (key_len > 253) return false;
    if (!r.left(key_len)) return false;
    const uint8_t* key = r.here();
    r.skip(key_len);
    if (!r.left(1)) return false;
    const uint8_t type = r.u8();
    const Stored kind = key_kind(key, key_len);
    if (type == 10) {
      if (kind != Stored::kNone) {
        bool ends = false;
        if (!store_array(r, kind, index, &ends)) return false;
        (kind == Stored::kTimes ? *have_times : *have_positions) = true;
        if (ends) return true;
      } else if (!skip_value(r, 10)) {
        return false;
      }
    } else if (!skip_value(r, type)) {
      return false;
    }
  }
}

}  // namespace

// Counts are reset before the null check, so a null body yields an empty index. Values ahead of
// the first ECMA array are skipped, and every way out of that array's loop ends the scan.
void flv_analyze_metadata(const uint8_t* body, size_t length, flv_keyframe_index* index) {
  index->times_count = 0;
  index->positions_count = 0;
  index->count = 0;
  if (!body) return;
  Reader r(body, length);
  bool have_times = false;
  bool have_positions = false;
  while (!r.done()) {
    if (r.is_object_end()) return;
    const uint8_t type = r.u8();
    if (type != 8) {
      if (!skip_value(r, type)) return;
      continue;
    }
    // ECMA array: count, then key/value entries.
    if (!r.left(4)) return;
    // The declared entry count is dropped; the end marker or the end of the data stops the loop.
    r.be(4);
    for (;;) {
      if (r.done() || r.is_object_end()) return;
      if (!r.left(2)) return;
      const uint32_t key_len = r.be(2);
      if (!r.left(key_len)) return;
      const uint8_t* key = r.here();
      r.skip(key_len);
      if (!r.left(1)) return;
      const uint8_t vt = r.u8();
      const Stored kind = key_kind(key, key_len);
      if (vt == 10 && kind != Stored::kNone) {
        bool ends = false;
        if (!store_array(r, kind, index, &ends)) return;
        (kind == Stored::kTimes ? have_times : have_positions) = true;
      } else if (vt == 3) {
        if (!scan_object(r, index, &have_times, &have_positions)) return;
      } else if (!skip_value(r, vt)) {
        return;
      }
      if (have_times && have_positions) return;
    }
  }
}

// Pairs times and positions by subscript, so 10 times with 8 positions give at most 8 pairs.
// Rejected pairs are squeezed out in place; `kept` never exceeds `i`, so no unread entry is
// overwritten.
void flv_finish_index(flv_keyframe_index* index, int64_t file_size) {
  const uint32_t n = index->times_count < index->positions_count ? index->times_count : index->positions_count;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const double t = index->times[i];
    const double p = index->filepos[i];
    // The limits keep later casts in range: 9.2e15 s is 9.2e18 ms, just under the int64_t maximum,
    // and positions must fit uint32_t. A file_size of 0 or less turns off the size check.
    if (!std::isfinite(t) || t < 0 || t > 9.2e15 || !std::isfinite(p) || p < 0 ||
        (file_size > 0 && p > static_cast<double>(file_size)) || p > 4294967295.0) {
      continue;
    }
    index->times[kept] = t;
    index->filepos[kept] = p;
    ++kept;
  }
  index->count = kept;
}

namespace {
// Truncates, so 1.9996 s becomes 1999 ms.
int64_t key_ms(const flv_keyframe_index* x, uint32_t i) { return static_cast<int64_t>(x->times[i] * 1000); }
uint32_t key_pos(const flv_keyframe_index* x, uint32_t i) { return static_cast<uint32_t>(x->filepos[i]); }
}  // namespace

// Picks the keyframe after t, even when t equals an inner key: with keys at 0, 2 and 4 s, both
// 2000 and 2500 give the 4 s position. On false, *position is left unwritten.
bool flv_seek_position(const flv_keyframe_index* index, int64_t t, uint32_t* position) {
  const uint32_t n = index->count;
  if (t < 0 || n == 0) return false;
  bool moved = false;
  if (t <= key_ms(index, 0)) {
    *position = key_pos(index, 0);
    return true;
  }
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (key_ms(index, i) <= t && t < key_ms(index, i + 1)) {
      *position = key_pos(index, i + 1);
      moved = true;
    }
  }
  if (key_ms(index, n - 1) < t) {
    *position = key_pos(index, n - 1);
    moved = true;
  }
  return moved;
}

// Time of the first keyframe at or after the offset; needs ascending positions. With positions
// 100, 500 and 900, offset 300 gives the time of 500, while 900 or more gives -2. An empty index
// gives -1.
int64_t flv_keytime_by_filepos(const flv_keyframe_index* index, uint32_t offset) {
  const uint32_t n = index->count;
  if (n == 0) return -1;
  if (offset <= key_pos(index, 0)) return key_ms(index, 0);
  if (offset >= key_pos(index, n - 1)) return -2;
  uint32_t lo = 0, hi = n - 1;  // the first position not below the offset
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (key_pos(index, mid) < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return key_ms(index, lo);
}

// Clamps at both ends. Unlike flv_seek_position, an exact match returns that key's own position.
int64_t flv_filepos_by_keytime(const flv_keyframe_index* index, int64_t ms) {
  const uint32_t n = index->count;
  if (n == 0) return -1;
  if (ms <= key_ms(index, 0)) return key_pos(index, 0);
  if (ms >= key_ms(index, n - 1)) return key_pos(index, n - 1);
  uint32_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (key_ms(index, mid) < ms) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return key_pos(index, lo);
}

// Replaces whatever another owner published. A null or empty index still takes ownership, with a
// count of 0.
void flv_index_publish(const void* owner, const flv_keyframe_index* built) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  const uint32_t n = built ? built->count : 0;
  if (n > 0) {
    std::memcpy(g_flv_index.times, built->times, n * sizeof(double));
    std::memcpy(g_flv_index.filepos, built->filepos, n * sizeof(double));
  }
  // Only the usable pairs are copied: the published arrays hold n each.
  g_flv_index.times_count = g_flv_index.positions_count = g_flv_index.count = n;
  g_index_owner = owner;
}

void flv_index_release(const void* owner) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  // A late release by an earlier owner must not wipe the index that replaced its own.
  if (g_index_owner != owner) return;
  g_flv_index.count = 0;
  g_index_owner = nullptr;
}

uint32_t flv_index_count() {
  std::lock_guard<std::mutex> lock(g_index_mu);
  return g_flv_index.count;
}

bool flv_index_seek_position(int64_t target_ms, uint32_t* position) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  // The helper runs with the mutex held, so it must not lock it again.
  return flv_seek_position(&g_flv_index, target_ms, position);
}

int64_t flv_index_keytime_by_filepos(uint32_t offset) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  return flv_keytime_by_filepos(&g_flv_index, offset);
}

int64_t flv_index_filepos_by_keytime(int64_t ms) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  return flv_filepos_by_keytime(&g_flv_index, ms);
}

int64_t flv_index_key_us_at_or_after(int64_t us) {
  std::lock_guard<std::mutex> lock(g_index_mu);
  for (uint32_t i = 0; i < g_flv_index.count; ++i) {
    // Scaled from seconds directly, since going through key_ms would lose precision: 2.0625 s is
    // 2062500 us here but 2062 ms there.
    const int64_t key = static_cast<int64_t>(g_flv_index.times[i] * 1000000.0);
    if (key >= us) return key;
  }
  return -1;
}
