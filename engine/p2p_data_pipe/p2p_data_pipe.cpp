#include "engine/p2p_data_pipe/p2p_data_pipe.h"

int p2p_pipe_change_ranges(data_pipe*, const kx_range*, int) { return -1; }
