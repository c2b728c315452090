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

#include "Utf8.h"
#include "io/LmKeyValueFormatter.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::SampleHost {

namespace {

// Blocks of about this size go to the file between flushes.
constexpr std::size_t kWriteBlock = std::size_t{64} * 1024;

// Collects an event's writes as JSON member values, in first-write order.
class FieldSink final : public IO::LmKeyValueFormatter {
public:
    void writeWordPair(const std::wstring&, std::uintptr_t, std::uintptr_t) override {}
    void writeInt(const std::wstring& key, std::int32_t value) override {
        slot(key) = std::to_string(value);
    }
    void writeDouble(const std::wstring& key, double value) override {
        if (!std::isfinite(value)) {
            slot(key) = "null";
            return;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        slot(key) = text;
    }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        std::string& json = slot(key);
        json.clear();
        json.push_back('"');
        appendJsonText(value, json);
        json.push_back('"');
    }
    void writeBool(const std::wstring& key, bool value) override {
        slot(key) = value ? "true" : "false";
    }
    void writeInt64(const std::wstring& key, std::int64_t value) override {
        slot(key) = std::to_string(value);
    }
    void extraOperation() override {}
    void beginRecord(const std::wstring&) override {}
    void endRecord(const std::wstring&) override {}

    // Appends the fields to out as one JSON object.
    void appendTo(std::string& out) const {
        out += "{";
        for (std::size_t i = 0; i < mFields.size(); ++i) {
            if (i != 0) {
                out.push_back(',');
            }
            out.push_back('"');
            appendJsonText(mFields[i].first, out);
            out += "\":";
            out += mFields[i].second;
        }
        out += "}";
    }

private:
    std::string& slot(const std::wstring& key) {
        for (auto& field : mFields) {
            if (field.first == key) {
                return field.second;
            }
        }
        mFields.emplace_back(key, std::string());
        return mFields.back().second;
    }

    std::vector<std::pair<std::wstring, std::string>> mFields;
};

}  // namespace

void appendJsonText(const std::wstring& text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint32_t>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        appendUtf8(c, out);
    }
}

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
    FieldSink fields;
    owned->write(fields);
    mBuffer += "{\"type\":\"";
    appendJsonText(owned->getTypeName(), mBuffer);
    mBuffer += "\",\"fields\":";
    fields.appendTo(mBuffer);
    mBuffer += "}\n";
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
