#pragma once
// The base record of every download source; the HTTP, FTP and peer resources
// begin with it.
#include <cstdint>

struct resource {
  uint32_t _type;              // 101 peer, 102 HTTP server, 103 FTP server
  uint32_t _state;             // 0 new, 1 has worked, 2 failed for good
  uint32_t _retry_times;       // failures since the resource last worked
  uint32_t _max_retry_time;    // failures allowed; 0xFFFFFFFF unlimited
  uint32_t _retry_wait;        // before the next attempt (seconds for peers)
  uint32_t _last_failture_time;  // clock ms of the last pipe failure
  uint32_t _pipe_num;
  uint32_t _connecting_pipe_num;
  uint32_t _max_speed;         // bytes per second
  uint32_t _err_code;          // the last failure's code
  uint32_t _retry_score;
  uint32_t _error_times;       // blocks from this resource that failed their check
  uint32_t _global_pick;
  void* _global_wrap;
  uint32_t _level;
};
