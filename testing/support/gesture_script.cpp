/*
 * Splits a script line into a command with its words and leading numbers, then turns it into a
 * call on the input harness or the manual clock. The runner looks at the numbers alone, so their
 * count decides whether a command fits.
 */
#include "testing/support/gesture_script.h"

#include <sstream>

#include "platform/input.h"
#include "runtime/common/clock.h"

namespace kxtest {

ScriptLine parse_script_line(const std::string& line) {
  ScriptLine out;
  std::istringstream in(line);
  if (!(in >> out.command) || out.command[0] == '#') {
    out.command.clear();
    return out;
  }
  bool numeric = true;
  for (std::string w; in >> w;) {
    out.words.push_back(w);
    // After the first non-number, words are still collected but numbers are not: "tap 10 20 slow
    // 5" keeps {10, 20} and still runs as a tap.
    if (!numeric) continue;
    try {
      size_t used = 0;
      const float v = std::stof(w, &used);
      // stof accepts a numeric prefix, so "12px" parses as 12 with used 2 of 4; comparing lengths
      // rejects it.
      if (used == w.size())
        out.numbers.push_back(v);
      else
        numeric = false;
    } catch (...) {
      numeric = false;
    }
  }
  return out;
}

bool run_gesture_command(const ScriptLine& l) {
  const auto& n = l.numbers;
  plat::InputHarness input;
  if (l.command == "tap" && n.size() == 2) {
    input.tap({n[0], n[1]});
  } else if (l.command == "double" && n.size() == 2) {
    input.double_tap({n[0], n[1]});
  } else if (l.command == "drag" && n.size() >= 4 && n.size() % 2 == 0) {
    std::vector<plat::Point> path;
    for (size_t i = 0; i < n.size(); i += 2) path.push_back({n[i], n[i + 1]});
    input.drag(path);
  } else if (l.command == "swipe2" && n.size() == 4) {
    input.two_finger_swipe({n[0], n[1]}, {n[2], n[3]});
  } else if (l.command == "advance" && n.size() == 1 && n[0] >= 0) {
    kx_clock_advance(static_cast<uint64_t>(n[0]));
  } else {
    return false;
  }
  return true;
}

}  // namespace kxtest
