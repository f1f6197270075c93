#include "app/update/update_confirm_func.h"

int update_version_infomation(WINDOW* main_window) { return main_window ? 0 : 1; }
