// The sample host's calls into the operating system, in one place: the POSIX
// calls, or their Windows forms. Paths are UTF-8 (on Windows opened through
// the wide-character API). Unless said otherwise a call answers -1 with errno
// set when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrel::Lumenfold::SampleHost::Platform {

constexpr int kStandardInput = 0;

// What separates a path's folders.
#if defined(_WIN32)
constexpr const char* kPathSeparators = "/\\";
#else
constexpr const char* kPathSeparators = "/";
#endif

// The requests to stop that the host handles, by their POSIX signal numbers
// (the exit status is 128 + the number). On Windows they are console control
// events: Ctrl+C and Ctrl+Break interrupt, closing the console hangs up, a
// log-off or shutdown terminates.
constexpr int kInterrupt = 2;   // SIGINT
constexpr int kHangUp = 1;      // SIGHUP
constexpr int kTerminate = 15;  // SIGTERM
// "SIGINT", "SIGHUP" or "SIGTERM".
const char* stopName(int request);

// From here on, a request to stop calls handler with its number, in a signal
// handler or on Windows' console control thread: handler may only store the
// number in a volatile std::sig_atomic_t.
void onStopRequests(void (*handler)(int));
// Descriptors, opened close-on-exec and, on Windows, without text translation.
int openForReading(const std::string& path);
// For reading a file that may be a FIFO or a terminal without waiting on it
// or making it the controlling terminal.
int openToPeek(const std::string& path);
int openForAppending(const std::string& path);  // created with mode 0644
int closeFile(int fd);
long long readSome(int fd, void* buffer, std::size_t size);
long long writeSome(int fd, const void* data, std::size_t size);
long long readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset);
int truncateFile(int fd, std::uint64_t size);
// Hands what was written to fd to the device (fsync, FlushFileBuffers). A
// pipe or a terminal, which cannot be synchronised, fails with EINVAL.
int syncFile(int fd);

// What the host needs to know of an open file or a path. known is false when
// it cannot be found out (on Windows also for a console or a pipe).
struct FileInfo {
    bool known = false;
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t device = 0;  // the volume
    std::uint64_t index = 0;   // the file on its volume

    // The same file or folder.
    bool sameObject(const FileInfo& other) const {
        return known && other.known && device == other.device && index == other.index;
    }
    // Both regular files, and the same file.
    bool sameFile(const FileInfo& other) const {
        return regular && other.regular && sameObject(other);
    }
};
FileInfo describe(int fd);
FileInfo describePath(const std::string& path);

}  // namespace Vantrel::Lumenfold::SampleHost::Platform
