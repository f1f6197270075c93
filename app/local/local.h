#pragma once
// The local-videos module (placeholder until built): a window naming it.
struct local_module;

int local_create(local_module** out);
int local_init(local_module* local);
int local_activate(local_module* local, const void* param);
int local_inactivate(local_module* local);
int local_uninit(local_module* local);
int local_destroy(local_module* local);
int local_init_table(int width, int height);
