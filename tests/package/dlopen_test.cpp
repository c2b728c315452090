// Loads the analytics library with dlopen (LoadLibrary on Windows), the way a
// plug-in host does, and unloads it with dlclose (FreeLibrary): loading and
// unloading must do no work of the library's own. The logger lives in this program, so whatever the
// library did to it at unload would be counted here.
//
//   lumenfold_dlopen_test LIBRARY unload-initialised
//       dlclose while a state exists: the logger is neither flushed nor
//       destroyed, nothing crashes, and a new load starts uninitialised.
//   lumenfold_dlopen_test LIBRARY unload-after-cleanup
//       dlclose after cleanup: nothing more happens to the logger.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "analytics/LmAnalyticsBaseAction.h"
#include "host/LmLoggerBase.h"
#include "host/LmString.h"
#include "logging/LmLoggableEvent.h"

namespace {

namespace LF = Vantrel::Lumenfold;

int gFailures = 0;

// Loading and unloading: dlopen and dlclose, or LoadLibrary and FreeLibrary.
#if defined(_WIN32)
void* openLibrary(const char* path) {
    return reinterpret_cast<void*>(::LoadLibraryA(path));
}
void* symbolOf(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}
bool closeLibrary(void* handle) {
    return ::FreeLibrary(static_cast<HMODULE>(handle)) != 0;
}
// Without taking a reference.
bool isLoaded(const char* path) {
    return ::GetModuleHandleA(path) != nullptr;
}
std::string lastError() {
    return "error " + std::to_string(::GetLastError());
}
#else
void* openLibrary(const char* path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
void* symbolOf(void* handle, const char* name) {
    return dlsym(handle, name);
}
bool closeLibrary(void* handle) {
    return dlclose(handle) == 0;
}
bool isLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
        return true;
    }
    return false;
}
std::string lastError() {
    const char* error = dlerror();
    return error != nullptr ? error : "";
}
#endif

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) {
        ++gFailures;
    }
}

// Counted outside the library.
struct LoggerCalls {
    int events = 0;
    int flushes = 0;
    int destroyed = 0;
};

LoggerCalls gCalls;

// The events come from the library; their destructor lives there, so each is
// deleted at once, while the library is loaded.
class CountingLogger final : public LF::Logging::LmLoggerBase {
public:
    ~CountingLogger() override { ++gCalls.destroyed; }
    void logEvent(LF::Logging::LmLoggableEvent* event) override;
    void flush() override { ++gCalls.flushes; }
};

// The exported entry points, found by their mangled names: the names are the
// binary interface (check_symbols.sh keeps them fixed).
struct Library {
    void* handle = nullptr;
    bool (*initialize)(LF::Logging::LmLoggerBase*, bool, bool) = nullptr;
    bool (*isInitialized)() = nullptr;
    void (*cleanup)(bool) = nullptr;
    void (*addAction)(LF::Logging::LmLoggableEvent*) = nullptr;
    LF::Analytics::LmAnalyticsBaseAction* (*createAction)(const LF::Common::LmString&,
                                                          const LF::Common::LmString&,
                                                          const LF::Common::LmString&,
                                                          const LF::Common::LmString&,
                                                          const LF::Common::LmString&,
                                                          const LF::Common::LmString&) = nullptr;
    void** instance = nullptr;
};

template <typename Fn>
void find(void* handle, const char* name, Fn& fn) {
    void* symbol = symbolOf(handle, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "symbol %s: %s\n", name, lastError().c_str());
        std::exit(1);
    }
    static_assert(sizeof(fn) == sizeof(symbol), "a function pointer is as wide as a pointer");
    std::memcpy(&fn, &symbol, sizeof fn);
}

Library load(const char* path) {
    Library lib;
    lib.handle = openLibrary(path);
    if (lib.handle == nullptr) {
        std::fprintf(stderr, "load %s: %s\n", path, lastError().c_str());
        std::exit(1);
    }
    find(lib.handle,
         "_ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog10initializeEPNS0_"
         "7Logging12LmLoggerBaseEbb",
         lib.initialize);
    find(lib.handle, "_ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog13isInitializedEv",
         lib.isInitialized);
    find(lib.handle, "_ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog7cleanupEb", lib.cleanup);
    find(
        lib.handle,
        "_ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog9addActionEPNS0_7Logging15LmLoggableEventE",
        lib.addAction);
    find(lib.handle,
         "_ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog12createActionERKNS0_6Common8LmStringES6_"
         "S6_S6_S6_S6_",
         lib.createAction);
    find(lib.handle, "_ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog9mInstanceE", lib.instance);
    return lib;
}

bool stillLoaded(const char* path) {
    return isLoaded(path);
}

void CountingLogger::logEvent(LF::Logging::LmLoggableEvent* event) {
    ++gCalls.events;
    delete event;  // a virtual call: the destructor is found in the library's vtable
}

int unloadInitialised(const char* path) {
    Library lib = load(path);
    check(!lib.isInitialized() && *lib.instance == nullptr, "a fresh load is uninitialised");
    lib.initialize(new CountingLogger, /*flushEachAction=*/false, /*echoToLogFile=*/true);
    check(lib.isInitialized() && *lib.instance != nullptr, "initialize through the found symbol");
    const LF::Common::LmString text(L"dlopen");
    lib.addAction(lib.createAction(text, text, text, text, text, text));
    check(gCalls.events == 1, "an action reaches the logger");

    check(closeLibrary(lib.handle), "unloading succeeds while a state exists");
    check(!stillLoaded(path), "the library is unloaded");
    check(gCalls.flushes == 0, "unloading does not flush the logger");
    check(gCalls.destroyed == 0, "unloading does not destroy the logger");

    Library again = load(path);
    check(!again.isInitialized() && *again.instance == nullptr,
          "loading again starts uninitialised");
    check(closeLibrary(again.handle), "the second unloading succeeds");
    check(gCalls.flushes == 0 && gCalls.destroyed == 0, "the old logger is still untouched");
    // The state left at unload is lost with the library, as documented; the
    // logger is this program's, so it can go.
    return gFailures;
}

int unloadAfterCleanup(const char* path) {
    Library lib = load(path);
    lib.initialize(new CountingLogger, /*flushEachAction=*/false, /*echoToLogFile=*/false);
    const LF::Common::LmString text(L"dlopen");
    lib.addAction(lib.createAction(text, text, text, text, text, text));
    lib.cleanup(/*flushLogger=*/true);
    check(!lib.isInitialized() && *lib.instance == nullptr, "cleanup ends the state");
    check(gCalls.events == 1 && gCalls.flushes == 1 && gCalls.destroyed == 1,
          "cleanup flushes and destroys the logger once");

    check(closeLibrary(lib.handle), "unloading succeeds after cleanup");
    check(!stillLoaded(path), "the library is unloaded");
    check(gCalls.events == 1 && gCalls.flushes == 1 && gCalls.destroyed == 1,
          "unloading does nothing more to the logger");
    return gFailures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY unload-initialised|unload-after-cleanup\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    int failures;
    if (mode == "unload-initialised") {
        failures = unloadInitialised(argv[1]);
    } else if (mode == "unload-after-cleanup") {
        failures = unloadAfterCleanup(argv[1]);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
