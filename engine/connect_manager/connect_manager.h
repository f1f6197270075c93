#pragma once
// The connect manager of a task: its sources, its pipe lists and pipe rounds.
// Not built yet: the calls below answer as a manager that is not running
// (no round, no sub managers, no pipes: -1 and a null list).
#include <cstdint>

#include "runtime/common/list.h"

struct connect_manager;

int cm_create_pipes(connect_manager* manager);
// Appends the manager and then each sub manager.
int cm_get_connect_manager_list(connect_manager* manager, tagLIST* out);
// Give the list itself (tagLIST of data_pipe*).
int cm_get_connecting_server_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_working_server_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_connecting_peer_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_working_peer_pipe_list(connect_manager* manager, tagLIST** out);
int cm_get_cdn_pipe_list(connect_manager* manager, tagLIST** out);
