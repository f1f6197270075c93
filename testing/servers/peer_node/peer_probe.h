#pragma once
// Probe mode of peer_node (--probe): see peer_probe.cpp.
int peer_probe_main(int argc, char** argv);
