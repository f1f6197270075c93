#pragma once
// Account state (placeholder until built): made and freed, nothing more.
struct user_state;

int user_create(user_state** slot);
int user_destroy(user_state* user);
int user_init_table(int width, int height);
