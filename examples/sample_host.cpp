// lumenfold-sample-host: a small command-line host of Lumenfold Analytics.
//
// It reads actions as JSON Lines (or generates them), records each one
// through the library's exported interface, with the library's JSON echo
// going to the host log file and every event reaching a logger that writes it
// as one JSON line to its own output file. Run it with --help.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "JsonLine.h"
#include "JsonLinesLogger.h"
#ifdef LUMENFOLD_SAMPLE_HOST_STORE
#include "StoreLogger.h"
#endif
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmKeyValueEvent.h"
#include "host/LmLog.h"
#include "host/LmString.h"
#include "io/LmKeyValueSink.h"
#include "jsonlines/LmJsonLinesRecord.h"

#ifndef LUMENFOLD_VERSION
#define LUMENFOLD_VERSION "unknown"
#endif

namespace {

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;
using SampleHost::JsonMember;
using SampleHost::JsonValue;
using Clock = std::chrono::steady_clock;

const char* const kProgram = "lumenfold-sample-host";

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;  // some input lines were refused
constexpr int kExitFailure = 2;   // usage, a file that cannot be used, a failure while recording
constexpr int kExitInterrupted = 130;

// The longest line accepted; a longer one is refused without being kept.
constexpr std::size_t kMaxLineBytes = 1 << 20;

volatile std::sig_atomic_t gInterrupted = 0;

// Prints an error on standard error, once: a failing file tends to fail every
// later attempt with the same message.
void reportError(const std::string& message) {
    static std::string last;
    if (message != last) {
        std::fprintf(stderr, "%s: error: %s\n", kProgram, message.c_str());
        last = message;
    }
}

extern "C" void onSignal(int) {
    gInterrupted = 1;
}

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s [OPTION]... [INPUT]\n"
                 "Records the actions in INPUT, a JSON Lines file (standard input when INPUT\n"
                 "is \"-\" or absent), through Lumenfold Analytics.\n"
                 "\n"
                 "  -l, --log-file=PATH  the host's log file, which receives the library's\n"
                 "                       JSON echo (default: lumenfold-host.log)\n"
                 "  -o, --output=PATH    the logger's output file: one JSON line per event\n"
                 "                       (default: lumenfold-events.jsonl)\n"
                 "      --store=PATH     record into the event store at PATH (an SQLite\n"
                 "                       file; see lumenfold-store) instead of --output\n"
                 "      --echo           echo every event into the log file (the default)\n"
                 "      --no-echo        do not echo\n"
                 "      --flush-each     flush the logger (write and fsync) after every event\n"
                 "      --synthetic=N    record N generated actions instead of reading INPUT\n"
                 "  -h, --help           show this help and exit\n"
                 "      --version        show the version and exit\n"
                 "\n"
                 "Both files are appended to. Each input line is one JSON object. An action\n"
                 "has the six text fields origin_server, context_identity, status,\n"
                 "context_call, source_service and api_category, and may add duration\n"
                 "(milliseconds, an integer), consumer_src (a text), api_scope (\"F\", \"B\"\n"
                 "or \"E\"), api_level (\"primary\", \"internal\" or \"status\") and session\n"
                 "(an integer: attaches the \"session\" facet with that sequence). A line\n"
                 "with a key that contains \"unencrypted\" is a key-value event instead:\n"
                 "every member becomes a pair (texts, numbers, true or false), and the\n"
                 "library replaces the first such key by the digest of its text under\n"
                 "\"UUID\". Blank lines are skipped.\n"
                 "\n"
                 "Exit status: 0 when every line was recorded, 1 when some lines were\n"
                 "rejected (the others are recorded), 2 on a usage error, a file that\n"
                 "cannot be opened or written, or a failure while recording, 130 when\n"
                 "interrupted.\n",
                 kProgram);
}

struct Options {
    std::string input = "-";
    std::string logFile = "lumenfold-host.log";
    std::string output = "lumenfold-events.jsonl";
    std::string store;  // the event store instead of the output file
    bool echo = true;
    bool flushEach = false;
    std::optional<std::uint64_t> synthetic;
};

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(kExitFailure);
}

// Parses the command line; exits on --help, --version and errors.
Options parseOptions(int argc, char** argv) {
    Options options;
    bool haveInput = false;
    bool haveOutput = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The value of an option: "--name=value", or the next argument.
        const auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
            if (arg == name) {
                if (i + 1 >= argc) {
                    usageError("option " + name + " needs a value");
                }
                return std::string(argv[++i]);
            }
            if (name.size() > 2 && arg.compare(0, name.size() + 1, name + "=") == 0) {
                return arg.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        if (arg == "-h" || arg == "--help") {
            printUsage(stdout);
            std::exit(kExitOk);
        } else if (arg == "--version") {
            std::printf("%s %s\n", kProgram, LUMENFOLD_VERSION);
            std::exit(kExitOk);
        } else if (arg == "--echo") {
            options.echo = true;
        } else if (arg == "--no-echo") {
            options.echo = false;
        } else if (arg == "--flush-each") {
            options.flushEach = true;
        } else if (auto v = valueOf("--log-file")) {
            options.logFile = *v;
        } else if (auto v2 = valueOf("-l")) {
            options.logFile = *v2;
        } else if (auto v3 = valueOf("--output")) {
            options.output = *v3;
            haveOutput = true;
        } else if (auto v4 = valueOf("-o")) {
            options.output = *v4;
            haveOutput = true;
        } else if (auto v6 = valueOf("--store")) {
            options.store = *v6;
            if (options.store.empty()) {
                usageError("a file name must not be empty");
            }
        } else if (auto v5 = valueOf("--synthetic")) {
            const std::string& text = *v5;
            std::uint64_t n = 0;
            const char* end = text.data() + text.size();
            const auto parsed = std::from_chars(text.data(), end, n);
            if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
                usageError("--synthetic needs a count, not '" + text + "'");
            }
            options.synthetic = n;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usageError("unknown option '" + arg + "'");
        } else if (!haveInput) {
            options.input = arg;
            haveInput = true;
        } else {
            usageError("more than one input file");
        }
        if (options.logFile.empty() || options.output.empty()) {
            usageError("a file name must not be empty");
        }
    }
    if (options.synthetic && haveInput) {
        usageError("--synthetic reads no input file");
    }
    if (!options.store.empty() && haveOutput) {
        usageError("--store and --output cannot both be given");
    }
#ifndef LUMENFOLD_SAMPLE_HOST_STORE
    if (!options.store.empty()) {
        usageError("--store: this sample host was built without the event store");
    }
#endif
    return options;
}

// Reads lines from a file descriptor, each at most kMaxLineBytes long.
class LineReader {
public:
    LineReader(int fd, std::string name) : mFd(fd), mName(std::move(name)) {}

    // The next line without its line feed (and without a carriage return
    // before it). Answers false at the end of the input or when interrupted.
    // A longer line is consumed whole and reported with tooLong set; its text
    // is not kept. Throws std::system_error when reading fails.
    bool next(std::string& line, bool& tooLong) {
        line.clear();
        tooLong = false;
        bool any = false;
        for (;;) {
            if (mBegin == mEnd && !fill()) {
                // An interrupted read leaves the line unfinished: not a line.
                return any && !gInterrupted && finish(line, tooLong);
            }
            any = true;
            const char* start = mBuffer + mBegin;
            const void* found = std::memchr(start, '\n', mEnd - mBegin);
            const std::size_t take =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - start)
                      : mEnd - mBegin;
            if (!tooLong) {
                if (line.size() + take > kMaxLineBytes) {
                    tooLong = true;
                    line.clear();
                } else {
                    line.append(start, take);
                }
            }
            mBegin += take;
            if (found) {
                ++mBegin;
                return finish(line, tooLong);
            }
        }
    }

private:
    static bool finish(std::string& line, bool tooLong) {
        if (!tooLong && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return true;
    }

    bool fill() {
        for (;;) {
            if (gInterrupted) {
                return false;
            }
            const ssize_t n = ::read(mFd, mBuffer, sizeof mBuffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::system_error(errno, std::generic_category(), "cannot read " + mName);
            }
            mBegin = 0;
            mEnd = static_cast<std::size_t>(n);
            return n > 0;
        }
    }

    int mFd;
    std::string mName;
    char mBuffer[64 * 1024];
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
};

// The progress display on standard error, shown on a terminal once a run has
// taken more than a second.
class Progress {
public:
    Progress() : mEnabled(::isatty(STDERR_FILENO) == 1), mStart(Clock::now()) {}

    void update(std::uint64_t events, std::uint64_t rejected) {
        if (!mEnabled || (++mTick & 0xFF) != 0) {
            return;
        }
        const auto now = Clock::now();
        if (now - mStart < std::chrono::seconds(1) ||
            now - mLast < std::chrono::milliseconds(200)) {
            return;
        }
        mLast = now;
        const double seconds = std::chrono::duration<double>(now - mStart).count();
        std::fprintf(stderr, "\r%s: %llu events, %llu rejected, %.0f events/s\x1b[K", kProgram,
                     static_cast<unsigned long long>(events),
                     static_cast<unsigned long long>(rejected),
                     static_cast<double>(events) / seconds);
        mShown = true;
    }

    // Removes the display before other text goes to standard error.
    void clear() {
        if (mShown) {
            std::fputs("\r\x1b[K", stderr);
            mShown = false;
        }
    }

    double elapsedSeconds() const {
        return std::chrono::duration<double>(Clock::now() - mStart).count();
    }

private:
    bool mEnabled;
    bool mShown = false;
    std::uint64_t mTick = 0;
    Clock::time_point mStart;
    Clock::time_point mLast;
};

Common::LmString hostText(const std::wstring& text) {
    return Common::LmString(text.c_str());
}

// The facet that synthetic actions carry.
class SessionFacet final : public Analytics::LmAnalyticsFacet {
public:
    explicit SessionFacet(std::int64_t sequence) : mSequence(sequence) {}
    void write(IO::LmKeyValueSink& sink) const override {
        sink.writeInt64(L"sequence", mSequence);
        sink.writeString(L"client", L"sample-host");
    }
    std::wstring getName() const override { return L"session"; }
    std::wstring getVersion() const override { return L"1"; }

private:
    std::int64_t mSequence;
};

// Builds the event of one parsed line, or says why the line is refused.
class EventBuilder {
public:
    // A key-value event when a key contains "unencrypted"; otherwise an
    // action. Null with message set when the line is refused.
    static std::unique_ptr<Logging::LmLoggableEvent> build(const std::vector<JsonMember>& members,
                                                           bool& keyValue, std::string& message) {
        keyValue = false;
        for (const JsonMember& m : members) {
            if (m.key.find(L"unencrypted") != std::wstring::npos) {
                keyValue = true;
                return buildKeyValueEvent(members, message);
            }
        }
        return buildAction(members, message);
    }

private:
    static std::string quoted(const std::wstring& key) {
        std::string out = "\"";
        JsonLines::appendJsonText(key, out);
        return out + "\"";
    }

    static std::unique_ptr<Logging::LmLoggableEvent> buildKeyValueEvent(
        const std::vector<JsonMember>& members, std::string& message) {
        auto event = std::make_unique<Logging::LmKeyValueEvent>();
        for (const JsonMember& m : members) {
            switch (m.value.kind) {
                case JsonValue::Kind::String:
                    event->writeString(m.key, m.value.text);
                    break;
                case JsonValue::Kind::Integer:
                    event->writeInt64(m.key, m.value.integer);
                    break;
                case JsonValue::Kind::Number:
                    event->writeDouble(m.key, m.value.number);
                    break;
                case JsonValue::Kind::Boolean:
                    event->writeBool(m.key, m.value.boolean);
                    break;
                case JsonValue::Kind::Null:
                    message = "the value of " + quoted(m.key) +
                              " is null; a key-value event holds "
                              "texts, numbers, true or false";
                    return nullptr;
            }
        }
        return event;
    }

    static std::unique_ptr<Logging::LmLoggableEvent> buildAction(
        const std::vector<JsonMember>& members, std::string& message) {
        static const wchar_t* const kRequired[] = {L"origin_server",  L"context_identity",
                                                   L"status",         L"context_call",
                                                   L"source_service", L"api_category"};
        const JsonMember* required[6] = {};
        const JsonMember* duration = nullptr;
        const JsonMember* consumerSrc = nullptr;
        const JsonMember* scope = nullptr;
        const JsonMember* level = nullptr;
        const JsonMember* session = nullptr;
        for (const JsonMember& m : members) {
            bool known = false;
            for (std::size_t i = 0; i < 6; ++i) {
                if (m.key == kRequired[i]) {
                    required[i] = &m;
                    known = true;
                }
            }
            if (known) {
                if (m.value.kind != JsonValue::Kind::String) {
                    message = quoted(m.key) + " must be a text";
                    return nullptr;
                }
            } else if (m.key == L"duration") {
                duration = &m;
            } else if (m.key == L"consumer_src") {
                consumerSrc = &m;
            } else if (m.key == L"api_scope") {
                scope = &m;
            } else if (m.key == L"api_level") {
                level = &m;
            } else if (m.key == L"session") {
                session = &m;
            } else {
                message = "unknown field " + quoted(m.key) +
                          " (a key-value event needs a key that contains \"unencrypted\")";
                return nullptr;
            }
        }
        for (std::size_t i = 0; i < 6; ++i) {
            if (required[i] == nullptr) {
                message = "missing field " + quoted(kRequired[i]);
                return nullptr;
            }
        }
        if (duration != nullptr &&
            (duration->value.kind != JsonValue::Kind::Integer || duration->value.integer < 0)) {
            message = "\"duration\" must be a whole number of milliseconds, 0 or more";
            return nullptr;
        }
        if (consumerSrc != nullptr && consumerSrc->value.kind != JsonValue::Kind::String) {
            message = "\"consumer_src\" must be a text";
            return nullptr;
        }
        if (session != nullptr && session->value.kind != JsonValue::Kind::Integer) {
            message = "\"session\" must be a whole number";
            return nullptr;
        }
        Analytics::ApiScope apiScope = Analytics::ApiScopeF;
        if (scope != nullptr) {
            const std::wstring& t = scope->value.text;
            if (scope->value.kind != JsonValue::Kind::String ||
                (t != L"F" && t != L"B" && t != L"E")) {
                message = "\"api_scope\" must be \"F\", \"B\" or \"E\"";
                return nullptr;
            }
            apiScope = t == L"B"   ? Analytics::ApiScopeB
                       : t == L"E" ? Analytics::ApiScopeE
                                   : Analytics::ApiScopeF;
        }
        Analytics::ApiLevel apiLevel = Analytics::ApiLevelPrimary;
        if (level != nullptr) {
            const std::wstring& t = level->value.text;
            if (level->value.kind != JsonValue::Kind::String ||
                (t != L"primary" && t != L"internal" && t != L"status")) {
                message = "\"api_level\" must be \"primary\", \"internal\" or \"status\"";
                return nullptr;
            }
            apiLevel = t == L"internal" ? Analytics::ApiLevelInternal
                       : t == L"status" ? Analytics::ApiLevelStatus
                                        : Analytics::ApiLevelPrimary;
        }
        std::unique_ptr<Analytics::LmAnalyticsBaseAction> action(LmAnalyticsLog::createAction(
            hostText(required[0]->value.text), hostText(required[1]->value.text),
            hostText(required[2]->value.text), hostText(required[3]->value.text),
            hostText(required[4]->value.text), hostText(required[5]->value.text)));
        if (duration != nullptr) {
            action->setDuration(duration->value.integer);
        }
        if (consumerSrc != nullptr) {
            action->setConsumerSrc(consumerSrc->value.text);
        }
        action->setApiScope(apiScope);
        action->setApiLevel(apiLevel);
        if (session != nullptr) {
            action->addFacet(new SessionFacet(session->value.integer));
        }
        return action;
    }
};

// The synthetic action number i.
Analytics::LmAnalyticsBaseAction* syntheticAction(std::uint64_t i) {
    static const wchar_t* const kCalls[] = {L"openDocument", L"saveDocument", L"exportPdf",
                                            L"openSettings", L"search"};
    const std::wstring identity = L"user-" + std::to_wstring(i % 1000);
    std::unique_ptr<Analytics::LmAnalyticsBaseAction> action(LmAnalyticsLog::createAction(
        Common::LmString(L"app.example.org"), hostText(identity),
        Common::LmString(i % 17 == 0 ? L"error" : L"ok"), Common::LmString(kCalls[i % 5]),
        Common::LmString(L"desktop"), Common::LmString(L"ui")));
    action->setDuration(static_cast<std::int64_t>(i % 500));
    action->setApiScope(static_cast<Analytics::ApiScope>(i % 3));
    action->setApiLevel(static_cast<Analytics::ApiLevel>(i % 3));
    action->addFacet(new SessionFacet(static_cast<std::int64_t>(i)));
    return action.release();
}

// Ends the library's state and closes the host log file; reports what went
// wrong. Answers false when something recorded may not have reached its file.
bool finish(const std::string& logPath, const SampleHost::LoggerReport& report) {
    bool ok = true;
    try {
        LmAnalyticsLog::cleanup(/*flushLogger=*/true);
    } catch (const std::exception& e) {
        reportError(e.what());
        ok = false;
        LmAnalyticsLog::cleanup(/*flushLogger=*/false);
    }
    if (!report.closeError.empty()) {
        reportError(report.closeError);
        ok = false;
    }
    Utility::Log::LmLog* log = Utility::Log::LmLog::getLogFile();
    if (log != nullptr && !log->flush()) {
        reportError("cannot write the log file " + logPath);
        ok = false;
    }
    Utility::Log::LmLog::close();
    return ok;
}

// The identity of a regular file, if path names one.
std::optional<std::pair<dev_t, ino_t>> regularFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return std::make_pair(info.st_dev, info.st_ino);
}

int run(const Options& options) {
    // Every file is opened before anything is recorded.
    int inputFd = -1;
    std::string inputName;
    if (!options.synthetic) {
        if (options.input == "-") {
            inputFd = STDIN_FILENO;
            inputName = "<stdin>";
        } else {
            inputFd = ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
            inputName = options.input;
            if (inputFd < 0) {
                std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, inputName.c_str(),
                             std::strerror(errno));
                return kExitFailure;
            }
        }
    }
    SampleHost::LoggerReport report;
    std::unique_ptr<Logging::LmLoggerBase> logger;
    const std::string& outputPath = options.store.empty() ? options.output : options.store;
    try {
#ifdef LUMENFOLD_SAMPLE_HOST_STORE
        if (!options.store.empty()) {
            logger = SampleHost::openStoreLogger(options.store, report);
        }
#endif
        if (!logger) {
            logger = SampleHost::JsonLinesLogger::open(options.output, report);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kExitFailure;
    }
    // Two roles for one file would mix texts (or read back what is written).
    {
        const auto output = regularFile(outputPath);
        const auto log = regularFile(options.logFile);
        const auto input =
            options.synthetic || options.input == "-" ? std::nullopt : regularFile(options.input);
        if ((output && output == log) || (input && (input == output || input == log))) {
            std::fprintf(stderr, "%s: the input, the log file and the output file must differ\n",
                         kProgram);
            return kExitFailure;
        }
    }
    if (!Utility::Log::LmLog::open(options.logFile)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, options.logFile.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The library owns the logger from here on.
    LmAnalyticsLog::initialize(logger.release(), options.flushEach, options.echo);

    Progress progress;
    std::uint64_t rejected = 0;
    std::uint64_t lineNumber = 0;
    bool failed = false;
    try {
        if (options.synthetic) {
            for (std::uint64_t i = 0; i < *options.synthetic && !gInterrupted; ++i) {
                LmAnalyticsLog::addAction(syntheticAction(i));
                progress.update(report.events, rejected);
            }
        } else {
            LineReader reader(inputFd, inputName);
            std::string line;
            bool tooLong = false;
            std::vector<JsonMember> members;
            while (!gInterrupted && reader.next(line, tooLong)) {
                ++lineNumber;
                if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
                    line.erase(0, 3);  // a byte order mark
                }
                std::string message;
                std::size_t column = 0;
                if (tooLong) {
                    message = "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
                } else if (line.find_first_not_of(" \t") == std::string::npos) {
                    continue;
                } else {
                    SampleHost::JsonLineError error;
                    if (!SampleHost::parseJsonObjectLine(line, members, error)) {
                        message = error.message;
                        column = error.column;
                    }
                }
                bool keyValue = false;
                std::unique_ptr<Logging::LmLoggableEvent> event;
                if (message.empty()) {
                    event = EventBuilder::build(members, keyValue, message);
                }
                if (!event) {
                    ++rejected;
                    progress.clear();
                    if (column != 0) {
                        std::fprintf(stderr, "%s:%llu:%zu: error: %s\n", inputName.c_str(),
                                     static_cast<unsigned long long>(lineNumber), column,
                                     message.c_str());
                    } else {
                        std::fprintf(stderr, "%s:%llu: error: %s\n", inputName.c_str(),
                                     static_cast<unsigned long long>(lineNumber), message.c_str());
                    }
                    continue;
                }
                if (keyValue) {
                    // addUnencryptedAction takes the event over once it is called.
                    LmAnalyticsLog::addUnencryptedAction(
                        static_cast<Logging::LmKeyValueEvent*>(event.release()));
                } else {
                    LmAnalyticsLog::addAction(event.release());
                }
                progress.update(report.events, rejected);
            }
        }
    } catch (const std::exception& e) {
        progress.clear();
        if (lineNumber != 0) {
            std::fprintf(stderr, "%s:%llu: error: recording stopped at this line\n",
                         inputName.c_str(), static_cast<unsigned long long>(lineNumber));
        }
        reportError(e.what());
        failed = true;
    }
    if (inputFd > STDIN_FILENO) {
        ::close(inputFd);
    }
    progress.clear();
    if (!finish(options.logFile, report)) {
        failed = true;
    }

    const double seconds = progress.elapsedSeconds();
    // Recorded: handed to the logger and written to its file.
    if (report.written != report.events) {
        reportError(std::to_string(report.events - report.written) + " of " +
                    std::to_string(report.events) + " events did not reach " + outputPath);
    }
    std::printf("%s: %llu events recorded, %llu lines rejected, %.3f s, %.0f events/s\n", kProgram,
                static_cast<unsigned long long>(report.written),
                static_cast<unsigned long long>(rejected), seconds,
                seconds > 0 ? static_cast<double>(report.written) / seconds : 0.0);
    if (gInterrupted) {
        std::fprintf(stderr, "%s: interrupted\n", kProgram);
        return kExitInterrupted;
    }
    if (failed) {
        return kExitFailure;
    }
    return rejected != 0 ? kExitRejected : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    return run(parseOptions(argc, argv));
}
