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
// Windows has no tmpfs to mount as a small or read-only disk.
#define LUMENFOLD_TEST_TMPFS 0
// Windows file names cannot hold ':' or '?'.
#define LUMENFOLD_TEST_ANY_FILE_NAME 0
// Windows has no named pipes in the file system (mkfifo) and no device files
// beside them.
#define LUMENFOLD_TEST_FIFO 0
// Windows' process CPU clock advances in steps of about 15.6 ms, too coarse
// for a cost measured as a ratio of two CPU times.
#define LUMENFOLD_TEST_FINE_CPU_CLOCK 0
// The null device's name.
#define LUMENFOLD_TEST_NULL_DEVICE "NUL"
#else
#define LUMENFOLD_TEST_TMPFS 1
#define LUMENFOLD_TEST_ANY_FILE_NAME 1
#define LUMENFOLD_TEST_FIFO 1
#define LUMENFOLD_TEST_FINE_CPU_CLOCK 1
#define LUMENFOLD_TEST_FORK 1
#define LUMENFOLD_TEST_FILE_SIZE_LIMIT 1
#define LUMENFOLD_TEST_MINCORE 1
#define LUMENFOLD_TEST_PAGE_PROTECTION 1
#define LUMENFOLD_TEST_ALLOCATION_ACROSS_DLLS 1
#define LUMENFOLD_TEST_NULL_DEVICE "/dev/null"
#endif
