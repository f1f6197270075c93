#include "engine/http_data_pipe/http_data_pipe.h"

int http_pipe_change_ranges(data_pipe*, const kx_range*) { return -1; }
