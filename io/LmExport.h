// Export macros of the Lumenfold libraries.
//
// Every library is built with hidden visibility; only declarations marked with
// one of these macros are part of a library's binary interface.
#pragma once

#if defined(_WIN32)
#define LM_DECL_EXPORT __declspec(dllexport)
// A host built against the installed headers imports from the DLLs. The
// project's own code is compiled with LM_LINKED_DIRECTLY: the same objects make
// the DLLs and, linked directly, the test programs, so they name the other
// libraries' declarations without importing them (between the DLLs the
// linker's automatic import resolves them).
#if defined(LM_LINKED_DIRECTLY)
#define LM_DECL_IMPORT
#else
#define LM_DECL_IMPORT __declspec(dllimport)
#endif
#define LM_HIDDEN
#else
#define LM_DECL_EXPORT __attribute__((visibility("default")))
#define LM_DECL_IMPORT __attribute__((visibility("default")))
// Keeps one member of an exported class out of the binary interface.
#define LM_HIDDEN __attribute__((visibility("hidden")))
#endif

// The analytics library (Lumenfold::analytics).
#if defined(LM_ANALYTICS_BUILDING)
#define LM_ANALYTICS_API LM_DECL_EXPORT
#else
#define LM_ANALYTICS_API LM_DECL_IMPORT
#endif

// A class that keeps some of its members out of the binary interface
// (LM_HIDDEN) is marked LM_<LIBRARY>_PARTIAL_API, and each member that is part
// of the interface LM_<LIBRARY>_MEMBER_API. The class is exported as a whole
// where LM_HIDDEN works. A DLL exports every member of a class marked as a
// whole, so on Windows its members are marked one by one instead; the DLL then
// exports the class's vtable and type information by name (cmake/windows/).
#if defined(_WIN32)
#define LM_ANALYTICS_PARTIAL_API
#define LM_ANALYTICS_MEMBER_API LM_ANALYTICS_API
#else
#define LM_ANALYTICS_PARTIAL_API LM_ANALYTICS_API
#define LM_ANALYTICS_MEMBER_API
#endif

// The host's common and utility library (Lumenfold::host).
#if defined(LM_HOST_BUILDING)
#define LM_HOST_API LM_DECL_EXPORT
#else
#define LM_HOST_API LM_DECL_IMPORT
#endif

// The host's logging library (Lumenfold::host_logging).
#if defined(LM_HOST_LOGGING_BUILDING)
#define LM_HOST_LOGGING_API LM_DECL_EXPORT
#else
#define LM_HOST_LOGGING_API LM_DECL_IMPORT
#endif

// The event store library (Lumenfold::store).
#if defined(LM_STORE_BUILDING)
#define LM_STORE_API LM_DECL_EXPORT
#else
#define LM_STORE_API LM_DECL_IMPORT
#endif

// The uploader library (Lumenfold::upload).
#if defined(LM_UPLOAD_BUILDING)
#define LM_UPLOAD_API LM_DECL_EXPORT
#else
#define LM_UPLOAD_API LM_DECL_IMPORT
#endif
