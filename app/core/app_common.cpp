/*
 * Starts the shared resource manager and loads common_res.xml into it, guarded by one flag that
 * create sets and destroy clears; outside that span the other calls return 1.
 */
#include "app/core/app_common.h"

#include <string>

#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"

namespace {
bool g_common = false;
}

int app_common_create() {
  g_common = true;
  return 0;
}

int app_common_init() {
  if (!g_common) return 1;
  resourcemanager_init(1048576);
  const char* base = get_resource_path();
  const std::string path = std::string(base ? base : "") + "common_res.xml";
  load_resource_from_xmlfile(path.c_str());
  return 0;
}

int app_common_uninit() {
  if (!g_common) return 1;
  resourcemanager_uninit();
  return 0;
}

int app_common_destroy() {
  if (!g_common) return 1;
  g_common = false;
  return 0;
}
