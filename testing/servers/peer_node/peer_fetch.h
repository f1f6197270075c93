#pragma once
// Fetch mode of peer_node (--fetch): see peer_fetch.cpp.
int peer_fetch_main(int argc, char** argv);
