#pragma once
// The base record of every download source; the HTTP, FTP and peer resources
// begin with it.
#include <cstdint>

enum : uint32_t { RESOURCE_TYPE_PEER = 101, RESOURCE_TYPE_HTTP = 102, RESOURCE_TYPE_FTP = 103 };
enum : uint32_t {
  RESOURCE_STATE_NEW = 0,
  RESOURCE_STATE_WORKED = 1,
  RESOURCE_STATE_FAILED = 2,
};
constexpr uint32_t RESOURCE_DEFAULT_MAX_RETRY_TIMES = 3;

struct resource {
  uint32_t _type;
  uint32_t _state;
  uint32_t _retry_count;
  uint32_t _max_retry_times;  // 0xFFFFFFFF: unlimited
  uint32_t _retry_wait;       // seconds for peer resources
  uint32_t _last_failure_time;
  uint32_t _pipe_count;
  uint32_t _connecting_pipe_count;
  uint32_t _max_speed;
  uint32_t _error_code;
  uint32_t _retry_score;
  uint32_t _error_times;
  uint32_t _global_pick;
  void* _global_wrap;
  uint32_t _level;
};
