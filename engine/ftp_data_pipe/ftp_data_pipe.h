#pragma once
// The FTP data pipe. Not built yet: the calls below answer -1.
#include <cstdint>

struct data_pipe;
struct kx_range;

// A new range {first unit, unit count} from the dispatcher.
int ftp_pipe_change_ranges(data_pipe* pipe, const kx_range* range);
