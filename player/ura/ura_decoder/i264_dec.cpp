/*
 * Plays H.264 streams by cutting the packets into short MP4 files that the platform's asset reader
 * decodes. A prepare thread demuxes, muxes the video and decodes the audio to PCM for the section
 * that is not current, while decode_next_frame hands out the current one in time order; the two
 * sections then swap roles. Large pictures add a decode thread that reads samples ahead. The
 * request flags are the hand-over point: the player enters a section only once they are cleared.
 * Other streams, and sections that cannot be written or opened, are served by the FFmpeg back end,
 * with `active` telling which side answers. Analysis must succeed before decoding starts.
 */
#include "player/ura/ura_decoder/i264_dec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/asset_reader/asset_reader.h"
#include "platform/audio_session.h"
#include "player/ura/ura_base/ura_base.h"
#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_decoder/ffmpeg_dec.h"
#include "player/ura/ura_decoder/ffmpeg_dec_internal.h"
#include "player/ura/ura_decoder/flv_index.h"
#include "player/ura/ura_decoder/mp4_muxer.h"
#include "player/ura/ura_player/ura_player.h"
#include "player/ura/ura_player/ura_queue.h"

namespace {

constexpr int kPcmBufSize = 3407872;  // 0x340000 per section
constexpr int kFfPcmSize = 768000;    // the FFmpeg back end's PCM buffer
constexpr uint32_t kSampleLimit = 2000;
// Tries at opening a finished section file; they follow each other without a pause, and a stop
// request ends them early.
constexpr int kReaderAttempts = 101;
constexpr int kFrameType = 6;  // NV12, 2 bytes per pixel reserved
constexpr const char* avi_subfix = ".avi";

std::mutex g_temp_dir_mu;
std::string g_temp_dir_for_test;
// Called on the prepare thread, hence atomic.
std::atomic<void (*)(const char*, int)> g_section_hook{nullptr};

// Per section: the MP4 file's reader and the sample last taken from it.
struct ReaderRecord {
  plat::AssetReader* reader = nullptr;
  int natural_width = 0;
  int natural_height = 0;
  plat::AssetSample* current = nullptr;
  bool large = false;
};

// One half of the double buffer. The vectors have no lock: the prepare thread fills them only
// while the other section is current, and the player reads them after the request flags have been
// cleared.
struct Section {
  std::atomic<int> consumed{0};
  // Video samples plus audio chunks; 0 makes decode_next_frame ask for a preparation.
  std::atomic<int> total{0};
  char mp4_path[1024] = {};
  std::atomic<int> video_count{0};
  // Index of the next video slot. It advances even when a slot yields no sample, which keeps
  // video_times in step with the reader.
  std::atomic<int> video_read{0};
  std::vector<int64_t> video_times;
  std::mutex reader_mu;  // the decode thread and the prepare thread both reach the reader
  ReaderRecord rec;
  std::atomic<int> audio_count{0};
  // Index of the next audio chunk, so the chunk announced last is audio_read - 1.
  std::atomic<int> audio_read{0};
  std::vector<int64_t> audio_times;
  std::vector<int> audio_sizes;
  std::vector<int64_t> audio_offsets;
  // kPcmBufSize bytes, allocated at the first analysis that needs them. They outlive a close and
  // are freed in destroy.
  uint8_t* pcm = nullptr;
  // The write offset while the section is being filled; reset to 0 afterwards, then the end of the
  // chunk the player fetched last.
  int64_t pcm_position = 0;
  // No section follows this one: once it is used up, decode_next_frame reports the end.
  std::atomic<bool> end{false};
  std::atomic<bool> failed{false};  // no file or no reader: the FFmpeg back end takes over here
};

struct Callback {
  ura_dec_blocked_callback fn = nullptr;
  void* user = nullptr;
};

struct I264 {
  FfDec* ff = nullptr;
  std::atomic<bool> active{false};
  // Starts at 1 so that the first preparation fills section 0.
  std::atomic<int> current{1};
  std::atomic<bool> stop{false};
  ura_thread* prepare = nullptr;
  std::vector<uint8_t> config;
  // the last delivered picture
  bool has_picture = false;
  const uint8_t* y = nullptr;
  int y_stride = 0;
  const uint8_t* cbcr = nullptr;
  int cbcr_stride = 0;
  int picture_width = 0;
  int picture_height = 0;
  bool full_range = false;
  bool bt709 = false;
  int frame_type = kFrameType;
  AVPacket* carried = nullptr;  // owned by the prepare thread while it runs
  // Set by analysis and seek. The next decode call consumes it and moves to the freshly prepared
  // section.
  std::atomic<bool> switch_flag{false};
  // Set together with the first request after analysis or seek, so that the next decode call
  // waits. Requests made during playback set only prepare_request and let the current section play
  // on.
  std::atomic<bool> preparing{false};
  std::atomic<bool> prepare_request{false};
  bool first_wait = false;
  std::atomic<int> buffered{0};
  Callback blocked_start, blocked_end;
  // Video samples a section must hold before a key frame may close it.
  std::atomic<int> threshold{50};
  int initial_threshold = 50;
  int maximum_threshold = 100;
  int width = 0;
  int height = 0;
  bool large = false;
  // decode thread (large pictures)
  ura_thread* decode = nullptr;
  // What the decode thread is told: 0 leave, 1 read, 2 pause.
  std::atomic<int> dt_command{0};
  // What the decode thread reports: 0 ended, 1 reading, 2 paused. Seek waits for the 2.
  std::atomic<int> dt_state{0};
  std::atomic<int> decode_section{-1};
  // Samples read so far against samples asked for (frames_wanted). The decode thread reads only
  // while this one is the smaller, so it stays at most a few samples ahead of the player.
  std::atomic<int> frames_read_ahead{0};
  std::atomic<int> frames_wanted{0};
  // The one sample passed between the threads. Both sides take it with exchange, so it has a
  // single owner at any time.
  std::atomic<plat::AssetSample*> held{nullptr};
  plat::AssetSample* current_sample = nullptr;
  ura_queue* queue = nullptr;
  bool section_started = false;
  std::atomic<int> skip_level{0};
  int skip_counter = 0;
  bool tall = false;
  int drop_period = 1;
  int drop_counter = 1;
  bool avi = false;
  Section sections[2];
  // what tests can see
  std::mutex probe_mu;
  std::vector<int> section_samples;
  std::atomic<bool> fell_back{false};
};

I264* as(void* h) { return static_cast<I264*>(h); }

// The FFmpeg back end's table, for the slots that forward to it.
const ura_decoder_ops& ff_ops() {
  // Built once, at the first use; later calls return the same table.
  static const ura_decoder_ops ops = [] {
    ura_decoder_ops o{};
    ffmpeg_dec_fill_ops(&o);
    return o;
  }();
  return ops;
}

// The callback's first argument is null here, and an unset callback is skipped.
void call(const Callback& c) {
  if (c.fn) c.fn(nullptr, c.user);
}

// ---- sections

void release_queue(I264* d) {
  if (!d->queue) return;
  while (!ura_queue_is_empty(d->queue)) plat::asset_reader_release_sample(static_cast<plat::AssetSample*>(ura_queue_pop(d->queue)));
}

// Releases a section's reader and sets its counts to zero, so it can be called again on a closed
// section. The file itself stays on disk.
void close_temp_file(I264* d, int k) {
  Section& s = d->sections[k];
  {
    std::lock_guard lock(s.reader_mu);
    // For large pictures the samples belong to `held` and `current_sample`, and stop_decode_thread
    // releases them.
    if (!s.rec.large && s.rec.current) {
      plat::asset_reader_release_sample(s.rec.current);
      s.rec.current = nullptr;
      // The picture is only a set of pointers into the sample just released, so it must not be
      // used any more.
      if (k == d->current.load()) d->has_picture = false;
    }
    if (s.rec.reader) {
      plat::asset_reader_cancel(s.rec.reader);
      plat::asset_reader_release(s.rec.reader);
      s.rec.reader = nullptr;
    }
  }
  s.consumed.store(0);
  s.total.store(0);
  s.video_count.store(0);
  s.video_read.store(0);
  s.audio_count.store(0);
  s.audio_read.store(0);
}

// Takes the next decoded sample, or null when there is no reader or it has stopped reading. The
// lock keeps close_temp_file from releasing the reader during the copy. The caller must release
// the sample.
plat::AssetSample* copy_from(Section& s) {
  std::lock_guard lock(s.reader_mu);
  if (!s.rec.reader || plat::asset_reader_status(s.rec.reader) != plat::AssetReaderStatus::reading) return nullptr;
  return plat::asset_reader_copy_next_sample(s.rec.reader);
}

int64_t packet_ms(int64_t t, AVRational base) {
  return t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, base, AVRational{1, 1000});
}

// Estimates how full the section being prepared is. Without a key-frame index it counts packets
// against one and a half thresholds: threshold 50 gives 75, so 30 packets are 40 percent.
void update_percent(I264* d, int video_packets, int64_t t, int64_t* start, int64_t* target) {
  const int threshold = d->threshold.load();
  int64_t percent;
  if (flv_index_count() == 0) {
    const int64_t denominator = static_cast<int64_t>(threshold) * 3 / 2;
    percent = denominator > 0 ? static_cast<int64_t>(video_packets) * 100 / denominator : 100;
  } else {
    // With an index the first packet fixes the goal: the first key time at least `threshold`
    // frames ahead. At 25 frames per second and threshold 50 that is 2 s on; if the key lies at
    // 2.4 s, a packet at 1.2 s reports 50 percent.
    if (video_packets == 1) {
      *start = t;
      const AVRational rate = d->ff->video->avg_frame_rate.num > 0 ? d->ff->video->avg_frame_rate : d->ff->video->r_frame_rate;
      // Without a usable frame rate, 40 ms per frame is assumed.
      const int64_t frame_us = rate.num > 0 && rate.den > 0 ? int64_t(1000000) * rate.den / rate.num : 40000;
      const int64_t want = t + threshold * frame_us;
      const int64_t key = flv_index_key_us_at_or_after(want);
      *target = key >= 0 ? key : want;
    }
    const int64_t span = *target - *start;
    percent = span > 0 ? (t - *start) * 100 / span : 100;
  }
  // Packets come in decode order and may lie before the start or past the target, so the value is
  // clamped.
  d->buffered.store(static_cast<int>(std::clamp<int64_t>(percent, 0, 100)));
}

// One audio packet decoded into the section's PCM buffer as one chunk.
void add_audio(I264* d, Section& s, AVPacket* pkt, int64_t* last_time) {
  FfDec* ff = d->ff;
  int length = 0;
  // One packet can yield several frames; their converted samples are joined into a single chunk. A
  // packet that fails to decode still becomes a chunk, of length 0.
  if (ff->actx && avcodec_send_packet(ff->actx, pkt) == 0) {
    while (avcodec_receive_frame(ff->actx, ff->sound) == 0) {
      length += ffmpeg_dec_convert_audio(ff->sound->extended_data, ff->sound->format, ff->sound->ch_layout.nb_channels,
                                         ff->sound->nb_samples, ff->pcm + length, kFfPcmSize - length,
                                         &ff->pcm_dropped);
      av_frame_unref(ff->sound);
    }
  }
  // A packet without a time takes the time of the chunk before it.
  int64_t t = *last_time;
  if (pkt->pts != AV_NOPTS_VALUE) t = av_rescale_q(pkt->pts, ff->audio->time_base, AVRational{1, 1000000});
  *last_time = t;
  // A chunk is stored whole or not at all. At position 3400000 a chunk of 8192 bytes would end at
  // 3408192, beyond 3407872, so only its offset and size are recorded.
  if (length > 0 && s.pcm_position + length <= kPcmBufSize) {
    std::memcpy(s.pcm + s.pcm_position, ff->pcm, static_cast<size_t>(length));
  }
  s.audio_offsets.push_back(s.pcm_position);
  s.pcm_position += length;  // advances in any case: a chunk past the buffer plays as silence
  s.audio_times.push_back(t);
  s.audio_sizes.push_back(length);
  s.audio_count.fetch_add(1);
  s.total.fetch_add(1);
}

// The next packet for the section: 0, AVERROR_EOF, or another failure.
int read_packet(I264* d, AVPacket** out) {
  FfDec* ff = d->ff;
  // With the demux-ahead thread running, packets must come from its queue; reading the input here
  // as well would have two threads on one format context.
  if (ff->cache_enabled && ff->demux) return ffmpeg_dec_next_queued_packet(ff, out);
  AVPacket* p = av_packet_alloc();
  if (!p) return AVERROR(ENOMEM);
  const int r = av_read_frame(ff->fmt, p);
  if (r < 0) {
    av_packet_free(&p);
    // The exchange clears the interrupt mark, so one interruption is excused once. The I/O flags
    // below have to be cleared too, because FFmpeg keeps them set until someone does.
    if (ff->adapter && (ff->adapter->interrupted.exchange(false) || ff->fmt->pb->error == AVERROR(EAGAIN))) {
      // A network read interrupted by a seek: not the end; ask again.
      ff->fmt->pb->eof_reached = 0;
      ff->fmt->pb->error = 0;
      ura_sleep(1000);
      return AVERROR(EAGAIN);
    }
    return r;
  }
  *out = p;
  return 0;
}

// Builds the section that is not current: packets go into the MP4 file and the PCM buffer, then
// the file is closed and a reader opened on it. It runs on the prepare thread, which alone uses
// the demuxer meanwhile. A failure is recorded in s.failed, and decode_next_frame acts on it.
void prepare_section(I264* d) {
  FfDec* ff = d->ff;
  const int k = (d->current.load() + 1) % 2;
  Section& s = d->sections[k];
  s.video_count.store(0);
  s.video_read.store(0);
  d->buffered.store(0);
  // The old reader has to go before the muxer writes to the same path again.
  close_temp_file(d, k);
  s.video_times.clear();
  s.audio_times.clear();
  s.audio_sizes.clear();
  s.audio_offsets.clear();
  s.failed.store(false);
  mp4muxer* mux = mp4muxer_create_mp4_h264(s.mp4_path, kSampleLimit, d->width, d->height, d->config.data(),
                                           static_cast<int>(d->config.size()));
  s.pcm_position = 0;
  s.end.store(false);
  bool failed = mux == nullptr;
  int video_packets = 0;
  int64_t percent_start = 0, percent_target = 0;
  int64_t last_audio_time = 0;
  while (!failed && !d->stop.load()) {
    AVPacket* pkt = nullptr;
    // The key frame that closed the previous section comes first, so this one starts at a picture
    // that can be decoded by itself.
    if (d->carried) {
      pkt = d->carried;
      d->carried = nullptr;
    } else {
      const int r = read_packet(d, &pkt);
      if (r == AVERROR(EAGAIN)) continue;  // the demux-ahead thread has nothing yet; it waited
      if (r < 0) {
        // Past the end (or a failing input): the section is the last one once
        // the stream is near its end or the countdown has run out.
        if (r == AVERROR_EOF && (ff->position + 100000000 >= ff->duration_us || ff->read_errors <= 0)) {
          ff->end_of_stream = true;
          s.end.store(true);
          break;
        }
        // Each failed read costs one of the 100 tries that a good packet restores. From 100, the
        // hundredth other failure in a row ends the stream here; an early end-of-file is accepted
        // by the test above on the read after that.
        if (--ff->read_errors <= 0 && r != AVERROR_EOF) {
          ff->end_of_stream = true;
          s.end.store(true);
          break;
        }
        // The flags stay set in the I/O context, so without this the next try would fail at once.
        if (ff->fmt->pb) {
          ff->fmt->pb->eof_reached = 0;
          ff->fmt->pb->error = 0;
        }
        continue;
      }
      ff->read_errors = 100;
    }
    if (ff->video && pkt->stream_index == ff->video_index) {
      int64_t t = ffmpeg_dec_packet_us(pkt, ff->video);
      // A packet without a time counts as being at the last known position.
      if (t == kFfUnsetTs) t = ff->position;
      ff->position = t;
      // Besides the demuxer's flag, the type of the first unit is checked: it follows a four-byte
      // prefix, and 5 is an IDR picture.
      const bool key = (pkt->flags & AV_PKT_FLAG_KEY) || (pkt->size > 4 && (pkt->data[4] & 0x1f) == 5);
      // A section closes only at a key frame, so the next can be decoded alone. With threshold 50
      // and a key frame every 30 pictures, the one at 30 stays inside and the one at 60 closes the
      // section. The threshold then grows to 60, and by steps of 10 up to its maximum.
      if (key && s.video_count.load() >= d->threshold.load()) {
        // The key frame opens the next section; here it would be shown twice.
        d->threshold.store(std::min(d->threshold.load() + 10, d->maximum_threshold));
        d->carried = pkt;
        break;
      }
      ++video_packets;
      update_percent(d, video_packets, t, &percent_start, &percent_target);
      // Either time stands in for the other when one is missing.
      const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      // The muxer gets a pointer to the packet's own bytes, so the packet must not share its
      // buffer with another reference.
      if (av_packet_make_writable(pkt) < 0 ||
          mp4muxer_push_h264_sample(mux, pkt->data, pkt->size, key, packet_ms(dts, ff->video->time_base),
                                    packet_ms(pts, ff->video->time_base)) != 0) {
        // The file is unusable: the FFmpeg back end goes on from this packet.
        failed = true;
        // The break skips the free below; the packet now belongs to `carried`, and fall_back sends
        // it to the new decoder.
        d->carried = pkt;
        break;
      }
      // The reader hands pictures out in presentation order: each is stamped
      // with its own presentation time, not its decode time.
      s.video_times.push_back(pts != AV_NOPTS_VALUE ? av_rescale_q(pts, ff->video->time_base, AVRational{1, 1000000}) : t);
      s.video_count.fetch_add(1);
      s.total.fetch_add(1);
    } else if (ff->audio && pkt->stream_index == ff->audio_index) {
      add_audio(d, s, pkt, &last_audio_time);
    }
    av_packet_free(&pkt);
  }
  // Packets arrive in decode order, for example 0, 120, 40, 80 ms. Sorted to 0, 40, 80, 120, slot
  // i carries the time of the i-th picture the reader returns.
  std::sort(s.video_times.begin(), s.video_times.end());
  // Runs for any muxer that was created, also after a failed push or a stop.
  if (mux && mp4muxer_write2file(mux) != 0) failed = true;
  s.pcm_position = 0;
  if (!failed && !d->stop.load()) {
    for (int attempt = 0; attempt < kReaderAttempts && !d->stop.load(); ++attempt) {
      // Opened outside the lock, which is taken only to put the reader in place.
      plat::AssetReader* r = plat::asset_reader_open(s.mp4_path, d->full_range);
      if (!r) continue;
      std::lock_guard lock(s.reader_mu);
      s.rec.reader = r;
      plat::asset_reader_natural_size(r, &s.rec.natural_width, &s.rec.natural_height);
      break;
    }
    std::lock_guard lock(s.reader_mu);
    if (!s.rec.reader) failed = true;
  }
  // A stop can also leave the section without a reader. That is no failure and must not send the
  // stream to the FFmpeg back end.
  if (failed && !d->stop.load()) s.failed.store(true);
  if (auto hook = g_section_hook.load(); hook && !failed && !d->stop.load()) hook(s.mp4_path, s.video_count.load());
  if (!d->stop.load()) {
    std::lock_guard lock(d->probe_mu);
    d->section_samples.push_back(s.video_count.load());
  }
  // The flags below are cleared last: the player enters the section as soon as both are false, so
  // its times, counts, reader and failure mark must be in place by then.
  d->buffered.store(100);
  d->preparing.store(false);
  d->prepare_request.store(false);
}

// Looks for a request every 50 ms. On the way out it closes both files and clears the flags, so
// nobody goes on waiting for a section that will not come.
void* prepare_thread(void* arg) {
  I264* d = as(arg);
  while (!d->stop.load()) {
    if (!d->prepare_request.load()) {
      ura_sleep(50000);
      continue;
    }
    prepare_section(d);
  }
  close_temp_file(d, 0);
  close_temp_file(d, 1);
  d->preparing.store(false);
  d->prepare_request.store(false);
  return nullptr;
}

// After the join the caller alone owns the demuxer, `carried` and the sections, whose readers the
// thread has closed. `stop` stays set until start_prepare.
void stop_prepare(I264* d) {
  if (!d->prepare) return;
  d->stop.store(true);
  ura_thread_join(d->prepare, nullptr);
  d->prepare = nullptr;
}

bool start_prepare(I264* d) {
  // Must be cleared before the thread exists, or it would leave its loop at once.
  d->stop.store(false);
  d->prepare = ura_thread_create(prepare_thread, d);
  return d->prepare != nullptr;
}

// ---- decode thread (large pictures)

void* decode_proc(void* arg) {
  I264* d = as(arg);
  for (;;) {
    const int command = d->dt_command.load();
    if (command == 0) break;
    if (command == 2) {
      // Reported from the top of the loop, where no read is in progress; seek relies on that.
      d->dt_state.store(2);
      ura_sleep(1000);
      continue;
    }
    d->dt_state.store(1);
    const int ahead = d->frames_read_ahead.load();
    const int wanted = d->frames_wanted.load();
    if (ahead >= wanted) {
      ura_sleep(1000);
      continue;
    }
    const int k = d->decode_section.load();
    if (k < 0) {
      ura_sleep(1000);
      continue;
    }
    // A sample left unclaimed belongs to a picture the player skipped.
    plat::asset_reader_release_sample(d->held.exchange(nullptr));
    // The sample is stored before the count goes up, so a waiter that sees the new count finds it.
    // A null at the end of the file is counted too; otherwise the waiter would never be let go.
    d->held.store(copy_from(d->sections[k]));
    d->frames_read_ahead.fetch_add(1);
  }
  release_queue(d);
  plat::asset_reader_release_sample(d->held.exchange(nullptr));
  d->dt_state.store(0);
  return nullptr;
}

// Also works without a running thread. The join comes first, so that no new sample can appear in
// `held` after it has been emptied.
void stop_decode_thread(I264* d) {
  if (d->decode) {
    d->dt_command.store(0);
    ura_thread_join(d->decode, nullptr);
    d->decode = nullptr;
  }
  release_queue(d);
  plat::asset_reader_release_sample(d->held.exchange(nullptr));
  plat::asset_reader_release_sample(d->current_sample);
  d->current_sample = nullptr;
  d->has_picture = false;
}

// The thread starts paused and reads nothing until take_large_sample gives the command. On false
// the caller falls back to FFmpeg.
bool start_decode_thread(I264* d) {
  stop_decode_thread(d);
  if (d->queue) ura_queue_destroy(d->queue);
  d->queue = ura_queue_create();
  if (!d->queue) return false;
  ura_queue_set_max_size(d->queue, 1);
  if (!ura_queue_alloc(d->queue)) return false;
  d->dt_command.store(2);
  d->dt_state.store(2);
  d->frames_read_ahead.store(0);
  d->frames_wanted.store(0);
  d->decode = ura_thread_create(decode_proc, d);
  return d->decode != nullptr;
}

// Waits (500 us sleeps) while the decode thread runs and owes frames.
void wait_read_ahead(I264* d, int sleep_us) {
  // The command test matters: a paused thread reads nothing, and waiting for it would not end.
  while (d->decode && d->dt_command.load() == 1 && d->frames_read_ahead.load() < d->frames_wanted.load()) {
    ura_sleep(sleep_us);
  }
}

// The sample of the next video slot, read by the decode thread. Every slot
// asks for one more sample, whether or not the player converts its picture,
// so that the reader stays on the slot's own picture. A late player (skip
// level) does not wait for a sample still being read: that picture is
// skipped (never two in a row) and its sample dropped by the reader.
plat::AssetSample* take_large_sample(I264* d) {
  // The first slot of a section sets the thread, paused after creation or a seek, to reading.
  if (!d->section_started) {
    d->section_started = true;
    d->dt_command.store(1);
  }
  const int level = d->skip_level.load();
  // In step, the thread has read what was wanted and rests; a smaller count means this slot's
  // sample is still on its way.
  const bool owed = d->frames_read_ahead.load() < d->frames_wanted.load();
  plat::AssetSample* sample = nullptr;
  if (owed && level > 0 && d->skip_counter == 0) {
    // A set counter makes the next call wait for its sample, even if that is late as well.
    d->skip_counter = 1;
  } else {
    wait_read_ahead(d, 500);
    d->skip_counter = 0;
    sample = d->held.exchange(nullptr);
  }
  // Raised only after the sample was taken, since the raise lets the thread release whatever is
  // still in `held`. From a new section's 0 read and 1 wanted, the first take waits for one
  // sample, then asks for the second while the first is shown.
  d->frames_wanted.fetch_add(1);
  return sample;
}

// ---- handing the stream back to the FFmpeg back end

bool fall_back(I264* d) {
  FfDec* ff = d->ff;
  d->fell_back.store(true);
  // Both threads must be gone before the decoder is opened and `carried` is used, because the
  // prepare thread works on the same FfDec.
  if (d->large) stop_decode_thread(d);
  stop_prepare(d);
  d->active.store(false);
  d->has_picture = false;
  // Analysis freed the video decoder when it chose sections, so a new one is opened from the
  // stream's parameters.
  const AVCodec* codec = ff->video ? avcodec_find_decoder(ff->video->codecpar->codec_id) : nullptr;
  ff->vctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (ff->vctx) {
    ff->vctx->thread_count = 1;
    if (avcodec_parameters_to_context(ff->vctx, ff->video->codecpar) < 0 || avcodec_open2(ff->vctx, codec, nullptr) < 0) {
      avcodec_free_context(&ff->vctx);
    }
  }
  if (d->carried) {
    // This packet has already been taken from the input; FFmpeg would not see it again.
    if (ff->vctx && d->carried->stream_index == ff->video_index) avcodec_send_packet(ff->vctx, d->carried);
    av_packet_free(&d->carried);
  }
  ff->end_of_stream = false;
  return ff->vctx != nullptr;
}

// ---- the table's functions

bool i264_dec_init(const ura_io_ops* io) {
  plat::AudioSession::shared().initialize();
  plat::AudioSession::shared().set_active(true);
  return ffmpeg_dec_init(io);
}

void i264_dec_uninit() {
  plat::AudioSession::shared().set_active(false);
  ff_ops().uninit();
}

// Returns null when either object cannot be allocated. `url` must not be null. Which back end
// plays the stream is settled later, in analyze_info.
void* i264_dec_create(int file_type, const char* url) {
  auto* d = new (std::nothrow) I264;
  if (!d) return nullptr;
  d->ff = static_cast<FfDec*>(ffmpeg_dec_create(file_type, url));
  if (!d->ff) {
    delete d;
    return nullptr;
  }
  d->current.store(1);
  char dir[1000] = {};
  {
    std::lock_guard lock(g_temp_dir_mu);
    if (!g_temp_dir_for_test.empty()) {
      std::snprintf(dir, sizeof dir, "%s", g_temp_dir_for_test.c_str());
    } else if (ura_get_default_path(dir, sizeof dir, nullptr) != 0) {
      // Without a directory the files get a bare relative name.
      dir[0] = 0;
    }
  }
  for (int k = 0; k < 2; ++k) {
    // The directory is joined without a separator, so it has to end with one: "/tmp/" gives
    // "/tmp/i264_temp0.m4v".
    std::snprintf(d->sections[k].mp4_path, sizeof d->sections[k].mp4_path, "%s%s%d.m4v", dir, "i264_temp", k);
  }
  d->frame_type = kFrameType;
  plat::AudioSession& session = plat::AudioSession::shared();
  uint32_t category = 0, size = 4;
  session.get_property(plat::kAudioCategory, &size, &category);
  category = plat::kCategoryMediaPlayback;
  session.set_property(plat::kAudioCategory, 4, &category);
  const uint32_t mix = 1;
  session.set_property(plat::kOverrideCategoryMixWithOthers, 4, &mix);
  const size_t n = std::strlen(url);
  const size_t suffix = std::strlen(avi_subfix);
  // The length test keeps the pointer inside a url shorter than the suffix. Case is ignored, but
  // the suffix must be the very end of the url.
  d->avi = n >= suffix && strcasecmp(url + n - suffix, avi_subfix) == 0;
  return d;
}

// The order matters: the decode thread uses the readers and the prepare thread uses the demuxer,
// so both are joined before the FFmpeg side and the files are closed.
void i264_dec_close(void* h) {
  I264* d = as(h);
  if (!d) return;
  if (d->large) stop_decode_thread(d);
  if (d->queue) {
    ura_queue_destroy(d->queue);
    d->queue = nullptr;
  }
  stop_prepare(d);
  if (d->carried) av_packet_free(&d->carried);
  ffmpeg_dec_close(d->ff);
  d->config.clear();
  close_temp_file(d, 0);
  close_temp_file(d, 1);
  d->has_picture = false;
  d->active.store(false);
}

void i264_dec_destroy(void* h) {
  I264* d = as(h);
  if (!d) return;
  i264_dec_close(d);
  ffmpeg_dec_destroy(d->ff);
  for (Section& s : d->sections) delete[] s.pcm;
  delete d;
}

int i264_dec_get_decoder_format(void*) { return 4; }

}  // namespace

// Looks for four-byte start codes in the last 64 bytes and refuses sections when there are two. A
// missing configuration, or one under 61 bytes, is accepted unseen. For 100 bytes the scan runs
// from offset 96 down to 36.
bool i264_dec_config_allows_sections(const uint8_t* config, int length) {
  if (!config || length < 61) return true;
  const int window = std::min(64, length);
  int found = 0;
  for (int p = length - 4; p >= length - window; --p) {
    if (config[p] == 0 && config[p + 1] == 0 && config[p + 2] == 0 && config[p + 3] == 1 && ++found == 2) return false;
  }
  return true;
}

namespace {

// A configuration in start-code form (SPS and PPS units, as MPEG-TS gives
// it) as a decoder configuration record: the section files carry their
// samples with length prefixes, which a start-code configuration does not
// describe. Anything else comes back unchanged.
std::vector<uint8_t> config_to_record(const std::vector<uint8_t>& c) {
  const size_t n = c.size();
  // Length of the start code at p, 3 or 4, or 0 when there is none; the bounds are tested before
  // the bytes.
  auto code_at = [&](size_t p) -> size_t {
    if (p + 3 <= n && c[p] == 0 && c[p + 1] == 0 && c[p + 2] == 1) return 3;
    if (p + 4 <= n && c[p] == 0 && c[p + 1] == 0 && c[p + 2] == 0 && c[p + 3] == 1) return 4;
    return 0;
  };
  if (code_at(0) == 0) return c;
  std::vector<std::vector<uint8_t>> sps, pps;
  size_t p = 0;
  while (p < n) {
    const size_t skip = code_at(p);
    if (skip == 0) {
      ++p;
      continue;
    }
    const size_t start = p + skip;
    size_t end = start;
    while (end < n && code_at(end) == 0) ++end;
    size_t last = end;
    while (last > start && c[last - 1] == 0) --last;  // trailing zero bytes belong to the next code
    if (last > start) {
      // The low five bits of a unit's first byte are its type: 7 is an SPS, 8 a PPS. Other units
      // are left out of the record.
      const int type = c[start] & 0x1f;
      if (type == 7) sps.emplace_back(c.begin() + static_cast<long>(start), c.begin() + static_cast<long>(last));
      if (type == 8) pps.emplace_back(c.begin() + static_cast<long>(start), c.begin() + static_cast<long>(last));
    }
    p = end;
  }
  // The record needs bytes 1 to 3 of the first SPS and has five bits for the SPS count and eight
  // for the PPS count. What does not fit is returned unchanged.
  if (sps.empty() || sps[0].size() < 4 || sps.size() > 31 || pps.size() > 255) return c;
  // Version 1, then profile, compatibility and level copied from the SPS. 0xFF declares four-byte
  // length prefixes, and the last byte holds the SPS count under three set bits: one SPS gives
  // 0xE1.
  std::vector<uint8_t> r = {1, sps[0][1], sps[0][2], sps[0][3], 0xFF, static_cast<uint8_t>(0xE0 | sps.size())};
  auto put = [&](const std::vector<uint8_t>& unit) {
    // Unit lengths are 16 bits, high byte first: 300 becomes 0x01 0x2C.
    r.push_back(static_cast<uint8_t>(unit.size() >> 8));
    r.push_back(static_cast<uint8_t>(unit.size()));
    r.insert(r.end(), unit.begin(), unit.end());
  };
  for (const auto& u : sps) put(u);
  r.push_back(static_cast<uint8_t>(pps.size()));
  for (const auto& u : pps) put(u);
  return r;
}

// Decides which side plays the stream. True with `active` false means that FFmpeg plays it; false
// means that analysis failed or no video decoder could be opened on falling back.
bool i264_dec_analyze_info(void* h, int a, int b) {
  I264* d = as(h);
  if (!d || !ffmpeg_dec_analyze_info(d->ff, a, b)) return false;
  FfDec* ff = d->ff;
  if (d->avi || !ff->video || !ff->vctx || ff->video->codecpar->codec_id != AV_CODEC_ID_H264) return true;
  d->active.store(true);
  // Rounded down to a multiple of 8: 854 becomes 848, and the columns beyond are not copied out.
  d->width = ff->width / 8 * 8;
  d->height = ff->height;
  d->full_range = ff->vctx->pix_fmt == AV_PIX_FMT_YUVJ420P || ff->vctx->color_range == AVCOL_RANGE_JPEG;
  d->bt709 = ff->vctx->colorspace == AVCOL_SPC_BT709;
  const AVCodecParameters* par = ff->video->codecpar;
  d->config.assign(par->extradata, par->extradata + std::max(0, par->extradata_size));
  // Has to be asked before the conversion below, which removes the start codes it looks for.
  if (!i264_dec_config_allows_sections(d->config.data(), static_cast<int>(d->config.size()))) {
    d->active.store(false);
    d->config.clear();
    return true;
  }
  d->config = config_to_record(d->config);
  // Allocated while the FFmpeg decoder is still open, so that running out of memory here leaves
  // that decoder ready to play.
  for (Section& s : d->sections) {
    if (!s.pcm) s.pcm = new (std::nothrow) uint8_t[kPcmBufSize];
    if (!s.pcm) {
      d->active.store(false);
      return true;
    }
  }
  // From here the reader decodes the video; only fall_back opens an FFmpeg video decoder again.
  avcodec_free_context(&ff->vctx);
  ff->got_picture = false;
  // A width of 1024 still counts as small, 1280 as large. Large sections start at their maximum
  // threshold and so never grow it.
  d->large = d->width > 1024;
  d->initial_threshold = d->large ? 220 : 50;
  d->maximum_threshold = d->large ? 220 : 100;
  d->tall = d->height > 512;
  d->drop_period = 1;
  d->drop_counter = 1;
  for (Section& s : d->sections) s.rec.large = d->large;
  // The flags are set before the thread starts, so the first decode call waits for section 0 and
  // then moves to it.
  d->switch_flag.store(true);
  d->preparing.store(true);
  d->prepare_request.store(true);
  d->skip_level.store(0);
  d->threshold.store(d->initial_threshold);
  d->first_wait = true;
  if (!start_prepare(d) || (d->large && !start_decode_thread(d))) {
    d->preparing.store(false);
    d->prepare_request.store(false);
    return fall_back(d);
  }
  return true;
}

// Keeps pointers into the sample, not a copy: the sample must stay unreleased as long as
// has_picture is true. A null sample leaves no picture.
void take_picture(I264* d, plat::AssetSample* s) {
  d->has_picture = s != nullptr;
  if (!s) return;
  d->y = s->y;
  d->y_stride = s->y_stride;
  d->cbcr = s->cbcr;
  d->cbcr_stride = s->cbcr_stride;
  d->picture_width = s->width;
  d->picture_height = s->height;
}

// An empty section counts as done.
bool section_done(const Section& s) {
  return s.video_read.load() >= s.video_count.load() && s.audio_read.load() >= s.audio_count.load();
}

// Blocks the calling thread, looking every 10 ms, until both flags are clear. The callbacks run on
// that same thread.
void wait_preparation(I264* d, bool callbacks) {
  if (callbacks) call(d->blocked_start);
  while (d->prepare_request.load() || d->preparing.load()) ura_sleep(10000);
  if (callbacks) call(d->blocked_end);
}

// Moves to the other section once the decode thread has read what was wanted.
void switch_section(I264* d) {
  if (d->large) {
    wait_read_ahead(d, 1000);
    // A count far above what is wanted keeps the decode thread idle until decode_next_frame sets
    // both counters for the new section.
    d->frames_read_ahead.store(4000);
  }
  d->current.store((d->current.load() + 1) % 2);
  d->section_started = false;
}

// Delivers the next item of the current section and its time in microseconds: 1 for a picture, 2
// for audio, 0 for nothing to show this time, 3 for the end or a failure. `ts` may be null. The
// data itself is fetched afterwards with get_video_frame or get_audio_frame.
int i264_dec_decode_next_frame(void* h, uint8_t* work, int64_t* ts) {
  I264* d = as(h);
  if (!d) return 3;
  if (!d->active.load()) return ffmpeg_dec_decode_next_frame(d->ff, work, ts);
  int64_t dummy = 0;
  if (!ts) ts = &dummy;
  // The first wait after analysis goes without the blocked callbacks.
  if (d->preparing.load()) wait_preparation(d, !d->first_wait);
  d->first_wait = false;
  if (d->switch_flag.exchange(false)) {
    d->current.store((d->current.load() + 1) % 2);
    d->section_started = false;
    d->frames_wanted.store(1);
  }
  const int k = d->current.load();
  Section& s = d->sections[k];
  // The section could not be built, so FFmpeg takes over within this same call.
  if (s.failed.load()) {
    if (!fall_back(d)) return 3;
    return ffmpeg_dec_decode_next_frame(d->ff, work, ts);
  }
  // A new section, or the first call after a seek: the read-ahead counters start afresh, with one
  // sample owed.
  if (d->decode_section.load() != k) {
    d->decode_section.store(k);
    d->frames_wanted.store(s.video_read.load() + 1);
    d->frames_read_ahead.store(0);
  }
  // Reached when the section ran out before another was ready. The next one is prepared while the
  // caller waits, and the 0 asks it to call again.
  if (s.total.load() == 0 || section_done(s)) {
    if (s.end.load() || !d->prepare) return 3;
    d->prepare_request.store(true);
    wait_preparation(d, true);
    switch_section(d);
    return 0;
  }
  int result = 0;
  const int vr = s.video_read.load();
  const int ar = s.audio_read.load();
  if (vr < s.video_count.load()) {
    const int64_t vt = s.video_times[static_cast<size_t>(vr)];
    // The earlier item goes first: audio at 23 ms comes before a picture at 40 ms. On equal times
    // the picture wins.
    if (ar < s.audio_count.load() && s.audio_times[static_cast<size_t>(ar)] < vt) {
      *ts = s.audio_times[static_cast<size_t>(ar)];
      s.audio_read.store(ar + 1);
      result = 2;
    } else {
      // The next section is requested at the second slot, not the first. Until slot 0 has replaced
      // it, the shown picture may still point into the other section's sample, which the
      // preparation releases.
      if (vr == 1 && !s.end.load() && d->prepare) d->prepare_request.store(true);
      plat::AssetSample* sample;
      if (d->large) {
        plat::asset_reader_release_sample(d->current_sample);
        d->current_sample = sample = take_large_sample(d);
      } else {
        plat::asset_reader_release_sample(s.rec.current);
        s.rec.current = nullptr;
        s.rec.current = sample = copy_from(s);
      }
      take_picture(d, sample);
      *ts = vt;
      // Counted even without a sample, so the next slot gets its own time.
      s.video_read.store(vr + 1);
      result = sample ? 1 : 0;
    }
  } else if (ar < s.audio_count.load()) {
    *ts = s.audio_times[static_cast<size_t>(ar)];
    s.audio_read.store(ar + 1);
    result = 2;
  }
  s.consumed.fetch_add(1);
  if (!section_done(s)) return result;
  // The end of the section: the last one keeps its state so that the next
  // call reports the end; otherwise the other section takes over.
  if (d->prepare_request.load()) wait_preparation(d, true);
  // The picture just delivered stays valid after the move, because its sample is not released
  // here.
  if (!s.end.load() && !d->stop.load()) switch_section(d);
  return result;
}

// Copies the current picture to `dst` and returns the frame's length, or 0 when there is nothing
// to copy or the picture is smaller than the stream's size.
int i264_dec_get_video_frame(void* h, uint8_t* dst, int type) {
  I264* d = as(h);
  if (!d) return 0;
  if (!d->active.load()) return ffmpeg_dec_get_video_frame(d->ff, dst, type);
  const int w = d->width, hgt = d->height;
  if (!d->has_picture || !dst || d->picture_width < w || d->picture_height < hgt) return 0;
  if (type == kFrameType) {
    const size_t plane = static_cast<size_t>(w) * hgt;
    // Without row padding each plane is one block.
    if (d->y_stride == w && d->cbcr_stride == w) {
      std::memcpy(dst, d->y, plane);
      std::memcpy(dst + plane, d->cbcr, plane / 2);
    } else if (d->tall && d->drop_counter < d->drop_period) {
      // Applies to pictures over 512 rows with padded planes. The counter starts at 1, equal to
      // the period, so the first one is copied and sets it to 0; the next raises it to 1 and
      // returns 0. Every second call thus copies.
      ++d->drop_counter;
      return 0;
    } else {
      uint8_t* y = dst;
      uint8_t* uv = dst + plane;
      // One row of interleaved chroma serves two rows of luma, hence the steps of two.
      for (int row = 0; row + 1 < hgt; row += 2) {
        std::memcpy(y, d->y + static_cast<ptrdiff_t>(row) * d->y_stride, static_cast<size_t>(w));
        std::memcpy(y + w, d->y + static_cast<ptrdiff_t>(row + 1) * d->y_stride, static_cast<size_t>(w));
        std::memcpy(uv, d->cbcr + static_cast<ptrdiff_t>(row / 2) * d->cbcr_stride, static_cast<size_t>(w));
        y += 2 * w;
        uv += w;
      }
      d->drop_counter = 0;
    }
    // The reserved size, not the bytes written: 640 by 480 returns 614400, while NV12 fills
    // 460800.
    return w * hgt * 2;
  }
  // Other formats go through FFmpeg's converter. The frame only borrows the sample's planes and
  // holds no buffer reference, so freeing it leaves the sample alone.
  AVFrame* f = av_frame_alloc();
  if (!f) return 0;
  f->format = AV_PIX_FMT_NV12;
  f->width = d->picture_width;
  f->height = d->picture_height;
  f->data[0] = const_cast<uint8_t*>(d->y);
  f->data[1] = const_cast<uint8_t*>(d->cbcr);
  f->data[2] = const_cast<uint8_t*>(d->cbcr + 1);
  f->linesize[0] = d->y_stride;
  f->linesize[1] = d->cbcr_stride;
  f->linesize[2] = d->cbcr_stride;
  const int n = ffmpeg_dec_convert_picture(d->ff, f, dst, type);
  av_frame_free(&f);
  return n;
}

// Fetches the chunk that decode_next_frame announced last. With a null `dst` only its length is
// returned.
int i264_dec_get_audio_frame(void* h, uint8_t* dst) {
  I264* d = as(h);
  if (!d) return 0;
  if (!d->active.load()) return ffmpeg_dec_get_audio_frame(d->ff, dst);
  Section& s = d->sections[d->current.load()];
  const int ar = s.audio_read.load();
  if (s.audio_count.load() == 0 || ar == 0) return 0;
  const int length = s.audio_sizes[static_cast<size_t>(ar - 1)];
  const int64_t at = s.audio_offsets[static_cast<size_t>(ar - 1)];
  if (dst && length > 0) {
    // Only a chunk that lies wholly inside the buffer was kept; silence otherwise.
    if (at + length <= kPcmBufSize) {
      std::memcpy(dst, s.pcm + at, static_cast<size_t>(length));
    } else {
      std::memset(dst, 0, static_cast<size_t>(length));
    }
  }
  s.pcm_position = at + length;
  return length;
}

// Starts over at another time: both threads are brought to rest, the demuxer is moved, and a fresh
// section is prepared there. Without a key-frame index or the demux-ahead queue nothing moves and
// the result is 0.
int64_t i264_dec_seek(void* h, int64_t second) {
  I264* d = as(h);
  if (!d) return 0;
  FfDec* ff = d->ff;
  if (flv_index_count() == 0 && !(ff->cache_enabled && ff->demux)) return 0;
  if (!d->active.load()) return ffmpeg_dec_seek(ff, second);
  if (d->large && d->decode) {
    // Waiting for the acknowledgement makes sure that no sample is being read while the readers
    // are closed below.
    d->dt_command.store(2);
    while (d->dt_state.load() != 2) ura_sleep(1000);
    release_queue(d);
    plat::asset_reader_release_sample(d->current_sample);
    d->current_sample = nullptr;
  }
  // The join has to precede the demuxer's seek, since the prepare thread reads from it.
  stop_prepare(d);
  d->has_picture = false;
  // This packet belongs to the old position and would otherwise open the new section.
  if (d->carried) av_packet_free(&d->carried);
  const int64_t r = ffmpeg_dec_seek(ff, second);
  d->switch_flag.store(true);
  d->sections[0].end.store(false);
  d->sections[1].end.store(false);
  ff->end_of_stream = false;
  d->preparing.store(true);
  d->prepare_request.store(true);
  d->threshold.store(d->initial_threshold);
  // Keeps the decode thread idle and makes the next decode call reset the read-ahead counters.
  d->decode_section.store(-1);
  if (!start_prepare(d)) {
    d->preparing.store(false);
    d->prepare_request.store(false);
    fall_back(d);
  }
  return r;
}

// ---- forwarded or answered here

// The time of the current section's next video sample, in microseconds.
int64_t position_of_next(I264* d) {
  Section& s = d->sections[d->current.load()];
  const int vr = s.video_read.load();
  // With the section's video used up, the answer is the time of the last video packet demuxed.
  return vr < s.video_count.load() ? s.video_times[static_cast<size_t>(vr)] : d->ff->position;
}

// Null gives a zero value. While sections are active the answer comes from the third argument,
// which is evaluated only then; otherwise from the FFmpeg back end.
#define FORWARD(ret, name, active_value)                                        \
  ret i264_dec_##name(void* h) {                                              \
    I264* d = as(h);                                                          \
    if (!d) return ret{};                                                     \
    return d->active.load() ? static_cast<ret>(active_value) : ff_ops().name(d->ff); \
  }
FORWARD(int, get_video_frame_type, d->frame_type)
FORWARD(int, get_decoded_frame_length, d->width * d->height * 2)
FORWARD(int, get_skip_frame_level, d->skip_level.load())
FORWARD(int, get_buffered_percents, d->buffered.load())
FORWARD(bool, is_cache_thread_enabled, true)
FORWARD(int64_t, get_position_by_seconds, position_of_next(d))
#undef FORWARD

#define PLAIN(ret, name)                   \
  ret i264_dec_##name(void* h) {          \
    I264* d = as(h);                      \
    return d ? ff_ops().name(d->ff) : ret{}; \
  }
PLAIN(int, get_info_offset)
PLAIN(int, get_video_codec_id)
PLAIN(int, get_audio_codec_id)
PLAIN(int, get_bit_rate)
PLAIN(uint64_t, get_file_size)
PLAIN(int, get_width)
PLAIN(int, get_height)
PLAIN(int, get_frame_per_second)
PLAIN(int, get_sample_rate)
PLAIN(int, get_num_of_channels)
PLAIN(uint64_t, get_length_by_seconds)
PLAIN(int, get_next_frame_offset)
PLAIN(int, get_next_frame_size)
#undef PLAIN

int64_t i264_dec_get_keytimes_by_filepos(void* h, uint32_t offset) {
  I264* d = as(h);
  // Without a decoder the answer is -1, the same as for a missing index.
  return d ? ff_ops().get_keytimes_by_filepos(d->ff, offset) : -1;
}
int64_t i264_dec_get_filepos_by_keytimes(void* h, int64_t ms) {
  I264* d = as(h);
  return d ? ff_ops().get_filepos_by_keytimes(d->ff, ms) : -1;
}
bool i264_dec_do_test(const char* url, int seconds, bool convert, int* fps) {
  return ff_ops().do_test(url, seconds, convert, fps);
}

void i264_dec_enable_skip_frame(void* h, int level) {
  I264* d = as(h);
  if (!d) return;
  if (d->active.load()) {
    // Has an effect on large pictures only, where any level above 0 lets take_large_sample skip a
    // late one.
    d->skip_level.store(level);
  } else {
    ff_ops().enable_skip_frame(d->ff, level);
  }
}

// Both outputs must be valid pointers; they are written even when the handle is null.
void i264_dec_get_video_colour(void* h, bool* full_range, bool* bt709) {
  I264* d = as(h);
  *full_range = *bt709 = false;
  if (!d) return;
  if (!d->active.load()) {
    ff_ops().get_video_colour(d->ff, full_range, bt709);
    return;
  }
  // The reader copies 4:2:0 planes as they are.
  *full_range = d->full_range;
  *bt709 = d->bt709;
}

void i264_dec_enable_cache_thread(void* h, bool enable) {
  I264* d = as(h);
  // Ignored while sections are active, where the cache thread is always reported as enabled.
  if (d && !d->active.load()) ff_ops().enable_cache_thread(d->ff, enable);
}

void i264_dec_set_blocked_start_func(void* h, ura_dec_blocked_callback fn, void* user) {
  if (I264* d = as(h)) d->blocked_start = {fn, user};
}
void i264_dec_set_blocked_end_func(void* h, ura_dec_blocked_callback fn, void* user) {
  if (I264* d = as(h)) d->blocked_end = {fn, user};
}

}  // namespace

void i264_dec_get_probe(void* h, i264_dec_probe* out) {
  *out = i264_dec_probe{};
  I264* d = as(h);
  if (!d) return;
  out->active = d->active.load();
  out->large = d->large;
  out->fell_back = d->fell_back.load();
  // The prepare thread appends to the list while this runs.
  std::lock_guard lock(d->probe_mu);
  for (int n : d->section_samples) {
    if (out->sections == 64) break;
    out->section_samples[out->sections++] = n;
  }
}

// Read only in create, so it applies to decoders made afterwards. Null or an empty string brings
// back the default directory.
void i264_dec_set_temp_dir_for_test(const char* dir) {
  std::lock_guard lock(g_temp_dir_mu);
  g_temp_dir_for_test = dir ? dir : "";
}

// The hook runs on the prepare thread once a section's reader is open and before the player is let
// in. Null turns it off.
void i264_dec_set_section_hook_for_test(void (*hook)(const char* path, int samples)) { g_section_hook.store(hook); }

// Clears the table first, so a slot not set below stays zero.
void i264_dec_fill_ops(ura_decoder_ops* ops) {
  *ops = ura_decoder_ops{};
  ops->init = i264_dec_init;
  ops->uninit = i264_dec_uninit;
  ops->create = i264_dec_create;
  ops->destroy = i264_dec_destroy;
  ops->get_decoder_format = i264_dec_get_decoder_format;
  ops->close = i264_dec_close;
  ops->get_video_frame_type = i264_dec_get_video_frame_type;
  ops->get_info_offset = i264_dec_get_info_offset;
  ops->analyze_info = i264_dec_analyze_info;
  ops->get_video_codec_id = i264_dec_get_video_codec_id;
  ops->get_audio_codec_id = i264_dec_get_audio_codec_id;
  ops->get_bit_rate = i264_dec_get_bit_rate;
  ops->get_file_size = i264_dec_get_file_size;
  ops->get_width = i264_dec_get_width;
  ops->get_height = i264_dec_get_height;
  ops->get_frame_per_second = i264_dec_get_frame_per_second;
  ops->get_sample_rate = i264_dec_get_sample_rate;
  ops->get_num_of_channels = i264_dec_get_num_of_channels;
  ops->get_length_by_seconds = i264_dec_get_length_by_seconds;
  ops->get_position_by_seconds = i264_dec_get_position_by_seconds;
  ops->seek = i264_dec_seek;
  ops->get_keytimes_by_filepos = i264_dec_get_keytimes_by_filepos;
  ops->get_filepos_by_keytimes = i264_dec_get_filepos_by_keytimes;
  ops->get_next_frame_offset = i264_dec_get_next_frame_offset;
  ops->get_next_frame_size = i264_dec_get_next_frame_size;
  ops->decode_next_frame = i264_dec_decode_next_frame;
  ops->get_decoded_frame_length = i264_dec_get_decoded_frame_length;
  ops->get_video_frame = i264_dec_get_video_frame;
  ops->get_audio_frame = i264_dec_get_audio_frame;
  ops->enable_skip_frame = i264_dec_enable_skip_frame;
  ops->get_skip_frame_level = i264_dec_get_skip_frame_level;
  ops->set_blocked_start_func = i264_dec_set_blocked_start_func;
  ops->set_blocked_end_func = i264_dec_set_blocked_end_func;
  ops->get_buffered_percents = i264_dec_get_buffered_percents;
  ops->do_test = i264_dec_do_test;
  ops->is_cache_thread_enabled = i264_dec_is_cache_thread_enabled;
  ops->enable_cache_thread = i264_dec_enable_cache_thread;
  ops->get_video_colour = i264_dec_get_video_colour;
}
