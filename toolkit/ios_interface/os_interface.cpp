#include "toolkit/ios_interface/os_interface.h"

// The delegate and its queue are not built yet: these answer as for a
// missing delegate.
int os_post_event(void*, EVENT*, int) { return 1; }
int os_get_button_mode(void*) { return 0; }
void* os_get_root_view(void*) { return nullptr; }
