#include "scripted.h"

#include <chrono>
#include <thread>

#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_player/ura_internal.h"

namespace uratest {

int64_t now_us() { return static_cast<int64_t>(ura_get_time_in_microsecond()); }

// Audio comes before video at the same time stamp, and pcm of 0 gives video only. For example
// timeline(2, 40, 100) yields audio 0, video 0, audio 40000, video 40000, in microseconds.
std::vector<Item> timeline(int count, int step_ms, int pcm) {
  std::vector<Item> v;
  for (int i = 0; i < count; ++i) {
    const int64_t ts = static_cast<int64_t>(i) * step_ms * 1000;
    if (pcm > 0) v.push_back({2, ts, pcm});
    v.push_back({1, ts, 0});
  }
  return v;
}

Script& script() {
  static Script s;
  return s;
}

BackendLog& backend_log() {
  static BackendLog l;
  return l;
}

namespace {

// State of one open decoder. last_ts and last_pcm describe the item decoded last, which is how the
// frame functions know what to deliver.
struct Handle {
  std::string url;
  size_t position = 0;
  ura_io_handle* io = nullptr;
  int64_t last_ts = 0;
  int last_pcm = 0;
  int skip = 0;
};

// Set by b_init, which has to run before an analysis that opens the stream, or before any other
// use of a handle's io.
const ura_io_ops* g_io = nullptr;

bool b_init(const ura_io_ops* io) {
  g_io = io;
  return true;
}
void b_uninit() {}
void* b_create(int, const char* url) {
  if (script().fail_create) return nullptr;
  auto* h = new Handle;
  h->url = url;
  return h;
}
void b_destroy(void* p) { delete static_cast<Handle*>(p); }
int b_format(void*) { return script().format; }
// Clearing io keeps a second close from closing the stream twice. The closed flag is raised even
// if no stream was ever opened.
void b_close(void* p) {
  auto* h = static_cast<Handle*>(p);
  if (h->io) g_io->close(h->io);
  h->io = nullptr;
  backend_log().closed.store(true);
}
int b_frame_type(void*) { return script().frame_type; }
int b_zero(void*) { return 0; }
// The scripted failure is tested after the stream is opened, so a failed analysis can leave io
// open until b_close runs.
bool b_analyze(void* p, int, int) {
  auto* h = static_cast<Handle*>(p);
  if (script().analysis_delay_us) ura_sleep(static_cast<uint64_t>(script().analysis_delay_us));
  if (script().open_io) {
    h->io = g_io->open(h->url.c_str());
    if (!h->io) return false;
  }
  return !script().fail_analysis;
}
int b_video_codec(void*) { return 27; }  // H264 in FFmpeg's numbering
// A sample rate of 0 in the script means there is no audio track.
int b_audio_codec(void*) { return script().sample_rate ? 0x15002 : 0; }
int b_bit_rate(void*) { return 800000; }
uint64_t b_file_size(void*) { return 1234567; }
int b_width(void*) { return script().width; }
int b_height(void*) { return script().height; }
int b_rate(void*) { return script().sample_rate; }
int b_channels(void*) { return script().channels; }
uint64_t b_length(void*) { return script().duration_s; }
int64_t b_position(void*) { return 0; }
// Moves to the first item at or after the asked second, but returns the asked time and not the
// item's. With items at 0, 400000, 800000 and 1200000, a seek to 1 lands on the last one and
// returns 1000000. Past the end, position equals the item count and the next decode reports the
// end.
int64_t b_seek(void* p, int64_t second) {
  auto* h = static_cast<Handle*>(p);
  {
    std::lock_guard<std::mutex> lock(backend_log().mu);
    backend_log().seeks.push_back(second);
  }
  const auto& items = script().items;
  h->position = 0;
  while (h->position < items.size() && items[h->position].ts_us < second * 1000000) ++h->position;
  // The stream is given milliseconds, while the script and the return value are in microseconds.
  if (h->io) g_io->seek(second * 1000, h->io);
  return second * 1000000;
}
int64_t b_keytimes(void*, uint32_t) { return script().keytime_ms; }
int64_t b_filepos(void*, int64_t) { return -1; }
// Returns the item's kind (1 video, 2 audio), 0 when the read was interrupted, or 3 at the end.
// The bytes read are thrown away: reading only makes the stream's behaviour felt.
int b_decode(void* p, uint8_t*, int64_t* ts) {
  auto* h = static_cast<Handle*>(p);
  BackendLog& log = backend_log();
  log.decodes.fetch_add(1);
  if (script().decode_cost_us) ura_sleep(static_cast<uint64_t>(script().decode_cost_us));
  if (h->io) {
    std::vector<uint8_t> buf(static_cast<size_t>(script().read_bytes));
    const int r = g_io->read(buf.data(), script().read_bytes, h->io);
    // Both early returns come before position moves, so an interrupted decode loses no item and
    // the next call delivers it. Other results, -3 included, go on to the next item.
    if (r == -2) return 0;
    if (r == -1) return 3;
  }
  const auto& items = script().items;
  if (h->position >= items.size()) return 3;
  const Item& it = items[h->position++];
  *ts = it.ts_us;
  h->last_ts = it.ts_us;
  h->last_pcm = it.pcm_bytes;
  {
    // Pairs the clock time of the decode with the item's time stamp.
    std::lock_guard<std::mutex> lock(log.mu);
    log.anchors.emplace_back(now_us(), it.ts_us);
  }
  return it.kind;
}
// A null dst returns 0 but still counts as a conversion. Otherwise the result is the size of a
// 4:2:0 picture, for example 64 by 36 gives 3456, though only the first 8 bytes are written.
int b_video_frame(void* p, uint8_t* dst, int type) {
  auto* h = static_cast<Handle*>(p);
  backend_log().converted.fetch_add(1);
  if (!dst) return 0;
  (void)type;
  // The picture carries its own time stamp so that the renderer side can tell
  // which one it got.
  std::memcpy(dst, &h->last_ts, sizeof h->last_ts);
  return script().width * script().height * 3 / 2;
}
// Fills in as many bytes as the last decoded item declares, so dst must have room for that item's
// pcm_bytes.
int b_audio_frame(void* p, uint8_t* dst) {
  auto* h = static_cast<Handle*>(p);
  std::memset(dst, 0x11, static_cast<size_t>(h->last_pcm));
  return h->last_pcm;
}
// Logs changes only. A new handle starts at level 0, so a first call with 0 leaves no entry.
void b_skip(void* p, int level) {
  auto* h = static_cast<Handle*>(p);
  if (level != h->skip) {
    h->skip = level;
    std::lock_guard<std::mutex> lock(backend_log().mu);
    backend_log().skip_levels.push_back(level);
  }
}
void b_blocked(void*, ura_dec_blocked_callback, void*) {}
int b_percent(void*) { return 100; }
bool b_test(const char*, int, bool, int*) { return false; }
bool b_cache(void*) { return false; }
void b_enable_cache(void*, bool) {}

// Entries are matched to the table's fields by position, so the order must follow the struct.
// b_zero fills several slots whose answer is simply 0.
const ura_decoder_ops kOps{
    b_init,     b_uninit,    b_create,    b_destroy,     b_format,       b_close,     b_frame_type,
    b_zero,     b_analyze,   b_video_codec, b_audio_codec, b_bit_rate,   b_file_size, b_width,
    b_height,   b_zero,      b_rate,      b_channels,    b_length,       b_position,  b_seek,
    b_keytimes, b_filepos,   b_zero,      b_zero,        b_decode,       b_zero,      b_video_frame,
    b_audio_frame, b_skip,   b_zero,      b_blocked,     b_blocked,      b_percent,   b_test,
    b_cache,    b_enable_cache, nullptr,  // video range, BT.601
};

}  // namespace

const ura_decoder_ops& scripted_ops() { return kOps; }

void use_scripted_backend() {
  script() = Script{};
  BackendLog& l = backend_log();
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.seeks.clear();
    l.skip_levels.clear();
    l.anchors.clear();
  }
  l.converted.store(0);
  l.decodes.store(0);
  l.closed.store(false);
  decoder_proxy_set_ops_for_test(&kOps);
}

// ---- the scripted stream

Stream& stream() {
  static Stream s;
  return s;
}

namespace {

// The pointer is only a token: the functions below ignore it and go to stream(), so it must never
// be dereferenced as the type it claims.
ura_net_download* as_stream() { return reinterpret_cast<ura_net_download*>(&stream()); }

int s_init(const char*) { return 1; }
ura_net_download* s_open(const char* url) {
  Stream& s = stream();
  std::lock_guard<std::mutex> lock(s.mu);
  s.opened_urls.emplace_back(url);
  return as_stream();
}
ura_net_download* s_open_record(const char* url, ura_movie_info* info) {
  Stream& s = stream();
  std::lock_guard<std::mutex> lock(s.mu);
  s.opened_urls.emplace_back(url);
  s.opened_record = info;
  return as_stream();
}
void s_close(ura_net_download*) { stream().closes.fetch_add(1); }
// length is the wanted size on entry and the delivered size on return. The checks run in order of
// priority: a full interrupt wins over a single one, then a stall, then partial reads.
int s_read(void*, int* length, ura_net_download*) {
  Stream& s = stream();
  if (s.interrupted_all.load()) {
    *length = 0;
    return -1;
  }
  // exchange uses the request up, so one interrupt stops one read, whereas interrupted_all stays
  // set until the stream is reset.
  if (s.interrupted_read.exchange(false)) {
    *length = 0;
    return -2;
  }
  // A blocked stream is let go by its reader once enough has arrived; here
  // that is when the stall ends.
  if (s.stall.load()) {
    *length = 0;
    return -3;
  }
  // A partial read delivers half and still returns -3: asked for 1000, it sets length to 500 and
  // advances by 500. The counter sets how many reads do this before full ones follow.
  if (s.partial_reads.load() > 0) {
    s.partial_reads.fetch_sub(1);
    *length = *length / 2;
    s.read_pos.fetch_add(*length);
    return -3;
  }
  s.read_pos.fetch_add(*length);
  return *length;
}
int64_t s_seek(int64_t offset, ura_net_download*) {
  stream().read_pos.store(offset);
  return offset;
}
int64_t s_size(ura_net_download*) { return stream().size.load(); }
int64_t s_read_pos(ura_net_download*) { return stream().read_pos.load(); }
int64_t s_downloaded(ura_net_download*) { return stream().downloaded.load(); }
uint32_t s_bitrate(ura_net_download*) { return 100000; }
int s_rate(ura_net_download*) { return 800; }
int s_percent(ura_net_download*) { return stream().percent.load(); }
void s_interrupt_all(ura_net_download*) { stream().interrupted_all.store(true); }
void s_interrupt_read(ura_net_download*) { stream().interrupted_read.store(true); }
// Lifts a read interrupt and a block, but not interrupted_all.
void s_resume(ura_net_download*) {
  stream().interrupted_read.store(false);
  stream().blocked.store(false);
}
// Only the first call of a block sets the target; later ones are ignored until s_resume clears the
// flag.
void s_block(ura_net_download*, int target) {
  Stream& s = stream();
  if (!s.blocked.exchange(true)) s.block_target.store(target);
}
// Keeps a copy of the first 72 bytes as 18 words, replacing the previous report. Shorter data,
// null data or a fully interrupted stream is refused.
bool s_report(ura_net_download*, const void* data, int length) {
  Stream& s = stream();
  if (s.interrupted_all.load() || !data || length < 72) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  s.report.assign(static_cast<const uint32_t*>(data), static_cast<const uint32_t*>(data) + 18);
  return true;
}
bool s_finished(ura_net_download*) { return false; }
const char* s_default_path() {
  EvmLog& e = evm_log();
  return e.download_path.empty() ? nullptr : e.download_path.c_str();
}
void s_set_interrupted(netdownload_interrupted_callback cb, void* user) {
  stream().interrupted_cb = cb;
  stream().interrupted_user = user;
}
void s_set_transloading(netdownload_transloading_callback, void*) {}

const ura_netdownload_ops kStreamOps{
    s_init,     s_open,        s_open_record,   s_close,    s_read,         s_seek,    s_size,
    s_read_pos, s_downloaded,  s_bitrate,       s_rate,     s_percent,      s_interrupt_all,
    s_interrupt_read, s_resume, s_block,        s_report,   s_finished,     s_default_path,
    s_set_interrupted, s_set_transloading,
};

}  // namespace

const ura_netdownload_ops& scripted_stream_ops() { return kStreamOps; }

void use_scripted_stream() {
  Stream& s = stream();
  s.size.store(1000000);
  s.downloaded.store(0);
  s.read_pos.store(0);
  s.percent.store(100);
  s.partial_reads.store(0);
  s.interrupted_all.store(false);
  s.interrupted_read.store(false);
  s.blocked.store(false);
  s.block_target.store(-1);
  s.stall.store(false);
  s.closes.store(0);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.report.clear();
    s.opened_urls.clear();
    s.opened_record = nullptr;
  }
  io_set_netdownload_ops_for_test(&kStreamOps);
}

// ---- task manager

EvmLog& evm_log() {
  static EvmLog e;
  return e;
}

namespace {
const char* e_path() {
  EvmLog& e = evm_log();
  return e.download_path.empty() ? nullptr : e.download_path.c_str();
}
// Both lists grow under one lock, so kinds[i] belongs to actions[i]. The bytes are copied, so the
// caller's buffer need not outlive the call.
int e_report(int32_t type, int32_t value, const void* data, uint32_t length) {
  EvmLog& e = evm_log();
  std::lock_guard<std::mutex> lock(e.mu);
  e.kinds.emplace_back(type, value);
  const auto* b = static_cast<const uint8_t*>(data);
  e.actions.emplace_back(b, b + length);
  return 0;
}
// Calls left null keep the task manager's own.
ura_evm_calls recording_calls() {
  ura_evm_calls c{};
  c.get_download_path = e_path;
  c.reporter_mobile_user_action_to_file = e_report;
  return c;
}
const ura_evm_calls kEvm = recording_calls();
}  // namespace

void use_recording_evm() {
  EvmLog& e = evm_log();
  {
    std::lock_guard<std::mutex> lock(e.mu);
    e.actions.clear();
    e.kinds.clear();
  }
  // With an empty path, both e_path and s_default_path return null until a test sets one.
  e.download_path.clear();
  ura_set_evm_calls_for_test(&kEvm);
}

// ---- callbacks

Recorder& recorder() {
  static Recorder r;
  return r;
}

std::vector<int> Recorder::states() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<int> v;
  for (const Change& c : changes) v.push_back(c.new_state);
  return v;
}

std::vector<Recorder::Change> Recorder::copy() {
  std::lock_guard<std::mutex> lock(mu);
  return changes;
}

namespace {

void on_state(int old_state, int new_state, void*, int error) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.changes.push_back({old_state, new_state, error});
}

// The user pointer is not an address but the callback id, packed in by record_everything.
void on_render(void* user) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(user));
  Recorder& r = recorder();
  r.render_calls[id].fetch_add(1);
  if (id == URA_RENDER_VIDEO) {
    uint8_t* data = nullptr;
    int size = 0;
    const ura_frame* frame = ura_g().shown_frame.load();
    ura_get_video_data(&data, &size);
    if (data && size > 0) {
      if (frame) {
        // This lock ends with its block, before the next one is taken; the mutex is not recursive,
        // so holding it across both would deadlock. Without a current frame no stamp is added, so
        // shown_stamp can be shorter than shown.
        std::lock_guard<std::mutex> lock(r.mu);
        r.shown_stamp.push_back(frame->time_stamp);
      }
      int64_t ts;
      std::memcpy(&ts, data, sizeof ts);
      std::lock_guard<std::mutex> lock(r.mu);
      r.shown.push_back(ts);
      r.shown_at.push_back(now_us());
    }
  } else if (id == URA_RENDER_AUDIO) {
    uint8_t buf[22100];
    int n = 0;
    // Drains until a read comes back short. With 50000 bytes waiting the reads give 22100, 22100
    // and 5800; an exact multiple costs one more read that returns 0.
    do {
      ura_get_audio_data(buf, sizeof buf, &n);
      r.audio_bytes.fetch_add(n);
    } while (n == static_cast<int>(sizeof buf));
  }
}

}  // namespace

// Clears the record before registering, then hooks state numbers 0 to 19 and render ids 0 to 11 to
// the shared callbacks.
void record_everything() {
  Recorder& r = recorder();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.changes.clear();
    r.shown.clear();
    r.shown_at.clear();
    r.shown_stamp.clear();
  }
  for (auto& c : r.render_calls) c.store(0);
  r.audio_bytes.store(0);
  for (int s = 0; s < 20; ++s) ura_set_state_change_callback_function(s, on_state, nullptr);
  for (int id = 0; id < 12; ++id) {
    ura_set_render_callback_function(id, on_render, reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  }
}

// Samples the live state about once a millisecond, so a state that is passed through quickly can
// be missed; wait_change finds those. The last check covers a change during the final sleep, and
// an ms of 0.
bool wait_state(int state, int ms) {
  const int64_t until = now_us() + static_cast<int64_t>(ms) * 1000;
  while (now_us() < until) {
    if (ura_g().state.load() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ura_g().state.load() == state;
}

// Searches the whole record, so a change made before the call counts too, back to the last
// record_everything. The record is searched at least once, even when ms is 0.
bool wait_change(int state, int ms) {
  const int64_t until = now_us() + static_cast<int64_t>(ms) * 1000;
  for (;;) {
    for (int s : recorder().states()) {
      if (s == state) return true;
    }
    if (now_us() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace uratest
