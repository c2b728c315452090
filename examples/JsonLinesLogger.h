// The sample host's logger: every event it receives becomes one line of JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/LmLoggerBase.h"

namespace Vantrel::Lumenfold::SampleHost {

// What the logger reports to the host. The library owns the logger and
// deletes it at cleanup, so the host keeps this outside it.
struct LoggerReport {
    std::uint64_t events = 0;   // events received
    std::uint64_t written = 0;  // their lines handed to the operating system
    std::uint64_t flushes = 0;  // flushes completed (written and synchronised)
    std::string closeError;     // set when the destructor could not write or close
};

// Writes each event it is handed as one line of compact JSON, UTF-8, to its
// output file, in the project's JSON Lines form (jsonlines/LmJsonLinesRecord.h):
//   {"type":"AnalyticsEvent","fields":{"start_time":"...","duration":125,...}}
//
// Lines are buffered and written out in blocks; flush writes out the buffer
// and calls fsync, so what was logged is on the disk when flush returns.
//
// Ownership: the logger deletes each event once it is written into the
// buffer. It never calls back into the library.
//
// Failure: logEvent and flush throw std::system_error naming the file when
// writing fails; the lines not yet written stay in the buffer. The
// destructor writes out what is left without fsync and reports a failure in
// the report, never by throwing.
//
// Thread safety: one thread at a time, like the library.
class JsonLinesLogger final : public Logging::LmLoggerBase {
public:
    // Opens path for appending, creating it (mode 0644) if needed. Throws
    // std::system_error naming the file when it cannot be opened. report must
    // outlive the logger.
    static std::unique_ptr<JsonLinesLogger> open(const std::string& path, LoggerReport& report);

    ~JsonLinesLogger() override;

    void logEvent(Logging::LmLoggableEvent* event) override;
    void flush() override;

private:
    JsonLinesLogger(int fd, std::string path, LoggerReport& report);
    void writeOut();

    int mFd;
    std::string mPath;
    LoggerReport& mReport;
    std::string mBuffer;
    std::uint64_t mBufferedLines = 0;
};

}  // namespace Vantrel::Lumenfold::SampleHost
