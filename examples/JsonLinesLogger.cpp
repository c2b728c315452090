#include "JsonLinesLogger.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "HostPlatform.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

// Blocks of about this size go to the file between flushes.
constexpr std::size_t kWriteBlock = std::size_t{64} * 1024;

// The last byte of the regular file written, read through a descriptor of
// its own (the logger's may only write); -1 when empty or unreadable.
int lastByte(const std::string& path, const Platform::FileInfo& written) {
    if (written.size == 0) {
        return -1;
    }
    const int fd = Platform::openToPeek(path);
    if (fd < 0) {
        return -1;
    }
    unsigned char byte = 0;
    const bool same = Platform::describe(fd).sameFile(written);
    const bool ok = same && Platform::readAt(fd, &byte, 1, written.size - 1) == 1;
    Platform::closeFile(fd);
    return ok ? byte : -1;
}

}  // namespace

std::unique_ptr<JsonLinesLogger> JsonLinesLogger::open(const std::string& path,
                                                       LoggerReport& report) {
    const int fd = Platform::openForAppending(path);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    std::unique_ptr<JsonLinesLogger> logger;
    try {
        logger.reset(new JsonLinesLogger(fd, path, report));
    } catch (...) {
        Platform::closeFile(fd);
        throw;
    }
    const Platform::FileInfo info = Platform::describe(fd);
    if (info.regular) {
        logger->mRegular = true;
        logger->mFileSize = info.size;
        const int last = lastByte(path, info);
        if (last >= 0 && last != '\n') {
            logger->mFragment = true;
            report.endedFragment = true;
            logger->endFragment();
        }
    }
    return logger;
}

JsonLinesLogger::JsonLinesLogger(int fd, std::string path, LoggerReport& report)
    : mFd(fd), mPath(std::move(path)), mReport(report) {
    mBuffer.reserve(kWriteBlock * 2);
}

JsonLinesLogger::~JsonLinesLogger() {
    try {
        writeOut();
    } catch (const std::system_error& e) {
        mReport.closeWriteError = e.code().value();
    } catch (...) {
        mReport.closeWriteError = ENOMEM;
    }
    if (Platform::closeFile(mFd) != 0) {
        mReport.closeError = errno;
    }
    mReport.closed = true;
}

void JsonLinesLogger::logEvent(Logging::LmLoggableEvent* event) {
    const std::unique_ptr<Logging::LmLoggableEvent> owned(event);
    ++mReport.events;
    mRecord.clear();
    owned->write(mRecord);
    mLine.clear();
    JsonLines::appendJsonLine(owned->getTypeName(), mRecord.fields(), mLine);
    // The whole line joins the buffer, or nothing of it (a string's append
    // leaves it unchanged when it throws).
    if (mBuffer.empty()) {
        mBuffer.swap(mLine);
    } else {
        mBuffer += mLine;
    }
    ++mBufferedLines;
    if (mBuffer.size() >= kWriteBlock) {
        writeOut();
    }
}

void JsonLinesLogger::flush() {
    writeOut();
    // A pipe or a terminal cannot be synchronised; there is nothing to wait for.
    if (Platform::syncFile(mFd) != 0 && errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "cannot sync " + mPath);
    }
    ++mReport.flushes;
}

// Writes the line feed that ends a fragment left in the file.
void JsonLinesLogger::endFragment() {
    for (;;) {
        const long long n = Platform::writeSome(mFd, "\n", 1);
        if (n == 1) {
            mFragment = false;
            ++mFileSize;
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                "cannot write " + mPath);
    }
}

void JsonLinesLogger::writeOut() {
    if (mFragment && !mBuffer.empty()) {
        endFragment();
    }
    std::size_t done = 0;
    while (done < mBuffer.size()) {
        const long long n = Platform::writeSome(mFd, mBuffer.data() + done, mBuffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            keepWholeLines(done);
            throw std::system_error(error, std::generic_category(), "cannot write " + mPath);
        }
        done += static_cast<std::size_t>(n);
        mFileSize += static_cast<std::uint64_t>(n);
    }
    mBuffer.clear();
    mReport.written += mBufferedLines;
    mBufferedLines = 0;
}

// After a write failed with done bytes of the buffer in the file: the whole
// lines among them leave the buffer; part of a line after them is cut off the
// file again (its line stays buffered), or, where it cannot be, its event is
// reported damaged and the line dropped. Allocates nothing.
void JsonLinesLogger::keepWholeLines(std::size_t done) {
    const auto begin = mBuffer.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(done);
    const auto lastFeed =
        std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), '\n');
    std::size_t whole = static_cast<std::size_t>(lastFeed.base() - begin);
    const auto lines = static_cast<std::uint64_t>(std::count(begin, begin + whole, '\n'));
    mReport.written += lines;
    mBufferedLines -= lines;
    const std::size_t partial = done - whole;
    if (partial != 0 && !cutBack(partial)) {
        const std::uint64_t event = mReport.written + 1;
        if (mReport.damagedCount < mReport.damaged.size()) {
            mReport.damaged[mReport.damagedCount] = event;
        }
        ++mReport.damagedCount;
        mFragment = true;
        whole = mBuffer.find('\n', whole) + 1;
        --mBufferedLines;
    }
    mBuffer.erase(0, whole);
}

// Removes the last bytes written from the file, if it is a regular file that
// nobody else has written to since (its size is the one this logger made).
bool JsonLinesLogger::cutBack(std::size_t bytes) {
    const Platform::FileInfo info = Platform::describe(mFd);
    if (!mRegular || !info.regular || info.size != mFileSize) {
        return false;
    }
    const std::uint64_t good = mFileSize - bytes;
    if (Platform::truncateFile(mFd, good) != 0) {
        return false;
    }
    mFileSize = good;
    return true;
}

}  // namespace Vantrel::Lumenfold::SampleHost
