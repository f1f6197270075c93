/*
 * Parses a settings file into pairs, stores them in the runtime's settings and keeps them in
 * g_items. The load must therefore run before the hand-over to the task manager, which reads only
 * g_items.
 */
#include "app/core/app_settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "evm/build_em/ev_task_manager.h"
#include "runtime/common/log.h"
#include "runtime/common/settings.h"

namespace {

app_setting_items g_items;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool app_settings_file_read(const std::string& path, app_setting_items* items) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find('=');
    // The first '=' splits, so "a=b=c" gives key "a" and value "b=c". A line without one leaves
    // the key empty and fails the check below; an empty value passes.
    std::string key = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : trim(t.substr(eq + 1));
    if (key.empty() || key.size() > 255 || value.size() > 255) {
      kx_log_warn("%s:%d: setting skipped\n", path.c_str(), n);
      continue;
    }
    items->emplace_back(std::move(key), std::move(value));
  }
  return true;
}

int app_settings_file_load() {
  g_items.clear();
  const char* path = std::getenv("KX_SETTINGS_FILE");
  if (!path || !*path) return 0;
  if (!app_settings_file_read(path, &g_items)) {
    kx_log_error("cannot read the settings file %s\n", path);
    return -1;
  }
  settings_initialize();
  for (const auto& [k, v] : g_items) settings_set_str_item(k.c_str(), v.c_str());
  // Must follow the loop above, so that the reload can see a level set by the file.
  kx_log_reload_level();
  return 0;
}

int app_settings_file_to_task_manager() {
  int first = 0;
  for (const auto& [k, v] : g_items) {
    if (k.rfind("ui.", 0) != 0 && k.rfind("member.", 0) != 0) continue;
    const int rc = evm_settings_set_str_item(k.c_str(), v.c_str());
    // A failed item does not stop the rest; the first error is returned.
    if (rc && !first) first = rc;
  }
  return first;
}
