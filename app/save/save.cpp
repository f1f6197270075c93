#include "app/save/save.h"

int save_init() { return 0; }
int save_uninit() { return 0; }
int save_init_table(int, int) { return 0; }
