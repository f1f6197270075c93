#pragma once
// Queue nodes and their process-wide pool.

struct kx_slab;

struct kx_queue_node {
  void* _data;
  kx_queue_node* _next;
};

extern kx_slab* gp_queueslab;

int queue_alloctor_init();
int queue_alloctor_uninit();
