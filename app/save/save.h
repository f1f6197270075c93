#pragma once
// The save-for-offline flow (placeholder until built).
int save_init();
int save_uninit();
int save_init_table(int width, int height);
