// The entry point of each Lumenfold DLL. Loading and unloading do no work of
// the library's own; the per-thread attach and detach notifications, which no
// library uses, are switched off.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
