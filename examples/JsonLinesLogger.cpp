#include "JsonLinesLogger.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "jsonlines/LmJsonLinesRecord.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

// Blocks of about this size go to the file between flushes.
constexpr std::size_t kWriteBlock = std::size_t{64} * 1024;

}  // namespace

std::unique_ptr<JsonLinesLogger> JsonLinesLogger::open(const std::string& path,
                                                       LoggerReport& report) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    return std::unique_ptr<JsonLinesLogger>(new JsonLinesLogger(fd, path, report));
}

JsonLinesLogger::JsonLinesLogger(int fd, std::string path, LoggerReport& report)
    : mFd(fd), mPath(std::move(path)), mReport(report) {
    mBuffer.reserve(kWriteBlock * 2);
}

JsonLinesLogger::~JsonLinesLogger() {
    try {
        writeOut();
    } catch (const std::exception& e) {
        mReport.closeError = e.what();
    }
    if (::close(mFd) != 0 && mReport.closeError.empty()) {
        mReport.closeError =
            "cannot close " + mPath + ": " + std::generic_category().message(errno);
    }
}

void JsonLinesLogger::logEvent(Logging::LmLoggableEvent* event) {
    const std::unique_ptr<Logging::LmLoggableEvent> owned(event);
    JsonLines::LmJsonLinesRecord record;
    owned->write(record);
    JsonLines::appendJsonLine(owned->getTypeName(), record.fields(), mBuffer);
    ++mBufferedLines;
    ++mReport.events;
    if (mBuffer.size() >= kWriteBlock) {
        writeOut();
    }
}

void JsonLinesLogger::flush() {
    writeOut();
    // A pipe or a terminal cannot be synchronised; there is nothing to wait for.
    if (::fsync(mFd) != 0 && errno != EINVAL && errno != EROFS) {
        throw std::system_error(errno, std::generic_category(), "cannot sync " + mPath);
    }
    ++mReport.flushes;
}

void JsonLinesLogger::writeOut() {
    std::size_t done = 0;
    while (done < mBuffer.size()) {
        const ssize_t n = ::write(mFd, mBuffer.data() + done, mBuffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            const auto lines = static_cast<std::uint64_t>(std::count(
                mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(done), '\n'));
            mReport.written += lines;
            mBufferedLines -= lines;
            mBuffer.erase(0, done);
            throw std::system_error(error, std::generic_category(), "cannot write " + mPath);
        }
        done += static_cast<std::size_t>(n);
    }
    mBuffer.clear();
    mReport.written += mBufferedLines;
    mBufferedLines = 0;
}

}  // namespace Vantrel::Lumenfold::SampleHost
