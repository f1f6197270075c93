#pragma once
// The HTTP data pipe's module: the HTTP resource pool, the pool of 1,024-byte
// blocks for raw headers and body bytes that come with them, and the number
// of data units one data buffer covers. The pipe itself is not built yet:
// its calls below answer -1.
#include <cstdint>

struct data_pipe;
struct kx_range;

constexpr uint32_t HTTP_BLOCK_POOL = 32;
constexpr const char* HTTP_RECEIVE_RANGES_SETTING = "http_data_pipe.receive_ranges_number";

int init_http_pipe_module();
int uninit_http_pipe_module();
// "http_data_pipe.receive_ranges_number" as read at module start (default 1).
uint32_t http_get_every_time_reveive_range_num();

// A new range {first unit, unit count} from the dispatcher.
int http_pipe_change_ranges(data_pipe* pipe, const kx_range* range);
