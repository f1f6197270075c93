#pragma once
// A small ISO base media box writer: one record per box type, freed
// recursively by its _exit function and written by its _write function into
// a buffer sized in advance. Every multi-byte field is big-endian.
#include <cstddef>
#include <cstdint>
#include <vector>

// A bounded output cursor; writes past the end set `overflow` and are dropped.
struct mp4_buf {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool overflow = false;
};

void mp4_put_u8(mp4_buf* b, uint8_t v);
void mp4_put_u16(mp4_buf* b, uint16_t v);
void mp4_put_u32(mp4_buf* b, uint32_t v);
void mp4_put_u64(mp4_buf* b, uint64_t v);
void mp4_put_bytes(mp4_buf* b, const void* p, size_t n);
void mp4_put_zeros(mp4_buf* b, size_t n);
constexpr uint32_t mp4_fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

struct mvhd_box {
  uint8_t version = 0;
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t time_scale = 1000;
  uint64_t duration = 0;
  uint32_t rate = 0x00010000;
  uint16_t volume = 0x0100;
  int32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  uint32_t next_track_id = 2;
};

struct tkhd_box {
  uint8_t version = 0;
  uint32_t flags = 7;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t track_id = 1;
  uint64_t duration = 0;
  uint16_t layer = 0;
  uint16_t alternate_group = 0;
  uint16_t volume = 0x0100;
  int32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  uint32_t width = 0;  // 16.16
  uint32_t height = 0;
};

struct mdhd_box {
  uint8_t version = 0;
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t modification_time = 0;
  uint32_t time_scale = 1000;
  uint64_t duration = 0;
  uint16_t language = 0x7FFF;
  uint16_t pre_defined = 0;
};

struct hdlr_box {
  uint32_t pre_defined = 0;
  uint32_t handler_type = mp4_fourcc("vide");
  const char* name = nullptr;  // written with its terminating zero
};

struct vmhd_box {
  uint32_t flags = 1;
  uint16_t graphics_mode = 0;
  uint16_t opcolor[3] = {0, 0, 0};
};

struct dref_entry {
  uint32_t type = mp4_fourcc("url ");
  uint32_t flags = 1;  // 1: the data is in this file
};
struct dref_box {
  std::vector<dref_entry> entries;
};
struct dinf_box {
  dref_box* dref = nullptr;
};

struct video_sample_entry {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t horizontal_resolution = 0x00480000;
  uint32_t vertical_resolution = 0x00480000;
  uint16_t frame_count = 1;
  uint8_t compressor_name[32] = {};
  uint16_t depth = 0x0018;
  std::vector<uint8_t> avcc;  // the decoder configuration record
};
struct sample_entry {
  uint32_t type = mp4_fourcc("avc1");
  uint16_t data_reference_index = 1;
  video_sample_entry* video = nullptr;
};
struct stsd_box {
  sample_entry* entry = nullptr;
};

struct stts_entry {
  uint32_t count;
  uint32_t delta;
};
struct stts_box {
  std::vector<stts_entry> entries;
};
struct stss_box {
  std::vector<uint32_t> samples;
};
struct ctts_entry {
  uint32_t count;
  int32_t offset;
};
struct ctts_box {
  std::vector<ctts_entry> entries;
};
struct stsc_entry {
  uint32_t first_chunk;
  uint32_t samples_per_chunk;
  uint32_t description_index;
};
struct stsc_box {
  std::vector<stsc_entry> entries;
};
struct stsz_box {
  uint32_t sample_size = 0;
  std::vector<uint32_t> sizes;
};
struct stco_box {
  std::vector<uint32_t> offsets;
};

struct stbl_box {
  stsd_box* stsd = nullptr;
  stts_box* stts = nullptr;
  stss_box* stss = nullptr;
  ctts_box* ctts = nullptr;
  stsc_box* stsc = nullptr;
  stsz_box* stsz = nullptr;
  stco_box* stco = nullptr;
};
struct minf_box {
  vmhd_box* vmhd = nullptr;
  dinf_box* dinf = nullptr;
  stbl_box* stbl = nullptr;
};
struct mdia_box {
  mdhd_box* mdhd = nullptr;
  hdlr_box* hdlr = nullptr;
  minf_box* minf = nullptr;
};
struct trak_box {
  tkhd_box* tkhd = nullptr;
  mdia_box* mdia = nullptr;
};
struct moov_box {
  mvhd_box* mvhd = nullptr;
  trak_box* trak = nullptr;
  // Boxes copied through unchanged after the known ones.
  std::vector<std::vector<uint8_t>> raw;
};

extern const char new_hdlr_name[];

// Each _init returns a record with the defaults above (null when memory runs
// out); the tables reserve `limit` entries and grow past it.
moov_box* moov_init();
mvhd_box* mvhd_init();
trak_box* trak_init();
tkhd_box* tkhd_init();
mdia_box* mdia_init();
mdhd_box* mdhd_init();
hdlr_box* hdlr_init();
minf_box* minf_init();
vmhd_box* vmhd_init();
dinf_box* dinf_init();
dref_box* dref_init();
stbl_box* stbl_init(uint32_t limit);
stsd_box* stsd_init();
sample_entry* sample_entry_init();
video_sample_entry* video_sample_entry_init();
stts_box* stts_init(uint32_t limit);
stss_box* stss_init(uint32_t limit);
stsc_box* stsc_init();
stsz_box* stsz_init(uint32_t limit);
stco_box* stco_init(uint32_t limit);
ctts_box* ctts_init(uint32_t limit);

void moov_exit(moov_box* b);
void mvhd_exit(mvhd_box* b);
void trak_exit(trak_box* b);
void tkhd_exit(tkhd_box* b);
void mdia_exit(mdia_box* b);
void mdhd_exit(mdhd_box* b);
void hdlr_exit(hdlr_box* b);
void minf_exit(minf_box* b);
void vmhd_exit(vmhd_box* b);
void dinf_exit(dinf_box* b);
void dref_exit(dref_box* b);
void stbl_exit(stbl_box* b);
void stsd_exit(stsd_box* b);
void sample_entry_exit(sample_entry* b);
void video_sample_entry_exit(video_sample_entry* b);
void stts_exit(stts_box* b);
void stss_exit(stss_box* b);
void stsc_exit(stsc_box* b);
void stsz_exit(stsz_box* b);
void stco_exit(stco_box* b);
void ctts_exit(ctts_box* b);

// Writers of a box's payload (after its size and type).
using atom_write_fn = void (*)(mp4_buf* b, const void* box);
struct atom_entry {
  uint32_t type;
  const void* box;
  atom_write_fn write;
};
// Writes each entry that has a record as size, type and payload, then the
// raw boxes.
void atom_writer(mp4_buf* b, const atom_entry* entries, size_t count,
                 const std::vector<std::vector<uint8_t>>* raw = nullptr);
void atom_writer_unknown(mp4_buf* b, const std::vector<std::vector<uint8_t>>& raw);

// Writes the whole movie box, size and type included.
void moov_write(mp4_buf* b, const moov_box* moov);
void mvhd_write(mp4_buf* b, const void* box);
void trak_write(mp4_buf* b, const void* box);
void tkhd_write(mp4_buf* b, const void* box);
void mdia_write(mp4_buf* b, const void* box);
void mdhd_write(mp4_buf* b, const void* box);
void hdlr_write(mp4_buf* b, const void* box);
void minf_write(mp4_buf* b, const void* box);
void vmhd_write(mp4_buf* b, const void* box);
void dinf_write(mp4_buf* b, const void* box);
void dref_write(mp4_buf* b, const void* box);
void stbl_write(mp4_buf* b, const void* box);
void stsd_write(mp4_buf* b, const void* box);
void stts_write(mp4_buf* b, const void* box);
void stss_write(mp4_buf* b, const void* box);
void ctts_write(mp4_buf* b, const void* box);
void stsc_write(mp4_buf* b, const void* box);
void stsz_write(mp4_buf* b, const void* box);
void stco_write(mp4_buf* b, const void* box);
