#include "engine/p2p_data_pipe/p2p_data_pipe.h"

#include "runtime/common/clock.h"

int p2p_pipe_change_ranges(data_pipe*, const kx_range*, int) { return -1; }

int p2p_pipe_change_state(p2p_data_pipe* pipe, uint32_t state) {
  if (!pipe) return -1;
  pipe->_data_pipe._state = state;
  pipe->_data_pipe._state_time = kx_clock_ms32();
  return 0;
}

// The first error stays; later ones on a failed pipe change nothing.
int p2p_pipe_handle_error(p2p_data_pipe* pipe, int32_t error) {
  if (!pipe) return -1;
  if (pipe->_data_pipe._state == PIPE_STATE_FAILED) return 0;
  pipe->_error_code = error;
  if (pipe->_data_pipe._resource) set_resource_err_code(pipe->_data_pipe._resource, static_cast<uint32_t>(error));
  return p2p_pipe_change_state(pipe, PIPE_STATE_FAILED);
}

int handle_recv_cmd(p2p_data_pipe*, const char*, uint32_t) { return -1; }
int handle_request_resp_cmd(p2p_data_pipe*, const char*, uint32_t) { return -1; }
int p2p_send_hanshake_cmd(p2p_data_pipe*) { return -1; }
int p2p_pipe_handle_unit_complete(p2p_data_pipe*) { return -1; }
int p2p_pipe_notify_close(p2p_data_pipe*) { return 0; }
