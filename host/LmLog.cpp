#include "host/LmLog.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "host/LmString.h"

namespace Vantrel::Lumenfold::Utility::Log {

namespace {

// Appends the UTF-8 form of the wide text to out.
void appendUtf8(const wchar_t* text, std::string& out) {
    const auto put = [&out](std::uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        auto c = static_cast<std::uint32_t>(*p);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            const auto next = static_cast<std::uint32_t>(p[1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++p;
            } else {
                c = 0xFFFD;
            }
        } else if ((c >= 0xDC00 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        put(c);
    }
}

// The log file that open() created, and the current one.
std::unique_ptr<LmLog>& ownedLog() {
    static std::unique_ptr<LmLog> log;
    return log;
}

LmLog* gCurrent = nullptr;

}  // namespace

struct LmLog::Impl {
    std::mutex mMutex;
    std::FILE* mFile = nullptr;
    bool mGood = true;
    std::string mBuffer;  // reused for each message's UTF-8 form
};

LmLog::LmLog() : mImpl(new Impl) {}

LmLog::LmLog(void* file) : LmLog() {
    mImpl->mFile = static_cast<std::FILE*>(file);
}

LmLog::~LmLog() {
    if (mImpl->mFile != nullptr) {
        std::fclose(mImpl->mFile);
    }
    delete mImpl;
}

LmLog* LmLog::getLogFile() {
    return gCurrent;
}

bool LmLog::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        return false;
    }
    std::unique_ptr<LmLog> log;
    try {
        log.reset(new LmLog(file));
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
    std::string& bytes = mImpl->mBuffer;
    bytes.clear();
    appendUtf8(message.w_str(), bytes);
    if (!verbatim) {
        bytes.push_back('\n');
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), mImpl->mFile) != bytes.size()) {
        mImpl->mGood = false;
        std::clearerr(mImpl->mFile);
    }
}

bool LmLog::flush() {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    if (mImpl->mFile != nullptr && std::fflush(mImpl->mFile) != 0) {
        mImpl->mGood = false;
        std::clearerr(mImpl->mFile);
    }
    return mImpl->mGood;
}

bool LmLog::good() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mGood;
}

}  // namespace Vantrel::Lumenfold::Utility::Log
