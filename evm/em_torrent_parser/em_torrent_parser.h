#pragma once
// The torrent parser's module (the parser itself is not built yet).
#include <cstdint>

int em_init_tp_module();
int em_uninit_tp_module();
// 15368 for a mode above 5.
int em_tp_set_default_switch_mode(uint32_t mode);
