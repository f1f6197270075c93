#include "toolkit/graphic/font/freetype_service.h"

#include "runtime/common/mempool.h"
#include "toolkit/graphic/zeroed.h"

// The face map and the text engine are not built yet: the service starts
// empty and stops without work, so that the toolkit can start.
FREETYPE_SERVICE* create_freetype_service() { return graphic_alloc_zeroed<FREETYPE_SERVICE>(); }

int destroy_freetype_service(FREETYPE_SERVICE* service) {
  kx_free(service);
  return 0;
}

int init_freetype_service(FREETYPE_SERVICE* service) { return service ? 0 : 1; }
int uninit_freetype_service() { return 0; }
