#pragma once
// Result codes the task manager's modules share.

constexpr int EM_INVALID_ARGUMENT = 1624;
constexpr int EM_NO_SPACE = 28;
constexpr int EM_ALREADY_STARTED = 3672;
constexpr int EM_VERSION_TOO_OLD = 102401;
constexpr int EM_CALL_BUSY = 102403;
constexpr int EM_BUFFER_TOO_SMALL = 102411;
constexpr int EM_ENGINE_START_TOO_SOON = 102415;
constexpr int EM_NEXT_PENDING = 102417;
constexpr int EM_NO_SUCH_TASK = 102434;
constexpr int EM_NO_PATH = 102438;
constexpr int EM_NO_SIZE_IN_URL = 102441;
constexpr int EM_NO_NAME = 102444;
constexpr int EM_NO_PEER_ID = 1925;
// The engine does not support the call (ev_ 2058).
constexpr int EM_NOT_SUPPORTED = 2058;
