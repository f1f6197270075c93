#pragma once
// The cloud-storage client's module (the client itself is not built yet).
int init_roamcase_module();
int uninit_roamcase_module();
