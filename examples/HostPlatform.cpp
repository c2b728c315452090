/*
 * Wraps file descriptors, file identity and stop requests in one set of functions with two bodies,
 * chosen at compile time: the C runtime and Win32 on Windows, POSIX calls elsewhere. An open
 * answers a plain int descriptor, which the read, write, truncate, sync and describe calls take
 * until closeFile ends it. Reads and writes are single system calls that may move fewer bytes than
 * asked, so looping and retrying are left to the caller. The identity queries report failure
 * through a default FileInfo instead of -1. The one piece of state is the Windows stop handler,
 * which onConsoleEvent calls from another thread.
 */
#include "HostPlatform.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>

#include "host/LmFileName.h"  // windows.h and the UTF-8 to UTF-16 conversion
#else
#include <unistd.h>
#endif

namespace Vantrel::Lumenfold::SampleHost::Platform {

// A number other than the two tested reads as SIGINT, so kInterrupt needs no test of its own.
const char* stopName(int request) {
    return request == kHangUp ? "SIGHUP" : request == kTerminate ? "SIGTERM" : "SIGINT";
}

#if defined(_WIN32)

namespace {

void (*gStopHandler)(int) = nullptr;

// TRUE tells Windows that the event is handled, which keeps its default handler from ending the
// process; FALSE passes other events on to the next handler.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            gStopHandler(kInterrupt);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            gStopHandler(event == CTRL_CLOSE_EVENT ? kHangUp : kTerminate);
            // The process ends when this returns: wait here, so that the main
            // thread writes out what was recorded and exits first (Windows ends
            // the process after its own timeout anyway).
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int openWide(const std::string& path, int flags, int mode) {
    std::wstring wide;
    if (!::Vantrel::Lumenfold::Platform::widenUtf8(path, wide)) {
        // A path that cannot be widened fails like a failed open, with -1 and errno, before any
        // file is touched.
        errno = EILSEQ;
        return -1;
    }
    return ::_wopen(wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

FileInfo describeHandle(HANDLE handle) {
    FileInfo info;
    BY_HANDLE_FILE_INFORMATION data{};
    if (handle == INVALID_HANDLE_VALUE) {
        return info;
    }
    // A console or a pipe has no identity to compare.
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &data)) {
        return info;
    }
    info.known = true;
    info.regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    // Each half is 32 bits, so the high one is widened before the shift: high 1 and low 5 give
    // 4294967301.
    info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    info.device = data.dwVolumeSerialNumber;
    info.index = (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
    return info;
}

}  // namespace

void onStopRequests(void (*handler)(int)) {
    // Stored before the routine is registered: an event may arrive at once, and onConsoleEvent
    // calls the pointer without a null check.
    gStopHandler = handler;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int openForReading(const std::string& path) {
    return openWide(path, _O_RDONLY, 0);
}

int openToPeek(const std::string& path) {
    return openWide(path, _O_RDONLY, 0);
}

int openForAppending(const std::string& path) {
    return openWide(path, _O_WRONLY | _O_CREAT | _O_APPEND, _S_IREAD | _S_IWRITE);
}

int closeFile(int fd) {
    return ::_close(fd);
}

long long readSome(int fd, void* buffer, std::size_t size) {
    // _read takes an unsigned int count and answers an int, so a request is capped at 1 GiB; a
    // larger one simply comes back short.
    const unsigned int chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
    return ::_read(fd, buffer, chunk);
}

long long writeSome(int fd, const void* data, std::size_t size) {
    const unsigned int chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
    return ::_write(fd, data, chunk);
}

// Moves fd's position: only for a descriptor of the caller's own.
long long readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    // The C runtime has no positioned read, so this takes a seek and then a read.
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) {
        return -1;
    }
    return readSome(fd, buffer, size);
}

int truncateFile(int fd, std::uint64_t size) {
    // _chsize_s answers the error code itself, which is turned into the -1 and errno that
    // ftruncate gives.
    const errno_t error = ::_chsize_s(fd, static_cast<long long>(size));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int syncFile(int fd) {
    const HANDLE handle = handleOf(fd);
    // FlushFileBuffers on a pipe would wait for its reader.
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return -1;
    }
    if (!::FlushFileBuffers(handle)) {
        // FlushFileBuffers does not set errno, so its failures are all reported as EIO.
        errno = EIO;
        return -1;
    }
    return 0;
}

FileInfo describe(int fd) {
    // Tested first because _get_osfhandle hands a negative descriptor to the C runtime's
    // invalid-parameter handler.
    return fd < 0 ? FileInfo{} : describeHandle(handleOf(fd));
}

FileInfo describePath(const std::string& path) {
    std::wstring wide;
    if (!::Vantrel::Lumenfold::Platform::widenUtf8(path, wide)) {
        return FileInfo{};
    }
    // Asking for attributes only, with every kind of sharing, lets this succeed beside other users
    // of the file; without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened.
    const HANDLE handle = ::CreateFileW(
        wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return FileInfo{};
    }
    const FileInfo info = describeHandle(handle);
    ::CloseHandle(handle);
    return info;
}

#else

namespace {

FileInfo fromStat(const struct stat& data) {
    FileInfo info;
    info.known = true;
    info.regular = S_ISREG(data.st_mode);
    info.size = data.st_size > 0 ? static_cast<std::uint64_t>(data.st_size) : 0;
    info.device = static_cast<std::uint64_t>(data.st_dev);
    info.index = static_cast<std::uint64_t>(data.st_ino);
    return info;
}

}  // namespace

void onStopRequests(void (*handler)(int)) {
    // Zeroed flags mean no SA_RESTART: a blocking read or write that a signal interrupts fails
    // with EINTR, so the caller gets to look at the request.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

int openForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int openToPeek(const std::string& path) {
    // O_NONBLOCK stays set on the descriptor, so a later read with nothing to deliver yet can fail
    // with EAGAIN instead of waiting.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int openForAppending(const std::string& path) {
    // O_APPEND puts each write at the file's current end, so after truncateFile the next write
    // continues there without a seek.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int closeFile(int fd) {
    return ::close(fd);
}

long long readSome(int fd, void* buffer, std::size_t size) {
    return ::read(fd, buffer, size);
}

long long writeSome(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}

long long readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

int truncateFile(int fd, std::uint64_t size) {
    return ::ftruncate(fd, static_cast<off_t>(size));
}

int syncFile(int fd) {
    if (::fsync(fd) == 0) {
        return 0;
    }
    // A read-only file system cannot be synchronised either.
    if (errno == EROFS) {
        // Callers then have a single errno value to test for a descriptor that cannot be
        // synchronised.
        errno = EINVAL;
    }
    return -1;
}

FileInfo describe(int fd) {
    struct stat data {};
    return fd >= 0 && ::fstat(fd, &data) == 0 ? fromStat(data) : FileInfo{};
}

FileInfo describePath(const std::string& path) {
    struct stat data {};
    // stat follows symbolic links, so a link and its target compare as the same file.
    return ::stat(path.c_str(), &data) == 0 ? fromStat(data) : FileInfo{};
}

#endif

}  // namespace Vantrel::Lumenfold::SampleHost::Platform
