// Runs the upload server until its standard input closes. Usage:
//   upload_serve <bundle dir> <documents dir> <first port>
// The document root is <bundle>/Resource/640/www, the upload directory
// <documents>/.config/VDWifi. Prints "ready <port>" once listening, and one
// line per completed or failed upload ("event <n> <name> <offset>").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/device.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "toolkit/ios_interface/paths.h"
#include "upload/http_service/http_server.h"

namespace {

int on_event(http_upload_event* e) {
  if (e->event >= 3) printf("event %u %s %u\n", e->event, e->file_name, e->offset);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <bundle dir> <documents dir> <first port>\n", argv[0]);
    return 2;
  }
  ev_os_init("log.conf");
  settings_initialize();
  plat::Config c = plat::Config::defaults();
  c.bundle_dir = argv[1];
  c.documents_dir = argv[2];
  plat::Device::shared().configure(c);
  if (init_resource_path() != 0) return 1;
  settings_set_str_item("upload.listen", "127.0.0.1");
  settings_set_int_item("upload.port", atoi(argv[3]));
  if (http_start_server() != 0) return 1;
  http_set_server_callback(on_event);
  printf("ready %d\n", http_get_server_port());
  fflush(stdout);
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  http_stop_server();
  uninit_resource_path();
  return 0;
}
