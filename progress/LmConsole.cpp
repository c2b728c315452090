/*
 * Hides the platform differences of a console program: terminal detection, stream setup, UTF-8
 * arguments and complete writes to a descriptor. Windows and POSIX each have their own version of
 * these functions with the same signatures, and Utf8Arguments is built on whichever is compiled.
 * prepareStandardStreams changes state of the whole process, so it belongs before the first input
 * or output.
 */
#include "progress/LmConsole.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace Vantrel::Lumenfold::Progress {

#if defined(_WIN32)

namespace {

// The UTF-8 form of a UTF-16 text; a lone surrogate becomes U+FFFD.
std::string narrowUtf16(const wchar_t* text) {
    // A length of -1 makes the returned size include the terminating null: 0 means failure, 1 an
    // empty text, and a lone U+00E9 gives 3, of which 2 bytes remain.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) {
        return std::string();
    }
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, nullptr, nullptr);
    out.pop_back();  // the terminating null character
    return out;
}

}  // namespace

bool standardErrorIsTerminal() {
    return ::_isatty(::_fileno(stderr)) != 0;
}

// In text mode the C runtime would turn each line feed into CR LF on output and alter input as
// well; binary mode passes bytes unchanged.
void prepareStandardStreams() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // Falls back to argv as the runtime supplied it, which need not be UTF-8.
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    try {
        for (int i = 0; i < count; ++i) {
            out.push_back(narrowUtf16(wide[i]));
        }
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return out;
}

std::size_t writeAll(int fd, const char* data, std::size_t size, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        const std::size_t left = size - done;
        // _write takes an unsigned int but returns an int, so a chunk is capped at 1 GiB to keep
        // its count representable. 2.5 GiB goes out in at least three calls.
        const unsigned int chunk =
            left > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(left);
        const int n = ::_write(fd, data + done, chunk);
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

#else

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void prepareStandardStreams() {
    // With the signal ignored, writing to a closed pipe fails with EPIPE, which writeAll can
    // report, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::size_t writeAll(int fd, const char* data, std::size_t size, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        // Interrupted by a signal before any byte was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        // A write may take only part of the data: if 4 of 10 bytes are accepted, the next call
        // offers the other 6. On an error the caller gets the count written so far along with the
        // error code.
        done += static_cast<std::size_t>(n);
    }
    return done;
}

#endif

Utf8Arguments::Utf8Arguments(int argc, char** argv) : mTexts(utf8Arguments(argc, argv)) {
    mPointers.reserve(mTexts.size() + 1);
    for (std::string& text : mTexts) {
        // Points into the string's own buffer, valid even for an empty text, where it refers to
        // the terminating null. The pointers hold only while mTexts is left unchanged.
        mPointers.push_back(&text[0]);
    }
    // Ends the array with a null pointer, as argv[argc] does.
    mPointers.push_back(nullptr);
}

}  // namespace Vantrel::Lumenfold::Progress
