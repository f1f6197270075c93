// Kept apart: SDL's window-system header brings Xlib's macros (None, Bool,
// Status) that clash with names elsewhere in the platform layer.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

namespace plat {

// The descriptor of the window's display connection, -1 when the window
// system has none we can watch (only X11 is read here).
int sdl_display_fd(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info)) return -1;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11 && info.info.x11.display) return ConnectionNumber(info.info.x11.display);
#endif
  return -1;
}

}  // namespace plat
