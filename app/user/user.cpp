#include "app/user/user.h"

#include <new>

struct user_state {
  int unused = 0;
};

int user_create(user_state** slot) {
  if (!slot) return -1;
  if (*slot) return 0;
  *slot = new (std::nothrow) user_state{};
  return *slot ? 0 : 1025;
}
int user_destroy(user_state* user) {
  delete user;
  return 0;
}
int user_init_table(int, int) { return 0; }
