#include "engine/connect_manager/connect_manager.h"

namespace {
int no_list(tagLIST** out) {
  if (out) *out = nullptr;
  return -1;
}
}  // namespace

int cm_create_pipes(connect_manager*) { return -1; }
int cm_get_connect_manager_list(connect_manager*, tagLIST*) { return -1; }
int cm_get_connecting_server_pipe_list(connect_manager*, tagLIST** out) { return no_list(out); }
int cm_get_working_server_pipe_list(connect_manager*, tagLIST** out) { return no_list(out); }
int cm_get_connecting_peer_pipe_list(connect_manager*, tagLIST** out) { return no_list(out); }
int cm_get_working_peer_pipe_list(connect_manager*, tagLIST** out) { return no_list(out); }
int cm_get_cdn_pipe_list(connect_manager*, tagLIST** out) { return no_list(out); }
