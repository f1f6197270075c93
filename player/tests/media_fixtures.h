/*
 * Builds short synthetic clips with the ffmpeg command line and counts their frames with ffprobe.
 * The clip builders pass their codec options to make_media, which turns a non-zero exit status
 * into an empty string. Callers have to test for that before opening the result.
 */
#pragma once
// Small media files made by the ffmpeg tool for the tests, in the test's own
// directory.
#include <string>

#include "testing/support/command.h"

namespace uratest {

// Runs ffmpeg with `args` writing `dir`/`name`; the path, or empty on failure.
inline std::string make_media(const std::string& dir, const std::string& name, const std::string& args) {
  // Nothing is put between the two, so `dir` has to end in a slash.
  const std::string path = dir + name;
  int status = 0;
  kxtest::run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + path + "' 2>&1", &status);
  return status == 0 ? path : std::string();
}

constexpr const char* kVideoSource = "-f lavfi -i testsrc=size=320x240:rate=25";
constexpr const char* kAudioSource = "-f lavfi -i sine=frequency=440:sample_rate=44100";

inline std::string make_mp4(const std::string& dir, int seconds = 2) {
  return make_media(dir, "clip.mp4",
                    std::string(kVideoSource) + " " + kAudioSource + " -t " + std::to_string(seconds) +
                        " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest");
}

inline std::string make_flv(const std::string& dir) {
  // At 25 frames a second, -g 25 gives a key frame every second, and a scene threshold of 0 keeps
  // extra ones out. add_keyframe_index writes the table that FLV seeking reads.
  return make_media(dir, "clip.flv",
                    std::string(kVideoSource) + " " + kAudioSource +
                        " -t 5 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
                        "-c:a aac -shortest -flvflags add_keyframe_index");
}

inline std::string probe_count(const std::string& path, const std::string& stream) {
  std::string out = kxtest::run_command("ffprobe -v error -select_streams " + stream +
                                        " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path +
                                        "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The count stays text, without its line end, so it can be compared directly.
  return out;
}

}  // namespace uratest
