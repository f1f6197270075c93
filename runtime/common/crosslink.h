#pragma once
// Cells of the cross-linked grid and their process-wide pool.

struct kx_slab;

struct kx_crosslink_cell {
  void* _data;
  kx_crosslink_cell* _left;
  kx_crosslink_cell* _right;
  kx_crosslink_cell* _up;
  kx_crosslink_cell* _down;
};

extern kx_slab* gp_crosslinkslab;

int crosslink_alloctor_init();
int crosslink_alloctor_uninit();
