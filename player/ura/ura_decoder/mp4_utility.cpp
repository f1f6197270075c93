/*
 * Builds the tree of MP4 boxes that describes a movie and serialises it, big-endian, into a fixed
 * memory buffer. The init functions allocate a subtree from the top down and the exit functions
 * free it, each parent owning its children. For writing, a parent lists its children as type,
 * pointer and write function, and atom_writer adds the header and size around whatever each
 * function emits. Writers return no status: the first write that does not fit sets the buffer's
 * overflow flag, which the caller must check after moov_write.
 */
#include "player/ura/ura_decoder/mp4_utility.h"

#include <cstring>
#include <new>

const char new_hdlr_name[] = "VideoHandler";

// Copies all n bytes or none. Since pos never passes size, size - pos cannot wrap, and comparing n
// with the rest avoids the overflow that pos + n could have. Once overflow is set, later puts do
// nothing, so a smaller field cannot slip in behind a missing one.
void mp4_put_bytes(mp4_buf* b, const void* p, size_t n) {
  if (b->overflow || n > b->size - b->pos) {
    b->overflow = true;
    return;
  }
  // An empty vector may hand in a null pointer, which memcpy must not get even for zero bytes.
  if (n) std::memcpy(b->data + b->pos, p, n);
  b->pos += n;
}
void mp4_put_zeros(mp4_buf* b, size_t n) {
  if (b->overflow || n > b->size - b->pos) {
    b->overflow = true;
    return;
  }
  std::memset(b->data + b->pos, 0, n);
  b->pos += n;
}
void mp4_put_u8(mp4_buf* b, uint8_t v) { mp4_put_bytes(b, &v, 1); }
void mp4_put_u16(mp4_buf* b, uint16_t v) {
  const uint8_t x[2] = {uint8_t(v >> 8), uint8_t(v)};
  mp4_put_bytes(b, x, 2);
}
void mp4_put_u32(mp4_buf* b, uint32_t v) {
  const uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  mp4_put_bytes(b, x, 4);
}
// High half first, which keeps the whole value big-endian.
void mp4_put_u64(mp4_buf* b, uint64_t v) {
  mp4_put_u32(b, uint32_t(v >> 32));
  mp4_put_u32(b, uint32_t(v));
}

namespace {

// Packs the version into the top byte and the flags into the lower 24 bits: version 1 with flags 7
// gives 0x01000007.
void put_full_header(mp4_buf* b, uint8_t version, uint32_t flags) { mp4_put_u32(b, uint32_t(version) << 24 | (flags & 0xFFFFFF)); }

void put_matrix(mp4_buf* b, const int32_t (&m)[9]) {
  for (int32_t v : m) mp4_put_u32(b, uint32_t(v));
}

// Returns null instead of throwing when the object cannot be allocated; the init functions test
// for that. Starting values come from the member initialisers of T, so a field without one would
// be left unset.
template <typename T>
T* make() {
  return new (std::nothrow) T;
}

}  // namespace

// ---- records

mvhd_box* mvhd_init() { return make<mvhd_box>(); }
tkhd_box* tkhd_init() { return make<tkhd_box>(); }
mdhd_box* mdhd_init() { return make<mdhd_box>(); }
hdlr_box* hdlr_init() {
  hdlr_box* h = make<hdlr_box>();
  // Points at static text that the box does not own, so hdlr_exit must not free it.
  if (h) h->name = new_hdlr_name;
  return h;
}
vmhd_box* vmhd_init() { return make<vmhd_box>(); }
dref_box* dref_init() {
  dref_box* d = make<dref_box>();
  if (d) d->entries.push_back(dref_entry{});
  return d;
}
dinf_box* dinf_init() {
  dinf_box* d = make<dinf_box>();
  // No child exists yet on this path, so a plain delete is enough.
  if (d && !(d->dref = dref_init())) {
    delete d;
    return nullptr;
  }
  return d;
}
video_sample_entry* video_sample_entry_init() { return make<video_sample_entry>(); }
sample_entry* sample_entry_init() {
  sample_entry* e = make<sample_entry>();
  if (e && !(e->video = video_sample_entry_init())) {
    delete e;
    return nullptr;
  }
  return e;
}
stsd_box* stsd_init() {
  stsd_box* s = make<stsd_box>();
  if (s && !(s->entry = sample_entry_init())) {
    delete s;
    return nullptr;
  }
  return s;
}
stts_box* stts_init(uint32_t limit) {
  stts_box* s = make<stts_box>();
  // Reserving sets capacity only: the table starts empty, which the muxer relies on to recognise
  // the first sample.
  if (s) s->entries.reserve(limit + 1);
  return s;
}
stss_box* stss_init(uint32_t limit) {
  stss_box* s = make<stss_box>();
  if (s) s->samples.reserve(limit);
  return s;
}
stsc_box* stsc_init() {
  stsc_box* s = make<stsc_box>();
  // From chunk 1 on, each chunk holds one sample and uses sample description 1. One entry covers
  // the whole track only while the muxer adds exactly one chunk offset per sample.
  if (s) s->entries.push_back(stsc_entry{1, 1, 1});
  return s;
}
stsz_box* stsz_init(uint32_t limit) {
  stsz_box* s = make<stsz_box>();
  if (s) s->sizes.reserve(limit);
  return s;
}
stco_box* stco_init(uint32_t limit) {
  stco_box* s = make<stco_box>();
  if (s) s->offsets.reserve(limit);
  return s;
}
ctts_box* ctts_init(uint32_t limit) {
  ctts_box* s = make<ctts_box>();
  if (s) s->entries.reserve(limit);
  return s;
}
stbl_box* stbl_init(uint32_t limit) {
  stbl_box* s = make<stbl_box>();
  if (!s) return nullptr;
  s->stsd = stsd_init();
  s->stts = stts_init(limit);
  s->stss = stss_init(limit);
  s->ctts = ctts_init(limit);
  s->stsc = stsc_init();
  s->stsz = stsz_init(limit);
  s->stco = stco_init(limit);
  // All seven pointers are assigned before this single test, so stbl_exit can free whichever were
  // made and pass over the null ones.
  if (!s->stsd || !s->stts || !s->stss || !s->ctts || !s->stsc || !s->stsz || !s->stco) {
    stbl_exit(s);
    return nullptr;
  }
  return s;
}
minf_box* minf_init() {
  minf_box* m = make<minf_box>();
  if (!m) return nullptr;
  m->vmhd = vmhd_init();
  m->dinf = dinf_init();
  if (!m->vmhd || !m->dinf) {
    // This path also reads stbl, which nothing here has assigned, so minf_box must start with that
    // pointer null.
    minf_exit(m);
    return nullptr;
  }
  return m;  // the sample table comes from the caller, sized for its limit
}
mdia_box* mdia_init() {
  mdia_box* m = make<mdia_box>();
  if (!m) return nullptr;
  m->mdhd = mdhd_init();
  m->hdlr = hdlr_init();
  m->minf = minf_init();
  if (!m->mdhd || !m->hdlr || !m->minf) {
    mdia_exit(m);
    return nullptr;
  }
  return m;
}
trak_box* trak_init() {
  trak_box* t = make<trak_box>();
  if (!t) return nullptr;
  t->tkhd = tkhd_init();
  t->mdia = mdia_init();
  if (!t->tkhd || !t->mdia) {
    trak_exit(t);
    return nullptr;
  }
  return t;
}
// Builds the movie with its single track, complete except for the sample table. The caller must
// attach one at trak->mdia->minf->stbl before adding samples; after that moov_exit frees it too.
moov_box* moov_init() {
  moov_box* m = make<moov_box>();
  if (!m) return nullptr;
  m->mvhd = mvhd_init();
  m->trak = trak_init();
  if (!m->mvhd || !m->trak) {
    moov_exit(m);
    return nullptr;
  }
  return m;
}

void mvhd_exit(mvhd_box* b) { delete b; }
void tkhd_exit(tkhd_box* b) { delete b; }
void mdhd_exit(mdhd_box* b) { delete b; }
void hdlr_exit(hdlr_box* b) { delete b; }
void vmhd_exit(vmhd_box* b) { delete b; }
void dref_exit(dref_box* b) { delete b; }
// Children go first, because the pointers to them live in the parent. Null is accepted here and in
// the other exit functions, which is what lets the init functions clean up a partly built subtree.
void dinf_exit(dinf_box* b) {
  if (!b) return;
  dref_exit(b->dref);
  delete b;
}
void video_sample_entry_exit(video_sample_entry* b) { delete b; }
void sample_entry_exit(sample_entry* b) {
  if (!b) return;
  video_sample_entry_exit(b->video);
  delete b;
}
void stsd_exit(stsd_box* b) {
  if (!b) return;
  sample_entry_exit(b->entry);
  delete b;
}
void stts_exit(stts_box* b) { delete b; }
void stss_exit(stss_box* b) { delete b; }
void stsc_exit(stsc_box* b) { delete b; }
void stsz_exit(stsz_box* b) { delete b; }
void stco_exit(stco_box* b) { delete b; }
void ctts_exit(ctts_box* b) { delete b; }
// A table added to stbl_box needs a line here as well as in stbl_init and stbl_write, or it leaks.
void stbl_exit(stbl_box* b) {
  if (!b) return;
  stsd_exit(b->stsd);
  stts_exit(b->stts);
  stss_exit(b->stss);
  ctts_exit(b->ctts);
  stsc_exit(b->stsc);
  stsz_exit(b->stsz);
  stco_exit(b->stco);
  delete b;
}
void minf_exit(minf_box* b) {
  if (!b) return;
  vmhd_exit(b->vmhd);
  dinf_exit(b->dinf);
  // Frees the table the caller attached, so the caller must not free it separately.
  stbl_exit(b->stbl);
  delete b;
}
void mdia_exit(mdia_box* b) {
  if (!b) return;
  mdhd_exit(b->mdhd);
  hdlr_exit(b->hdlr);
  minf_exit(b->minf);
  delete b;
}
void trak_exit(trak_box* b) {
  if (!b) return;
  tkhd_exit(b->tkhd);
  mdia_exit(b->mdia);
  delete b;
}
// Frees the whole tree; pointers taken from inside it, such as stbl or mdhd, are dead afterwards.
void moov_exit(moov_box* b) {
  if (!b) return;
  mvhd_exit(b->mvhd);
  trak_exit(b->trak);
  delete b;
}

// ---- writers

void atom_writer_unknown(mp4_buf* b, const std::vector<std::vector<uint8_t>>& raw) {
  // Each element must already be a complete box with its own size and type, since no header is
  // added here.
  for (const auto& box : raw) mp4_put_bytes(b, box.data(), box.size());
}

// Writes each box with a zero size, lets its function emit the payload, then measures the result
// and patches the size. Nested calls finish first, so a parent's size includes its children. A
// dref box with one self-contained entry has 4 + 4 + 12 payload bytes and gets size 28; the dinf
// box around it gets 36.
void atom_writer(mp4_buf* b, const atom_entry* entries, size_t count, const std::vector<std::vector<uint8_t>>* raw) {
  for (size_t i = 0; i < count; ++i) {
    // A null child is left out entirely, without an empty header.
    if (!entries[i].box) continue;
    const size_t start = b->pos;
    mp4_put_u32(b, 0);
    mp4_put_u32(b, entries[i].type);
    entries[i].write(b, entries[i].box);
    // After an overflow the 8 header bytes may not be in the buffer, so patching at start could
    // write past its end.
    if (b->overflow) return;
    // Counts from the size field itself, so the 8 header bytes are included.
    const uint32_t size = uint32_t(b->pos - start);
    const uint8_t x[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    std::memcpy(b->data + start, x, 4);
  }
  if (raw) atom_writer_unknown(b, *raw);
}

void mvhd_write(mp4_buf* b, const void* box) {
  const auto* h = static_cast<const mvhd_box*>(box);
  put_full_header(b, h->version, h->flags);
  // Version 1 stores times and duration in 64 bits and makes the box 12 bytes longer; version 0
  // keeps only their low 32 bits. The version byte already written tells a reader which layout
  // follows, so both must come from the same field.
  if (h->version == 1) {
    mp4_put_u64(b, h->creation_time);
    mp4_put_u64(b, h->modification_time);
    mp4_put_u32(b, h->time_scale);
    mp4_put_u64(b, h->duration);
  } else {
    mp4_put_u32(b, uint32_t(h->creation_time));
    mp4_put_u32(b, uint32_t(h->modification_time));
    mp4_put_u32(b, h->time_scale);
    mp4_put_u32(b, uint32_t(h->duration));
  }
  mp4_put_u32(b, h->rate);
  mp4_put_u16(b, h->volume);
  mp4_put_zeros(b, 10);
  put_matrix(b, h->matrix);
  mp4_put_zeros(b, 24);
  mp4_put_u32(b, h->next_track_id);
}

void tkhd_write(mp4_buf* b, const void* box) {
  const auto* h = static_cast<const tkhd_box*>(box);
  put_full_header(b, h->version, h->flags);
  if (h->version == 1) {
    mp4_put_u64(b, h->creation_time);
    mp4_put_u64(b, h->modification_time);
    mp4_put_u32(b, h->track_id);
    // Reserved field between track id and duration; without it a reader would take the duration
    // from the wrong place.
    mp4_put_u32(b, 0);
    // Counted in the movie's time scale, not the track's, which is why the muxer copies it from
    // mvhd.
    mp4_put_u64(b, h->duration);
  } else {
    mp4_put_u32(b, uint32_t(h->creation_time));
    mp4_put_u32(b, uint32_t(h->modification_time));
    mp4_put_u32(b, h->track_id);
    mp4_put_u32(b, 0);
    mp4_put_u32(b, uint32_t(h->duration));
  }
  mp4_put_zeros(b, 8);
  mp4_put_u16(b, h->layer);
  mp4_put_u16(b, h->alternate_group);
  mp4_put_u16(b, h->volume);
  mp4_put_u16(b, 0);
  put_matrix(b, h->matrix);
  mp4_put_u32(b, h->width);
  mp4_put_u32(b, h->height);
}

void mdhd_write(mp4_buf* b, const void* box) {
  const auto* h = static_cast<const mdhd_box*>(box);
  put_full_header(b, h->version, h->flags);
  // The same choice of widths as in mvhd, but time_scale here is the track's own: the deltas in
  // stts and the offsets in ctts are counted in it.
  if (h->version == 1) {
    mp4_put_u64(b, h->creation_time);
    mp4_put_u64(b, h->modification_time);
    mp4_put_u32(b, h->time_scale);
    mp4_put_u64(b, h->duration);
  } else {
    mp4_put_u32(b, uint32_t(h->creation_time));
    mp4_put_u32(b, uint32_t(h->modification_time));
    mp4_put_u32(b, h->time_scale);
    mp4_put_u32(b, uint32_t(h->duration));
  }
  mp4_put_u16(b, h->language);
  mp4_put_u16(b, h->pre_defined);
}

void hdlr_write(mp4_buf* b, const void* box) {
  const auto* h = static_cast<const hdlr_box*>(box);
  put_full_header(b, 0, 0);
  mp4_put_u32(b, h->pre_defined);
  mp4_put_u32(b, h->handler_type);
  mp4_put_zeros(b, 12);
  const char* name = h->name ? h->name : "";
  // The terminating zero is part of the box, so "VideoHandler" takes 13 bytes. A null name becomes
  // a single zero byte.
  mp4_put_bytes(b, name, std::strlen(name) + 1);
}

void vmhd_write(mp4_buf* b, const void* box) {
  const auto* h = static_cast<const vmhd_box*>(box);
  put_full_header(b, 0, h->flags);
  mp4_put_u16(b, h->graphics_mode);
  for (uint16_t c : h->opcolor) mp4_put_u16(b, c);
}

void dref_write(mp4_buf* b, const void* box) {
  const auto* d = static_cast<const dref_box*>(box);
  put_full_header(b, 0, 0);
  uint32_t n = 0;
  // The count precedes the entries, so it takes a pass of its own. Its test must match the one in
  // the loop below, or the count and the entries written would disagree.
  for (const dref_entry& e : d->entries) n += (e.flags & 1) ? 1 : 0;
  mp4_put_u32(b, n);
  for (const dref_entry& e : d->entries) {
    if (!(e.flags & 1)) continue;  // only self-contained references
    // The entry is size, type and version with flags, 12 bytes in all. Flag 1 says the media is in
    // this same file, so no location string follows.
    mp4_put_u32(b, 12);
    mp4_put_u32(b, e.type);
    put_full_header(b, 0, e.flags);
  }
}

void dinf_write(mp4_buf* b, const void* box) {
  const auto* d = static_cast<const dinf_box*>(box);
  const atom_entry list[] = {{mp4_fourcc("dref"), d->dref, dref_write}};
  atom_writer(b, list, 1);
}

namespace {
// Gets the whole video entry as its box but emits only the configuration bytes; atom_writer
// supplies the avcC header.
void avcc_write(mp4_buf* b, const void* box) {
  const auto* v = static_cast<const video_sample_entry*>(box);
  mp4_put_bytes(b, v->avcc.data(), v->avcc.size());
}
void sample_entry_write(mp4_buf* b, const void* box) {
  const auto* e = static_cast<const sample_entry*>(box);
  mp4_put_zeros(b, 6);
  // Refers to an entry of the dref table, counted from 1.
  mp4_put_u16(b, e->data_reference_index);
  const video_sample_entry* v = e->video;
  // Without a video part the entry ends after its 8 common bytes.
  if (!v) return;
  mp4_put_u16(b, 0);
  mp4_put_u16(b, 0);
  mp4_put_zeros(b, 12);
  mp4_put_u16(b, v->width);
  mp4_put_u16(b, v->height);
  mp4_put_u32(b, v->horizontal_resolution);
  mp4_put_u32(b, v->vertical_resolution);
  mp4_put_u32(b, 0);
  mp4_put_u16(b, v->frame_count);
  // Writes the whole fixed-size array, not just the text, because the fields behind it sit at
  // fixed offsets.
  mp4_put_bytes(b, v->compressor_name, sizeof v->compressor_name);
  mp4_put_u16(b, v->depth);
  mp4_put_u16(b, 0xFFFF);
  // The box pointer is the video entry, not the vector, so an empty configuration still produces
  // an avcC box of 8 bytes.
  const atom_entry list[] = {{mp4_fourcc("avcC"), v, avcc_write}};
  atom_writer(b, list, 1);
}
}  // namespace

void stsd_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stsd_box*>(box);
  put_full_header(b, 0, 0);
  mp4_put_u32(b, s->entry ? 1 : 0);
  if (s->entry) {
    // The entry's own type becomes the box type, and that tells a reader which codec the samples
    // use.
    const atom_entry list[] = {{s->entry->type, s->entry, sample_entry_write}};
    atom_writer(b, list, 1);
  }
}

void stts_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stts_box*>(box);
  put_full_header(b, 0, 0);
  // Every run is written, including the open one the muxer keeps at the end. Each takes 8 bytes,
  // the width the muxer's size sum assumes.
  mp4_put_u32(b, uint32_t(s->entries.size()));
  for (const stts_entry& e : s->entries) {
    mp4_put_u32(b, e.count);
    mp4_put_u32(b, e.delta);
  }
}

void stss_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stss_box*>(box);
  put_full_header(b, 0, 0);
  // The box is written even with no key samples. An empty table then says that no sample is a sync
  // point, whereas a missing box would say that all are.
  mp4_put_u32(b, uint32_t(s->samples.size()));
  for (uint32_t n : s->samples) mp4_put_u32(b, n);
}

void ctts_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const ctts_box*>(box);
  put_full_header(b, 0, 0);
  // Runs of equal offsets, 8 bytes each: three samples shown 80 units after decoding, then one
  // with no shift, give {3,80}{1,0}.
  mp4_put_u32(b, uint32_t(s->entries.size()));
  for (const ctts_entry& e : s->entries) {
    mp4_put_u32(b, e.count);
    mp4_put_u32(b, uint32_t(e.offset));
  }
}

void stsc_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stsc_box*>(box);
  put_full_header(b, 0, 0);
  // Three fields, 12 bytes per entry, as counted in the muxer's size sum.
  mp4_put_u32(b, uint32_t(s->entries.size()));
  for (const stsc_entry& e : s->entries) {
    mp4_put_u32(b, e.first_chunk);
    mp4_put_u32(b, e.samples_per_chunk);
    mp4_put_u32(b, e.description_index);
  }
}

void stsz_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stsz_box*>(box);
  put_full_header(b, 0, 0);
  mp4_put_u32(b, s->sample_size);
  mp4_put_u32(b, uint32_t(s->sizes.size()));
  // A nonzero sample_size applies to all samples, and a reader then expects no list. The count
  // above is written in both cases.
  if (s->sample_size == 0) {
    for (uint32_t n : s->sizes) mp4_put_u32(b, n);
  }
}

void stco_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stco_box*>(box);
  put_full_header(b, 0, 0);
  mp4_put_u32(b, uint32_t(s->offsets.size()));
  // Offsets are absolute positions in the file, so nothing in front of the samples may change
  // length after they are pushed. Writing moov behind the media data keeps them valid.
  for (uint32_t n : s->offsets) mp4_put_u32(b, n);
}

void stbl_write(mp4_buf* b, const void* box) {
  const auto* s = static_cast<const stbl_box*>(box);
  // Each row must pair a pointer with the writer for that same type: the pointer travels as const
  // void* and is cast back inside the writer, so the compiler cannot catch a mismatch.
  const atom_entry list[] = {
      {mp4_fourcc("stsd"), s->stsd, stsd_write}, {mp4_fourcc("stts"), s->stts, stts_write},
      {mp4_fourcc("stss"), s->stss, stss_write}, {mp4_fourcc("ctts"), s->ctts, ctts_write},
      {mp4_fourcc("stsc"), s->stsc, stsc_write}, {mp4_fourcc("stsz"), s->stsz, stsz_write},
      {mp4_fourcc("stco"), s->stco, stco_write},
  };
  atom_writer(b, list, sizeof list / sizeof list[0]);
}

void minf_write(mp4_buf* b, const void* box) {
  const auto* m = static_cast<const minf_box*>(box);
  // The sample table is absent until the caller attaches it; atom_writer then just skips the stbl
  // row.
  const atom_entry list[] = {{mp4_fourcc("vmhd"), m->vmhd, vmhd_write},
                             {mp4_fourcc("dinf"), m->dinf, dinf_write},
                             {mp4_fourcc("stbl"), m->stbl, stbl_write}};
  atom_writer(b, list, 3);
}

void mdia_write(mp4_buf* b, const void* box) {
  const auto* m = static_cast<const mdia_box*>(box);
  const atom_entry list[] = {{mp4_fourcc("mdhd"), m->mdhd, mdhd_write},
                             {mp4_fourcc("hdlr"), m->hdlr, hdlr_write},
                             {mp4_fourcc("minf"), m->minf, minf_write}};
  atom_writer(b, list, 3);
}

void trak_write(mp4_buf* b, const void* box) {
  const auto* t = static_cast<const trak_box*>(box);
  const atom_entry list[] = {{mp4_fourcc("tkhd"), t->tkhd, tkhd_write}, {mp4_fourcc("mdia"), t->mdia, mdia_write}};
  atom_writer(b, list, 2);
}

namespace {
void moov_payload(mp4_buf* b, const void* box) {
  const auto* m = static_cast<const moov_box*>(box);
  const atom_entry list[] = {{mp4_fourcc("mvhd"), m->mvhd, mvhd_write}, {mp4_fourcc("trak"), m->trak, trak_write}};
  // Raw boxes follow the track but stay inside moov, so its patched size covers them.
  atom_writer(b, list, 2, &m->raw);
}
}  // namespace

void moov_write(mp4_buf* b, const moov_box* moov) {
  // Even the root goes through atom_writer, which gives moov its header and size the same way as
  // its children. The size is patched last, so after an overflow the buffer holds an incomplete
  // box and must be discarded.
  const atom_entry list[] = {{mp4_fourcc("moov"), moov, moov_payload}};
  atom_writer(b, list, 1);
}
