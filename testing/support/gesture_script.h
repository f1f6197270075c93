#pragma once
// The gesture and clock commands of the scripted headless programs, one per
// line: tap X Y | double X Y | drag X1 Y1 X2 Y2 ... | swipe2 X Y DX DY |
// advance MS. Coordinates are main-screen points; time is the runtime's
// manual clock.
#include <string>
#include <vector>

namespace kxtest {

struct ScriptLine {
  std::string command;              // empty for a blank or comment line
  std::vector<std::string> words;   // the words after the command
  std::vector<float> numbers;       // the leading numeric words
};

ScriptLine parse_script_line(const std::string& line);

// Runs a gesture or clock command through the platform's input harness.
// False when the line is none of them or its numbers do not fit.
bool run_gesture_command(const ScriptLine& line);

}  // namespace kxtest
