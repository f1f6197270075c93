#include "app/save/save.h"

// Not running yet: no flow starts.
KX_RECT save_table[SAVE_TABLE_ROWS] = {};

int save_init() { return 0; }
int save_uninit() { return 0; }
int save_add_download_task(const char*, WIDGET*, uint32_t, int, void*, WIDGET*, int, save_callback) { return -1; }
int save_init_table(int, int) { return 0; }
const KX_RECT* save_get_table() { return save_table; }
