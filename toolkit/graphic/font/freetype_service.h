#pragma once
// The font service: the system's font faces, the file of each, and the
// default face. One per toolkit instance, held by the module record.
#include "runtime/common/set.h"

struct FREETYPE_SERVICE {
  kx_map face_map;               // UTF-16 face name -> GBK path, both owned
  const char16_t* default_face;  // not owned: a key of the map or a constant
};

// Null when memory is short.
FREETYPE_SERVICE* create_freetype_service();
// Frees every entry and the record; 0, null ignored.
int destroy_freetype_service(FREETYPE_SERVICE* service);
// Fills the face map, picks the default face, starts the graphic library and
// turns FreeType on. 0 on success; 1 when no face at all could be entered
// (init_eui then fails). A directory with some unusable names still starts.
int init_freetype_service(FREETYPE_SERVICE* service);
// Stops the graphic library; 0.
int uninit_freetype_service();

// Queries on the current toolkit instance's service: 0 / null when the
// toolkit is not running.
int is_font_installed(const char16_t* face);
const char16_t* get_default_font_face();
// The GBK path stored under the face, or null.
const char* get_font_path_by_face(const char16_t* face);

// The engine's system-font calls.
int Font_IsFontInstalled(const char16_t* face);
const char16_t* Font_GetSysDefaultFont();
int InitSysFontGlobal();
int UninitSysFontGlobal();
