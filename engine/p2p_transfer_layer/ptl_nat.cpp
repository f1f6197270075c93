#include "engine/p2p_transfer_layer/ptl_nat.h"

int ptl_init_active_punch_hole() { return 0; }
int ptl_uninit_active_punch_hole() { return 0; }
int ptl_init_passive_punch_hole() { return 0; }
int ptl_uninit_passive_punch_hole() { return 0; }
int ptl_init_active_tcp_broker() { return 0; }
int ptl_uninit_active_tcp_broker() { return 0; }
int ptl_init_active_udp_broker() { return 0; }
int ptl_uninit_active_udp_broker() { return 0; }
int ptl_init_passive_tcp_broker() { return 0; }
int ptl_uninit_passive_tcp_broker() { return 0; }
int ptl_init_passive_udp_broker() { return 0; }
int ptl_uninit_passive_udp_broker() { return 0; }

int ptl_active_punch_hole(udt_device*, const char*) { return -1; }
int ptl_active_tcp_broker(ptl_device*, const char*) { return -1; }
int ptl_active_udp_broker(ptl_device*, const char*) { return -1; }
int ptl_cancel_active_tcp_broker_req(ptl_device*) { return 0; }
int ptl_cancel_active_udp_broker_req(ptl_device*) { return 0; }
active_tcp_broker_data* ptl_find_active_tcp_broker_data(uint32_t) { return nullptr; }
active_udp_broker_data* ptl_find_active_udp_broker_data(uint32_t) { return nullptr; }
int ptl_delete_passive_udp_broker_data(uint32_t, uint32_t) { return 0; }
int ptl_erase_active_tcp_broker_data(active_tcp_broker_data*) { return -1; }
int ptl_erase_active_udp_broker_data(active_udp_broker_data*) { return -1; }
