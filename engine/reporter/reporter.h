#pragma once
// The engine's reports to the stat and emb hubs.
#include <cstdint>

struct p2sp_task;

// The stop-task statistics of a streamed task: 18 words built by the VOD
// data manager (or all zero). 0 once queued, or a code.
int32_t emb_reporter_common_stop_task(p2sp_task* task, const uint32_t* words);
