#pragma once
// The peer data pipe. Not built yet: the calls below answer -1.
#include <cstdint>

struct data_pipe;
struct kx_range;

// A new range from the dispatcher; with the force flag the current one is cancelled.
int p2p_pipe_change_ranges(data_pipe* pipe, const kx_range* range, int force);
