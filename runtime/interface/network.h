#pragma once
// The process-wide network status: 0 not started, 1 connecting, 2 connected.
// The task manager drives it; the engine reads it from its own threads.
#include <cstdint>

constexpr uint32_t KX_NET_TYPE_WIFI = 0x80000;

// Told the outcome of a connection attempt: (access point id, 0, network type).
typedef int (*kx_net_callback)(int access_point_id, int reserved, uint32_t net_type);

// Keeps the id; when not started, moves to "connecting" with type 0 and keeps
// the callback. Always 0.
int kx_init_network(int access_point_id, kx_net_callback callback);
// Back to not started, not available, type 0. Always 0.
int kx_uninit_network();
int kx_get_network_status();
// 1 once a connection has been reported, else 0.
int kx_is_net_ok();
// While connecting: marks the network connected and returns the callback's
// result; otherwise returns the status.
int kx_check_net_connection_result();
// 0 until the network has been found available, then 0x80000.
uint32_t kx_get_net_type();

// Tests: the next connection check reports `result` (0 connects; any other
// value leaves the network down and hands that result to the callback).
// Consumed by that check.
void kx_set_next_connection_result(int result);
