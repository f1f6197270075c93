#pragma once
// Helpers the connect manager shares with the cross-task dispatch.
#include <vector>

#include "engine/connect_manager/connect_manager.h"

namespace cm_detail {
bool peers_verifiable(connect_manager* m);
int move_res(tagLIST* from, tagLIST* to, resource* res);
std::vector<void*> items(tagLIST* list);
bool list_has(tagLIST* list, void* element);
const char* server_host(resource* res);
// Closes every pipe but those of HTTP servers on the local network.
void close_pipes_except_local(connect_manager* m);
}  // namespace cm_detail
