#pragma once
// Shared resources: the toolkit's resource manager and the resource file
// every screen uses.
int app_common_create();
int app_common_init();
int app_common_uninit();
int app_common_destroy();
