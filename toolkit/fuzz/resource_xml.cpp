// Arbitrary resource documents against a small image directory (a BMP, a PNG,
// a marked texture image, grid pieces), with the fonts prepared. Each input
// starts from an empty tree and leaves nothing behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/device.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/tests/image_fixtures.h"
#include "toolkit/widget/eui_mtree.h"

namespace {

std::string g_xml;
// Global because the exit handler is a lambda without captures; constructed before that handler is
// registered, it is still alive when the handler runs.
std::string g_bundle;

void put(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// A marked image gets two columns of pixels set to 255, 0, 255, so it needs a width of at least 6.
// In an 8 by 8 image the pixel at row 1, column 2 starts at byte (1 * 8 + 2) * 3 = 30.
std::string png(int w, int h, bool marked) {
  kxtest::PngSpec p{w, h, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(size_t(w * h * 3), 40)};
  if (marked)
    for (int y = 0; y < h; ++y)
      for (int x : {2, 5}) p.rows[size_t((y * w + x) * 3)] = 255, p.rows[size_t((y * w + x) * 3 + 1)] = 0,
                           p.rows[size_t((y * w + x) * 3 + 2)] = 255;
  return kxtest::make_png(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ev_os_init("log.conf") != 0) return 1;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;  // the loaders' console lines
  const std::string bundle = "/tmp/fuzz_resource_" + std::to_string(getpid());
  g_bundle = bundle;
  std::atexit([] { kx_delete_dir(g_bundle.c_str()); });
  const std::string images = bundle + "/Resource/";
  // put creates no directories and ignores a failed open, so the tree has to exist before the
  // first image is written.
  kx_mkdir((images + "sub").c_str());
  put(images + "a.bmp", kxtest::make_bmp(3, 2, 24, std::string(16, '\x07')));
  put(images + "sub/a.bmp", kxtest::make_bmp(1, 1, 32, std::string(4, '\x09')));
  put(images + "a.png", png(6, 4, false));
  put(images + "marked.png", png(8, 8, true));
  // Nine pieces of different widths, from p0.png at 1 by 2 pixels to p8.png at 9 by 2.
  for (int i = 0; i < 9; ++i) put(images + "p" + std::to_string(i) + ".png", png(1 + i, 2, false));
  g_xml = images + "input.xml";
  plat::Config c = plat::Device::shared().config();
  c.set("KX_SCREEN", "320x480@1");
  c.set("KX_BUNDLE_DIR", bundle);
  c.set("KX_DOCUMENTS_DIR", bundle + "/docs");
  plat::Device::shared().configure(c);
  EUI_MODULE* module = create_eui_module();
  // Assigned before the setup calls below that take no module argument, such as
  // set_module_freetype_service.
  _module = module;
  init_eui_module(module, nullptr, nullptr, nullptr, nullptr);
  FREETYPE_SERVICE* service = create_freetype_service();
  set_module_freetype_service(service);
  if (init_freetype_service(service) != 0) __builtin_trap();  // no font directory: run scripts/setup
  if (init_resource_path() != 0 || !get_resource_path()) __builtin_trap();
  eui_mtree_alloctor_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opening for writing truncates the file, so no bytes of a longer earlier input survive into
  // this run.
  put(g_xml, std::string(reinterpret_cast<const char*>(data), size));
  resourcemanager_init(0x100000);
  load_resource_from_xmlfile(g_xml.c_str());
  load_resource_from_xmlfile(g_xml.c_str());  // a reload shares or replaces
  // Destroys one resource by name ahead of the teardown, so uninit is also run after a single
  // removal; skipped when nothing is found under that name.
  if (RESOURCE* r = get_resource1("a")) resourcemanager_destroy_resource(r);
  resourcemanager_uninit();
  return 0;
}
