// What the platform offers the tests. A test that needs what a platform lacks
// is left out there under one of these conditions, each with its reason; on
// Linux every condition holds.
#pragma once

#if defined(_WIN32)
// Windows has no fork(): the tests of the log file's fork handling, of a child
// killed halfway, and of processes that share a store.
#define LUMENFOLD_TEST_FORK 0
// Windows has no per-process file size limit (setrlimit, SIGXFSZ) to make a
// write fail halfway.
#define LUMENFOLD_TEST_FILE_SIZE_LIMIT 0
// Windows has no mincore() to see which pages of a thread's stack were used.
#define LUMENFOLD_TEST_MINCORE 0
// Windows has no mprotect() and SIGSEGV handler to count the pages of a text
// that code reads.
#define LUMENFOLD_TEST_PAGE_PROTECTION 0
// A replaced operator new serves only the module that defines it on Windows,
// not the allocations inside a DLL that a program links.
#define LUMENFOLD_TEST_ALLOCATION_ACROSS_DLLS 0
// The null device's name.
#define LUMENFOLD_TEST_NULL_DEVICE "NUL"
#else
#define LUMENFOLD_TEST_FORK 1
#define LUMENFOLD_TEST_FILE_SIZE_LIMIT 1
#define LUMENFOLD_TEST_MINCORE 1
#define LUMENFOLD_TEST_PAGE_PROTECTION 1
#define LUMENFOLD_TEST_ALLOCATION_ACROSS_DLLS 1
#define LUMENFOLD_TEST_NULL_DEVICE "/dev/null"
#endif
