#pragma once
// Result codes of the runtime. Values are fixed: callers compare them, and
// some overlap the ranges of other modules on purpose.

namespace kx {

constexpr int OK = 0;
constexpr int LOWER_FAILURE = 0x0FFFFFFF;  // passed upward as -1

constexpr int OUT_OF_MEMORY = 1025;
constexpr int PATH_TOO_LONG = 1026;
constexpr int CLASS_TOO_SMALL = 1027;
constexpr int TOO_FEW_PAGES = 1028;
constexpr int QUEUE_FULL = 1124;
constexpr int SHARE_BOARD_BUSY = 1174;
constexpr int DUPLICATE_KEY = 1274;
constexpr int KEY_NOT_FOUND = 1324;
constexpr int ERASE_AT_END = 1374;
constexpr int BUFFER_TOO_SMALL = 1424;
constexpr int INVALID_ARGUMENT = 1624;
constexpr int SOCKET_ZERO_TWICE = 1734;   // the OS handed out descriptor 0 twice
constexpr int NO_PARENT_DIRECTORY = 3082;  // nothing left of the path to create
constexpr int FILE_TOO_LARGE = 3172;      // more than 2 MB past the wanted size
constexpr int LOW_DISK_SPACE = 3173;      // less than 100 MB would remain
constexpr int NOT_INITIALISED = 3673;
constexpr int ALREADY_INITIALISED = 3672;
constexpr int BAD_DIRECTORY_PATH = 6163;  // empty, or no room for the final '/'
constexpr int WOULD_BLOCK = -2;           // non-blocking socket call: try again when ready

// A lower layer's 0x0FFFFFFF is reported as -1 everywhere in the runtime.
constexpr int pass_up(int code) { return code == LOWER_FAILURE ? -1 : code; }

}  // namespace kx
