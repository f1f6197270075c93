/*
 * Keeps the map from installed face names to font paths and answers the engine's questions about
 * it. Starting the service fills the map, settles the default face and then brings up the graphic
 * library with FreeType enabled. The queries go through the current module's service at each call,
 * and hand out pointers that the map owns, so these must not outlive the service.
 */
#include "toolkit/graphic/font/freetype_service.h"

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_wstring.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/paths.h"

namespace {

constexpr char16_t kMediumFace[] = u"STHeiti-Medium";

// Orders the keys by their text, so a lookup may pass any string with the same content.
int _compare_fun(const void* a, const void* b) {
  return kx_wcscmp(static_cast<const char16_t*>(a), static_cast<const char16_t*>(b));
}

FREETYPE_SERVICE* current() { return get_module_freetype_service(); }

}  // namespace

FREETYPE_SERVICE* create_freetype_service() {
  FREETYPE_SERVICE* service = graphic_alloc_zeroed<FREETYPE_SERVICE>();
  if (service) map_init(&service->face_map, _compare_fun);
  return service;
}

int destroy_freetype_service(FREETYPE_SERVICE* service) {
  if (!service) return 0;
  kx_map* map = &service->face_map;
  // Keys and paths are separate allocations and must be freed while the nodes can still be walked,
  // before map_clear.
  for (t_set_node* n = map_begin(map); n != map_end(map); n = successor(&map->_set, n)) {
    kx_free(map_pair(n)->_value);
    kx_free(map_pair(n)->_key);
  }
  map_clear(map);
  kx_free(service);
  return 0;
}

int init_freetype_service(FREETYPE_SERVICE* service) {
  if (!service) return 1;
  char16_t* found = nullptr;
  init_font_family_map(&service->face_map, &found);
  service->default_face = found;
  if (!service->default_face) {
    void* path = nullptr;
    // Used only when the scan found no default; the constant is stored, and the path serves just
    // to prove that the entry exists.
    if (map_find_node(&service->face_map, kMediumFace, &path) == 0 && path) service->default_face = kMediumFace;
  }
  ZP_InitGraphicLib(nullptr);
  ZP_SetFreeTypeEnabled(1);
  // Unusable names were skipped (and named) by the scan: only a service
  // without any face refuses to start.
  return map_size(&service->face_map) > 0 ? 0 : 1;
}

int uninit_freetype_service() {
  ZP_UnInitGraphicLib();
  return 0;
}

int is_font_installed(const char16_t* face) {
  FREETYPE_SERVICE* service = current();
  if (!service || !face) return 0;
  void* path = nullptr;
  // An entry without a path counts as not installed.
  return map_find_node(&service->face_map, face, &path) == 0 && path ? 1 : 0;
}

const char16_t* get_default_font_face() {
  FREETYPE_SERVICE* service = current();
  return service ? service->default_face : nullptr;
}

const char* get_font_path_by_face(const char16_t* face) {
  FREETYPE_SERVICE* service = current();
  if (!service || !face) return nullptr;
  void* path = nullptr;
  if (map_find_node(&service->face_map, face, &path) != 0) return nullptr;
  return static_cast<const char*>(path);
}

int Font_IsFontInstalled(const char16_t* face) { return is_font_installed(face); }
const char16_t* Font_GetSysDefaultFont() { return get_default_font_face(); }
// There is nothing to set up; the 1 lets InitFreeTypeFontEngine go on.
int InitSysFontGlobal() { return 1; }
int UninitSysFontGlobal() { return 1; }
