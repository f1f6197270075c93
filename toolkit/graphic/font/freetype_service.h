#pragma once
// The font service: the system's font faces, the file of each, and the
// default face.
#include "runtime/common/set.h"

struct FREETYPE_SERVICE {
  kx_map face_map;  // UTF-16 face name -> GBK path, both owned
  const char16_t* default_face;
};

FREETYPE_SERVICE* create_freetype_service();
int destroy_freetype_service(FREETYPE_SERVICE* service);
// 0 on success; init_eui treats anything else as a failed start.
int init_freetype_service(FREETYPE_SERVICE* service);
int uninit_freetype_service();
