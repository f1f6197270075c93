#pragma once
// The key-frame index that FLV files carry in their metadata: the "times"
// and "filepositions" arrays of the onMetaData key-frame object, and the seek
// rule over them. One media is open at a time, so the index is process-wide.
//
// The open media's decoder thread writes it while the player's queries read
// it from other threads, and the previous media may still be closing: the
// flv_index_ calls below take the index lock, and a close clears only an
// index its own media published.
#include <cstddef>
#include <cstdint>

constexpr uint32_t kFlvIndexMax = 32768;

struct flv_keyframe_index {
  double times[kFlvIndexMax];    // seconds, in file order
  double filepos[kFlvIndexMax];  // byte offsets
  uint32_t times_count;
  uint32_t positions_count;
  uint32_t count;                // usable pairs; 0: no index
};

// Read directly only where no media is opening or closing.
extern flv_keyframe_index g_flv_index;

// Makes `built` (null: none) the process-wide index, owned by `owner`.
void flv_index_publish(const void* owner, const flv_keyframe_index* built);
// Clears the index when `owner` published it.
void flv_index_release(const void* owner);
uint32_t flv_index_count();
// The calls below over the process-wide index.
bool flv_index_seek_position(int64_t target_ms, uint32_t* position);
int64_t flv_index_keytime_by_filepos(uint32_t offset);
int64_t flv_index_filepos_by_keytime(int64_t ms);
// The first key time in file order at or after `us`, in microseconds; -1
// when none.
int64_t flv_index_key_us_at_or_after(int64_t us);

// Scans a script-data tag body (AMF0) and stores the two arrays; the counts
// are reset first. Never reads beyond `length`.
void flv_analyze_metadata(const uint8_t* body, size_t length, flv_keyframe_index* index);
// Sets count from the scan and keeps only pairs whose time is finite and not
// negative and whose position is finite and within 0..file_size.
void flv_finish_index(flv_keyframe_index* index, int64_t file_size);

// The seek rule for a target in milliseconds: true and the position to move
// the input to, or false when nothing moves (no index, a negative target, or
// a target exactly at the last key time).
bool flv_seek_position(const flv_keyframe_index* index, int64_t target_ms, uint32_t* position);

// The key time in ms at or after a file offset: -1 no index, -2 at or past
// the last indexed key frame.
int64_t flv_keytime_by_filepos(const flv_keyframe_index* index, uint32_t offset);
// The file position of a key time: -1 no index.
int64_t flv_filepos_by_keytime(const flv_keyframe_index* index, int64_t ms);
