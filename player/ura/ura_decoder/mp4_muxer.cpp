/*
 * Writes one H.264 track to an MP4 file in a single forward pass while its sample tables grow in
 * memory. Creation lays down the headers before the media data; each push appends a sample's bytes
 * to the file and its size, offset and times to the tables under moov. The finishing call
 * serialises those tables behind the samples, then goes back to fill in the mdat size. The
 * mp4muxer object carries the state between calls and no longer exists after the finishing call.
 */
#include "player/ura/ura_decoder/mp4_muxer.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "player/ura/ura_decoder/mp4_utility.h"

const uint8_t ftyp_buf[40] = {
    0x00, 0x00, 0x00, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0x00, 0x00, 0x02, 0x00, 'i', 's', 'o', 'm',
    'i',  's',  'o',  '2',  'a', 'v', 'c', '1', 'm', 'p', '4', '1', 0x00, 0x00, 0x00, 0x08, 'f', 'r', 'e', 'e',
};

struct mp4muxer {
  FILE* file = nullptr;
  // Where the mdat box begins, right behind ftyp_buf; its size field is patched here at the end.
  int64_t mdat_offset = 40;
  // File offset of the next sample, first 40 + 8 for the mdat header. It must advance by exactly
  // the bytes written, since both the chunk offsets and the mdat size are derived from it.
  int64_t next_offset = 48;
  int64_t written = 0;
  int64_t previous_dts = 0;
  bool failed = false;
  moov_box* moov = nullptr;
};

namespace {

constexpr uint64_t kSecondsTo1904 = 2082844800ULL;

// One short write sets failed for good, so a caller may issue several writes and check once.
bool write_all(mp4muxer* m, const void* p, size_t n) {
  if (m->failed) return false;
  const size_t got = std::fwrite(p, 1, n, m->file);
  m->written += static_cast<int64_t>(got);
  if (got != n) m->failed = true;
  return !m->failed;
}

// Also takes a half-built muxer, with file or moov still null. The sample table goes with moov.
void free_muxer(mp4muxer* m) {
  if (m->file) std::fclose(m->file);
  moov_exit(m->moov);
  delete m;
}

// Start codes (00 00 00 01) become the big-endian length of the unit that
// follows; the data keeps its length.
void start_codes_to_lengths(uint8_t* data, int length) {
  // Data that does not open with a start code, such as a sample already in length form, stays
  // untouched.
  if (length < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) return;
  int start = 0;
  while (start + 4 <= length) {
    int next = length;
    for (int p = start + 4; p <= length - 8; ++p) {
      if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) {
        next = p;
        break;
      }
    }
    // The length leaves out its own 4 bytes. 00 00 00 01 67 42 00 00 00 01 68 CE 01 02 has units
    // at 0 and 6, so the prefixes become 6 - 0 - 4 = 2 and 14 - 6 - 4 = 4.
    const uint32_t n = static_cast<uint32_t>(next - start - 4);
    data[start] = uint8_t(n >> 24);
    data[start + 1] = uint8_t(n >> 16);
    data[start + 2] = uint8_t(n >> 8);
    data[start + 3] = uint8_t(n);
    start = next;
  }
}

}  // namespace

mp4muxer* mp4muxer_create_mp4_h264(const char* path, uint32_t limit, int width, int height,
                                   const uint8_t* configuration, int configuration_length) {
  if (!path) return nullptr;
  if (limit == 0) limit = 1000;
  auto* m = new (std::nothrow) mp4muxer;
  if (!m) return nullptr;
  m->moov = moov_init();
  stbl_box* stbl = m->moov ? stbl_init(limit) : nullptr;
  if (!stbl) {
    free_muxer(m);
    return nullptr;
  }
  // Attached before anything else can fail, so free_muxer releases the table through moov.
  m->moov->trak->mdia->minf->stbl = stbl;
  // MP4 times count seconds from 1904, not from 1970 as time() does.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) + kSecondsTo1904;
  mvhd_box* mvhd = m->moov->mvhd;
  tkhd_box* tkhd = m->moov->trak->tkhd;
  mdhd_box* mdhd = m->moov->trak->mdia->mdhd;
  mvhd->creation_time = mvhd->modification_time = now;
  tkhd->creation_time = tkhd->modification_time = now;
  mdhd->creation_time = mdhd->modification_time = now;
  // Track dimensions are 16.16 fixed point: 1280 is stored as 0x05000000. The sample entry below
  // takes plain pixels.
  tkhd->width = static_cast<uint32_t>(width) << 16;
  tkhd->height = static_cast<uint32_t>(height) << 16;
  video_sample_entry* v = stbl->stsd->entry->video;
  v->width = static_cast<uint16_t>(width);
  v->height = static_cast<uint16_t>(height);
  if (configuration && configuration_length > 0) v->avcc.assign(configuration, configuration + configuration_length);
  m->file = std::fopen(path, "wb");
  if (!m->file) {
    free_muxer(m);
    return nullptr;
  }
  static const uint8_t mdat_header[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
  write_all(m, ftyp_buf, sizeof ftyp_buf);
  write_all(m, mdat_header, sizeof mdat_header);
  if (m->failed) {
    free_muxer(m);
    return nullptr;
  }
  return m;
}

int mp4muxer_push_h264_sample(mp4muxer* m, uint8_t* data, int length, bool key, int64_t dts_ms, int64_t pts_ms) {
  if (!m || m->failed || length < 0 || (length > 0 && !data)) return -1;
  stbl_box* stbl = m->moov->trak->mdia->minf->stbl;
  mdhd_box* mdhd = m->moov->trak->mdia->mdhd;
  const uint32_t delta = m->previous_dts == 0 ? 40 : static_cast<uint32_t>(dts_ms - m->previous_dts);
  stbl->stsz->sizes.push_back(static_cast<uint32_t>(length));
  stbl->stco->offsets.push_back(static_cast<uint32_t>(m->next_offset));
  // The delta belongs to the previous sample; the last entry is the open run.
  std::vector<stts_entry>& runs = stbl->stts->entries;
  if (runs.empty()) {
    runs.push_back({0, 0});
  } else if (runs.size() >= 2 && runs[runs.size() - 2].delta == delta) {
    ++runs[runs.size() - 2].count;
  } else {
    // The open run is closed with this delta and a new one follows it. Times 1000, 1040, 1080,
    // 1140 give {0,0}, then {1,40}{0,0}, then {2,40}{0,0}, then {2,40}{1,60}{0,0}.
    runs.back() = {1, delta};
    runs.push_back({0, 0});
  }
  m->previous_dts = dts_ms;
  mdhd->duration += delta;
  const int32_t offset = pts_ms <= 0 ? 0 : static_cast<int32_t>(pts_ms - dts_ms);
  std::vector<ctts_entry>& offsets = stbl->ctts->entries;
  if (!offsets.empty() && offsets.back().offset == offset) {
    ++offsets.back().count;
  } else {
    offsets.push_back({1, offset});
  }
  // Sample numbers start at 1, so the table size after the push above is this sample's number.
  if (key) stbl->stss->samples.push_back(static_cast<uint32_t>(stbl->stsz->sizes.size()));
  start_codes_to_lengths(data, length);
  if (length > 0 && !write_all(m, data, static_cast<size_t>(length))) return -1;
  m->next_offset += length;
  return 0;
}

int mp4muxer_write2file(mp4muxer* m) {
  if (!m) return -1;
  moov_box* moov = m->moov;
  stbl_box* stbl = moov->trak->mdia->minf->stbl;
  mdhd_box* mdhd = moov->trak->mdia->mdhd;
  moov->mvhd->time_scale = 1000;
  moov->mvhd->duration = mdhd->time_scale ? mdhd->duration * 1000 / mdhd->time_scale : 0;
  moov->trak->tkhd->duration = moov->mvhd->duration;
  // Counts the variable parts at their written widths, plus 683 for the fixed ones. A new box or
  // field must fit this sum; otherwise the buffer reports overflow and the result is -1. Bytes in
  // moov->raw are not counted separately.
  const size_t size = stbl->stsd->entry->video->avcc.size() +
                      4 * (stbl->stsz->sizes.size() + stbl->stss->samples.size() + stbl->stco->offsets.size()) +
                      8 * (stbl->stts->entries.size() + stbl->ctts->entries.size()) +
                      12 * stbl->stsc->entries.size() + 683;
  std::vector<uint8_t> buffer(size, 0);
  mp4_buf b{buffer.data(), buffer.size(), 0, false};
  moov_write(&b, moov);
  int result = b.overflow ? -1 : 0;
  // Must come before the seek, while the file position is still behind the last sample.
  if (result == 0 && !write_all(m, buffer.data(), b.pos)) result = -1;
  // Includes the 8 header bytes: samples of 1000 and 500 bytes leave next_offset at 1548, so the
  // size is 1508.
  const int64_t mdat_size = m->next_offset - m->mdat_offset;
  if (result == 0 && std::fseek(m->file, static_cast<long>(m->mdat_offset), SEEK_SET) != 0) result = -1;
  if (result == 0) {
    const uint32_t n = static_cast<uint32_t>(mdat_size);
    const uint8_t x[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (!write_all(m, x, 4)) result = -1;
  }
  // Buffered bytes may reach the disk only here, so a failing close counts as a failed write.
  // Clearing file keeps free_muxer from closing it twice.
  if (std::fclose(m->file) != 0) result = -1;
  m->file = nullptr;
  free_muxer(m);
  return result;
}
