#include "evm/roam_case/roam_case.h"

int init_roamcase_module() { return 0; }
int uninit_roamcase_module() { return 0; }
