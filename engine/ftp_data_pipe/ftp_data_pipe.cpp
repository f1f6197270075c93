#include "engine/ftp_data_pipe/ftp_data_pipe.h"

int ftp_pipe_change_ranges(data_pipe*, const kx_range*) { return -1; }
