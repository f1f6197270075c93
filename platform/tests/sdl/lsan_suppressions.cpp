// Linked into the test programs that start SDL only. SDL and the D-Bus
// library it loads keep memory until the process ends, also after SDL_Quit;
// nothing of ours is suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2\nleak:libdbus-1\n"; }
