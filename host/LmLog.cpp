#include "host/LmLog.h"

// The fork handling exists where fork does.
#if !defined(_WIN32)
#include <pthread.h>
#define LM_LOG_FORK_HANDLERS 1
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/LmFileName.h"
#include "host/LmString.h"

namespace Vantrel::Lumenfold::Utility::Log {

namespace {

// If the sixteen characters at p are all ASCII, writes them at out and answers
// true; otherwise writes nothing and answers false. A wchar_t that is negative
// as a signed value is not ASCII.
inline bool copyAsciiRun(const wchar_t* p, char* out) {
#if defined(__SSE2__)
    if constexpr (sizeof(wchar_t) == 4) {
        const auto* in = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_loadu_si128(in);
        const __m128i b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2);
        const __m128i d = _mm_loadu_si128(in + 3);
        const __m128i high = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)),
                                           _mm_set1_epi32(~0x7F));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF) {
            return false;
        }
        // Every lane is below 0x80, so the saturating packs are exact.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        return true;
    }
#endif
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        bits |= static_cast<std::uint32_t>(p[i]);
    }
    if (bits >= 0x80) {
        return false;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        out[i] = static_cast<char>(p[i]);
    }
    return true;
}

// Writes the UTF-8 form of one character (at most U+10FFFF) at out and
// returns the end of what it wrote.
char* putUtf8(std::uint32_t c, char* out) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The bytes of the UTF-8 form that convertUtf8 writes for [p, end): a lone
// surrogate and a value above U+10FFFF count as U+FFFD, a surrogate pair as
// one character.
std::size_t utf8Length(const wchar_t* p, const wchar_t* end) {
    std::size_t length = 0;
    while (p != end) {
        const auto c = static_cast<std::uint32_t>(*p++);
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            const auto next = static_cast<std::uint32_t>(*p);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                ++p;
                length += 4;
            } else {
                length += 3;
            }
        } else if (c < 0x10000 || c > 0x10FFFF) {
            length += 3;
        } else {
            length += 4;
        }
    }
    return length;
}

// Writes the UTF-8 form of [p, end) at out, which has room for it (at most
// four bytes a wide character), and returns the end of what it wrote. *end
// is readable (the null character at the end at worst). Runs of ASCII,
// nearly all of a JSON echo, go sixteen characters at a time with one test
// for the run and one copy (SSE2 instructions where the processor has them).
char* convertUtf8(const wchar_t* p, const wchar_t* end, char* out) {
    constexpr std::size_t kRun = 16;
    while (p != end) {
        while (static_cast<std::size_t>(end - p) >= kRun && copyAsciiRun(p, out)) {
            p += kRun;
            out += kRun;
        }
        if (p == end) {
            break;
        }
        auto c = static_cast<std::uint32_t>(*p++);
        if (c >= 0xD800 && c <= 0xDBFF) {
            const auto next = static_cast<std::uint32_t>(*p);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++p;
            } else {
                c = 0xFFFD;
            }
        } else if ((c >= 0xDC00 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        out = putUtf8(c, out);
    }
    return out;
}

// Hands size bytes to the file in one write, going on after a short one;
// false on an error. The file is open for appending, so that each write
// lands whole at the file's end, also when another process (a forked child)
// appends to it.
bool writeWhole(std::FILE* file, const char* data, std::size_t size) {
#if defined(_WIN32)
    return std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
#else
    const int fd = ::fileno(file);
    while (size != 0) {
        const ::ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
#endif
}

// The current log file.
LmLog* gCurrent = nullptr;

// The log file that open() created. Destroyed at normal exit, when it also
// stops being the current log file, so that a host that records an event
// later in its exit finds no log file rather than a destroyed one.
struct OwnedLog {
    ~OwnedLog() {
        if (gCurrent == log.get()) {
            gCurrent = nullptr;
        }
    }
    std::unique_ptr<LmLog> log;
};

std::unique_ptr<LmLog>& ownedLog() {
    static OwnedLog owned;
    return owned.log;
}

// The buffer of a log file. Larger than stdio's (a page or the file
// system's block), so that a log file that grows makes one write to the
// system per 64 KiB, about 140 echoes of an action, rather than one per page:
// the write to a growing file, not the conversion, was most of the log file's
// cost. It holds whole messages only, so that no message is split across two
// writes. Text is flushed by flush, when the next message does not fit, at
// close and at normal exit, and before a fork; what a crash can lose grows
// with it.
constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

// The state of one log file. mMutex guards the rest.
struct FileState {
    std::mutex mMutex;
    std::FILE* mFile = nullptr;       // unbuffered: the log file buffers itself
    std::unique_ptr<char[]> mBuffer;  // kBufferSize bytes, whole messages only
    std::size_t mUsed = 0;
    bool mGood = true;
    // In the list of log files attached to a file while attached.
    FileState* mPrevious = nullptr;
    FileState* mNext = nullptr;
};

// Hands the file's buffered text to the operating system in one write;
// mMutex is held. What an error refuses is dropped.
void flushLocked(FileState& state) {
    if (state.mFile == nullptr || state.mUsed == 0) {
        return;
    }
    if (!writeWhole(state.mFile, state.mBuffer.get(), state.mUsed)) {
        state.mGood = false;
        std::clearerr(state.mFile);
    }
    state.mUsed = 0;
}

// Adds the message to the file; mMutex is held. A message goes whole into
// the buffer, which holds whole messages only, after the buffer is flushed
// if it lacks the room; one longer than the buffer is written in one write
// of its own after the buffer, from memory taken for it. Only when that
// memory cannot be had is such a message written in buffer-sized pieces,
// which another process's message may then come between.
void addLocked(FileState& state, const wchar_t* text, bool lineFeed) {
    const wchar_t* const end = text + std::wcslen(text);
    const auto wide = static_cast<std::size_t>(end - text);
    const std::size_t extra = lineFeed ? 1 : 0;
    std::size_t room = kBufferSize - state.mUsed;
    // At most four bytes a wide character; counted exactly only when that
    // might not fit.
    std::size_t size = wide <= (kBufferSize - 1) / 4 ? 4 * wide + extra : kBufferSize + 1;
    if (size > room) {
        size = utf8Length(text, end) + extra;
        if (size > room) {
            flushLocked(state);
            room = kBufferSize;
        }
    }
    if (size <= room) {
        char* out = convertUtf8(text, end, state.mBuffer.get() + state.mUsed);
        if (lineFeed) {
            *out++ = '\n';
        }
        state.mUsed = static_cast<std::size_t>(out - state.mBuffer.get());
        return;
    }
    const std::unique_ptr<char[]> whole(new (std::nothrow) char[size]);
    if (whole) {
        char* out = convertUtf8(text, end, whole.get());
        if (lineFeed) {
            *out++ = '\n';
        }
        if (!writeWhole(state.mFile, whole.get(), static_cast<std::size_t>(out - whole.get()))) {
            state.mGood = false;
            std::clearerr(state.mFile);
        }
        return;
    }
    // Pieces that end neither inside a surrogate pair nor past the buffer.
    constexpr std::size_t kPiece = (kBufferSize - 8) / 4;
    const wchar_t* p = text;
    while (p != end) {
        const wchar_t* stop = static_cast<std::size_t>(end - p) > kPiece ? p + kPiece : end;
        const auto last = static_cast<std::uint32_t>(stop[-1]);
        if (stop != end && last >= 0xD800 && last <= 0xDBFF) {
            ++stop;
        }
        char* out = convertUtf8(p, stop, state.mBuffer.get() + state.mUsed);
        state.mUsed = static_cast<std::size_t>(out - state.mBuffer.get());
        flushLocked(state);
        p = stop;
    }
    if (lineFeed) {
        state.mBuffer[state.mUsed++] = '\n';
    }
}

// The log files attached to a file, for the fork handlers: before a fork each
// is locked and flushed, so that the child inherits no buffered text (which
// both processes would write) and no lock held by a thread that the child does
// not have; after it, parent and child release them. Built on first use and
// never destroyed, so that a log file closed at exit still finds it.
struct AttachedFiles {
    std::mutex mMutex;  // taken before any log file's own
    FileState* mFirst = nullptr;
    bool mHandlersRegistered = false;
};

AttachedFiles& attachedFiles() {
    static AttachedFiles* const files = new AttachedFiles;
    return *files;
}

#if defined(LM_LOG_FORK_HANDLERS)
void lockForFork() {
    AttachedFiles& files = attachedFiles();
    files.mMutex.lock();
    for (FileState* state = files.mFirst; state != nullptr; state = state->mNext) {
        state->mMutex.lock();
        flushLocked(*state);
    }
}

void unlockAfterFork() {
    AttachedFiles& files = attachedFiles();
    for (FileState* state = files.mFirst; state != nullptr; state = state->mNext) {
        state->mMutex.unlock();
    }
    files.mMutex.unlock();
}

// Registers the fork handlers once per process; answers 0 or the error.
int registerForkHandlers() {
    AttachedFiles& files = attachedFiles();
    const std::lock_guard<std::mutex> lock(files.mMutex);
    if (!files.mHandlersRegistered) {
        const int error = ::pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork);
        if (error != 0) {
            return error;
        }
        files.mHandlersRegistered = true;
    }
    return 0;
}
#else
int registerForkHandlers() {
    return 0;
}
#endif

void attach(FileState& state, std::FILE* file) {
    AttachedFiles& files = attachedFiles();
    const std::lock_guard<std::mutex> lock(files.mMutex);
    state.mFile = file;
    state.mNext = files.mFirst;
    if (files.mFirst != nullptr) {
        files.mFirst->mPrevious = &state;
    }
    files.mFirst = &state;
}

void detach(FileState& state) {
    AttachedFiles& files = attachedFiles();
    const std::lock_guard<std::mutex> lock(files.mMutex);
    (state.mPrevious != nullptr ? state.mPrevious->mNext : files.mFirst) = state.mNext;
    if (state.mNext != nullptr) {
        state.mNext->mPrevious = state.mPrevious;
    }
}

}  // namespace

struct LmLog::Impl : FileState {};

namespace {

// Makes state, attached to no file until now, write to stream. Throws
// std::bad_alloc before it attaches; stream stays the caller's then.
void adoptStream(FileState& state, std::FILE* stream) {
    state.mBuffer.reset(new char[kBufferSize]);
    // Before any output, as setvbuf requires. Every write goes around stdio
    // anyway; unbuffered, it keeps nothing of its own.
    static_cast<void>(std::setvbuf(stream, nullptr, _IONBF, 0));
    attach(state, stream);
}

}  // namespace

LmLog::LmLog() : mImpl(new Impl) {}

LmLog::~LmLog() {
    if (mImpl->mFile != nullptr) {
        {
            const std::lock_guard<std::mutex> lock(mImpl->mMutex);
            flushLocked(*mImpl);
        }
        detach(*mImpl);
        std::fclose(mImpl->mFile);
    }
    delete mImpl;
}

LmLog* LmLog::getLogFile() {
    return gCurrent;
}

bool LmLog::open(const std::string& path) {
    if (const int error = registerForkHandlers()) {
        errno = error;
        return false;
    }
    std::FILE* file = Platform::openFile(path, "ab");
    if (file == nullptr) {
        return false;
    }
    std::unique_ptr<LmLog> log;
    try {
        log.reset(new LmLog());
        adoptStream(*log->mImpl, file);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    gCurrent = log.get();
    ownedLog() = std::move(log);
    return true;
}

void LmLog::close() {
    auto& owned = ownedLog();
    if (gCurrent == owned.get()) {
        gCurrent = nullptr;
    }
    owned.reset();
}

LmLog* LmLog::setLogFile(LmLog* log) {
    LmLog* previous = gCurrent;
    gCurrent = log;
    return previous;
}

void LmLog::addMessage(const Common::LmString& message, bool verbatim) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    if (mImpl->mFile == nullptr) {
        return;
    }
    addLocked(*mImpl, message.w_str(), !verbatim);
}

bool LmLog::flush() {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    flushLocked(*mImpl);
    return mImpl->mGood;
}

bool LmLog::good() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mGood;
}

}  // namespace Vantrel::Lumenfold::Utility::Log
