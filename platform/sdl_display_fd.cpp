// Kept apart: SDL's window-system header brings Xlib's macros (None, Bool,
// Status) that clash with names elsewhere in the platform layer.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <dlfcn.h>

namespace plat {

// The descriptor of the window's display connection (X11 or Wayland), -1
// when the window system has none (the offscreen driver).
int sdl_display_fd(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info)) return -1;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11 && info.info.x11.display) return ConnectionNumber(info.info.x11.display);
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
  // SDL brought the Wayland client library in; its call is looked up there
  // rather than linked, so that a build needs no Wayland headers.
  if (info.subsystem == SDL_SYSWM_WAYLAND && info.info.wl.display) {
    using GetFd = int (*)(struct wl_display*);
    if (auto get_fd = reinterpret_cast<GetFd>(dlsym(RTLD_DEFAULT, "wl_display_get_fd")))
      return get_fd(info.info.wl.display);
  }
#endif
  return -1;
}

}  // namespace plat
