// lumenfold-sample-host: a small command-line host of Lumenfold Analytics.
//
// It reads actions as JSON Lines (or generates them), records each one
// through the library's exported interface, with the library's JSON echo
// going to the host log file and every event reaching a logger that writes it
// as one JSON line to its own output file. Run it with --help.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <getopt.h>

#include "HostPlatform.h"
#ifdef LUMENFOLD_SAMPLE_HOST_PIPELINE
#include "HostPipeline.h"
#endif
#include "JsonLinesLogger.h"
#include "LineRecorder.h"
#include "SessionFacet.h"
#ifdef LUMENFOLD_SAMPLE_HOST_STORE
#include "StoreLogger.h"
#ifdef LUMENFOLD_SAMPLE_HOST_UPLOAD
#include <chrono>

#include "upload/LmStoreUploader.h"
#endif
#endif
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmLog.h"
#include "host/LmString.h"
#include "progress/LmConsole.h"
#include "progress/LmProgressDisplay.h"
#include "shown/LmShownText.h"

#ifndef LUMENFOLD_VERSION
#define LUMENFOLD_VERSION "unknown"
#endif

namespace {

using namespace Vantrel::Lumenfold;
using Analytics::LmAnalyticsLog;
using Progress::LmProgressCounts;
using Progress::LmProgressDisplay;
using SampleHost::FailureKind;
using SampleHost::LineOutcome;
using ShownText::shownMessage;

const char* const kProgram = "lumenfold-sample-host";

// Exit statuses; a signal that ends the run gives 128 + its number.
constexpr int kExitOk = 0;
constexpr int kExitRejected = 1;  // some input lines were refused, or stored events dropped
constexpr int kExitFailure = 2;   // usage, a file that cannot be used, a failure while recording
constexpr int kExitSignalBase = 128;

// The longest line accepted; a longer one is refused without being kept.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// The signal (SIGINT, SIGTERM or SIGHUP) that asked the run to end, or 0.
volatile std::sig_atomic_t gSignal = 0;

extern "C" void onSignal(int signal) {
    gSignal = signal;
}

// Prints "lumenfold-sample-host: error: MESSAGE" on standard error, input text
// escaped. The same message twice in a row is printed once: a failing file
// tends to fail every later attempt with the same message. Allocates
// nothing, so that it serves when memory has run out.
void reportError(std::string_view message) noexcept {
    static char last[1024];
    static std::size_t lastSize = sizeof last + 1;  // none yet
    if (message.size() == lastSize && std::memcmp(message.data(), last, lastSize) == 0) {
        return;
    }
    std::fprintf(stderr, "%s: error: ", kProgram);
    ShownText::writeShownMessage(stderr, message);
    std::fputc('\n', stderr);
    lastSize = message.size();
    if (lastSize <= sizeof last) {
        std::memcpy(last, message.data(), lastSize);
    } else {
        lastSize = sizeof last + 1;
    }
}

// "lumenfold-sample-host: error: WHAT PATH[: DETAIL]", the path escaped,
// without allocating.
void reportFileError(const char* what, const std::string& path, const char* detail) noexcept {
    char message[2048];
    const int n = std::snprintf(message, sizeof message, "%s %s%s%s", what, path.c_str(),
                                detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof message) {
        reportError(std::string_view(message, static_cast<std::size_t>(n)));
        return;
    }
    std::fprintf(stderr, "%s: error: %s ", kProgram, what);
    ShownText::writeShownMessage(stderr, path);
    if (detail != nullptr) {
        std::fprintf(stderr, ": %s", detail);
    }
    std::fputc('\n', stderr);
}

// What is printed when memory runs out: nothing that allocates.
void reportOutOfMemory() noexcept {
    std::fputs("lumenfold-sample-host: error: out of memory\n", stderr);
}

// A failure that stopped the run, other than memory running out: its
// message, or, when even that cannot be had, the exception's own text.
void reportFailure(const std::exception& failure) noexcept {
    try {
        reportError(SampleHost::failureMessage(failure));
    } catch (...) {
        reportError(failure.what());
    }
}

// "FILE:LINE[:COLUMN]: error: MESSAGE" for one input line.
void reportLine(const std::string& input, std::uint64_t line, std::size_t column,
                const std::string& message) {
    std::string where = input + ":" + std::to_string(line);
    if (column != 0) {
        where += ":" + std::to_string(column);
    }
    std::fprintf(stderr, "%s: error: %s\n", shownMessage(where).c_str(),
                 shownMessage(message).c_str());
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
                 "      --store-max-bytes=N\n"
                 "                       with --store, its size bound: the oldest rows are\n"
                 "                       dropped to keep the pending ones within N bytes\n"
                 "                       (default 67108864, 64 MiB; 0: no bound)\n"
                 "      --upload=URL     with --store, upload the stored events beside the\n"
                 "                       recording (lumenfold-store upload, on a thread of\n"
                 "                       its own), and drain what is left before exiting\n"
                 "                       (at most 30 s)\n"
                 "      --sink=SINK      with --upload: otlp (an OTLP/HTTP receiver's whole\n"
                 "                       URL, the default) or clickhouse (its HTTP interface,\n"
                 "                       table lumenfold_events)\n"
                 "      --echo           echo every event into the log file (the default)\n"
                 "      --no-echo        do not echo\n"
                 "      --flush-each     flush the logger (write and fsync) after every event\n"
                 "      --synthetic=N    record N generated actions instead of reading INPUT\n"
                 "      --background     hand the events to the logger on a thread of its\n"
                 "                       own (a bounded queue: a full one drops events)\n"
                 "      --consent=granted|denied|unknown\n"
                 "                       pass the events through a consent gate: granted\n"
                 "                       hands them on, denied deletes them, unknown holds\n"
                 "                       them (bounded) and, with no answer by the end,\n"
                 "                       deletes them; the echo into the log file is the\n"
                 "                       host's and is written whatever the consent\n"
                 "      --sample=TYPE=FRACTION\n"
                 "                       keep FRACTION (0 to 1) of the events whose type\n"
                 "                       is TYPE (AnalyticsEvent, KeyValueEvent); repeat\n"
                 "                       for more types; the others are all kept\n"
                 "      --sample-seed=N  the seed that picks the events kept (default 1):\n"
                 "                       the same seed keeps the same events\n"
                 "  -h, --help           show this help and exit\n"
                 "      --version        show the version and exit\n"
                 "\n"
                 "An option's value follows '=' or comes as the next argument; a long option\n"
                 "may be shortened to a unique prefix; '--' ends the options.\n"
                 "\n"
                 "Both files are appended to; the input, the log file and the output file\n"
                 "must be three different files. Each input line is one JSON object. An\n"
                 "action has the six text fields origin_server, context_identity, status,\n"
                 "context_call, source_service and api_category, and may add duration\n"
                 "(milliseconds, an integer from 0 to 9223372036854775807), consumer_src (a\n"
                 "text), api_scope (\"F\", \"B\" or \"E\"), api_level (\"primary\", \"internal\"\n"
                 "or \"status\") and session (an integer: attaches the \"session\" facet with\n"
                 "that sequence). A line with a key that contains \"unencrypted\" is a\n"
                 "key-value event instead: every member becomes a pair (texts, numbers, true\n"
                 "or false), and the library replaces that key by the digest of its text\n"
                 "under \"UUID\". Blank lines are skipped.\n"
                 "\n"
                 "Refused, each line on its own (reported as FILE:LINE[:COLUMN]: error: ...):\n"
                 "  - anything but one flat JSON object a line (no nested objects or arrays,\n"
                 "    no duplicate keys, no U+0000, valid UTF-8, at most 1 MiB);\n"
                 "  - an integer outside -9223372036854775808 to 9223372036854775807 (it\n"
                 "    would be rounded); a number too large for a double (one too small is 0);\n"
                 "  - more than one key that contains \"unencrypted\": the library anonymises\n"
                 "    only the first, so the others would be recorded in clear;\n"
                 "  - keys the library's echo cannot record (\"a\" together with \"a.b\", the\n"
                 "    empty key, a key with too many dot-separated names), with its message.\n"
                 "Input text in messages is shown with control characters escaped (\\u001b).\n"
                 "\n"
                 "The summary on standard output counts the events recorded, the lines\n"
                 "rejected and, with --store, the rows the store dropped during the run for\n"
                 "its size bound (the oldest first). A line for each of --consent, --sample\n"
                 "and --background follows it: the events the gate handed on, deleted or\n"
                 "held; the events sampled out, per type (with --store, also added to the\n"
                 "store's sampled-out count); the events the background logger queued,\n"
                 "dropped for a full queue, lost at the end, and the errors of the logger\n"
                 "on its thread. While it runs, standard error shows progress when it is a\n"
                 "terminal: the events of N with --synthetic, the bytes read of the input's\n"
                 "size when it is a file, the share and the time left.\n"
                 "\n"
                 "Exit status: 0 when every line was recorded and kept, 1 when some lines\n"
                 "were rejected (the others are recorded), the store dropped rows for its\n"
                 "size bound or the background logger dropped or lost events, or the\n"
                 "receiver refused uploaded events (they are kept as refused rows), 2 on a\n"
                 "usage error, a file that cannot be opened or written (a closed pipe\n"
                 "included), no memory left, an error of the logger on the background\n"
                 "thread, another failure while recording (what was recorded is written\n"
                 "out first) or events --upload could not deliver (they stay in the store),\n"
                 "128 + the signal's number when SIGINT (130), SIGHUP (129) or SIGTERM\n"
                 "(143) ended the run after the current line.\n",
                 kProgram);
}

struct Options {
    std::string input = "-";
    std::string logFile = "lumenfold-host.log";
    std::string output = "lumenfold-events.jsonl";
    std::string store;  // the event store instead of the output file
    std::optional<std::uint64_t> storeMaxBytes;
    bool echo = true;
    bool flushEach = false;
    std::optional<std::uint64_t> synthetic;
    std::string upload;  // the receiver's URL
    std::string sink;
#ifdef LUMENFOLD_SAMPLE_HOST_PIPELINE
    SampleHost::PipelineOptions pipeline;
#endif
    bool pipelineAsked = false;  // for the message of a build without the pipeline
};

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(kExitFailure);
}

enum LongOption {
    kOptionVersion = 256,
    kOptionStore,
    kOptionEcho,
    kOptionNoEcho,
    kOptionFlushEach,
    kOptionSynthetic,
    kOptionStoreMaxBytes,
    kOptionUpload,
    kOptionSink,
    kOptionBackground,
    kOptionConsent,
    kOptionSample,
    kOptionSampleSeed
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
    {"log-file", required_argument, nullptr, 'l'},
    {"output", required_argument, nullptr, 'o'},
    {"store", required_argument, nullptr, kOptionStore},
    {"echo", no_argument, nullptr, kOptionEcho},
    {"no-echo", no_argument, nullptr, kOptionNoEcho},
    {"flush-each", no_argument, nullptr, kOptionFlushEach},
    {"upload", required_argument, nullptr, kOptionUpload},
    {"sink", required_argument, nullptr, kOptionSink},
    {"synthetic", required_argument, nullptr, kOptionSynthetic},
    {"store-max-bytes", required_argument, nullptr, kOptionStoreMaxBytes},
    {"background", no_argument, nullptr, kOptionBackground},
    {"consent", required_argument, nullptr, kOptionConsent},
    {"sample", required_argument, nullptr, kOptionSample},
    {"sample-seed", required_argument, nullptr, kOptionSampleSeed},
    {nullptr, 0, nullptr, 0},
};

// What getopt_long refused in the argument given: an unknown option, a
// prefix of more than one, a missing or an unexpected value.
[[noreturn]] void optionError(int result, const std::string& given) {
    if (result == ':') {
        usageError("option '" + given + "' needs a value");
    }
    if (optopt >= kOptionVersion) {
        usageError("option '" + given + "' takes no value");
    }
    if (optopt != 0) {
        usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
    }
    const std::string name = given.substr(2, given.find('=') - 2);
    std::string matches;
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (!name.empty() && std::string(o->name).compare(0, name.size(), name) == 0) {
            matches += std::string(matches.empty() ? "" : ", ") + "--" + o->name;
        }
    }
    if (matches.find(',') != std::string::npos) {
        usageError("option '" + given + "' is ambiguous (" + matches + ")");
    }
    usageError("unknown option '" + given + "'");
}

// The value of an option that takes a count.
std::uint64_t count(const char* option, const std::string& value) {
    std::uint64_t n = 0;
    const char* end = value.data() + value.size();
    const auto parsed = std::from_chars(value.data(), end, n);
    if (value.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        usageError(std::string(option) + " needs a count, not '" + value + "'");
    }
    return n;
}

// The options of the pipeline (--background, --consent, --sample,
// --sample-seed); false for another option.
bool pipelineOption(int c, const std::string& value, Options& options) {
    if (c != kOptionBackground && c != kOptionConsent && c != kOptionSample &&
        c != kOptionSampleSeed) {
        return false;
    }
    options.pipelineAsked = true;
#ifdef LUMENFOLD_SAMPLE_HOST_PIPELINE
    SampleHost::PipelineOptions& pipeline = options.pipeline;
    if (c == kOptionBackground) {
        pipeline.background = true;
    } else if (c == kOptionConsent) {
        if (value == "granted") {
            pipeline.consent = SampleHost::ConsentChoice::Granted;
        } else if (value == "denied") {
            pipeline.consent = SampleHost::ConsentChoice::Denied;
        } else if (value == "unknown") {
            pipeline.consent = SampleHost::ConsentChoice::Unknown;
        } else {
            usageError("--consent is granted, denied or unknown, not '" + shownMessage(value) +
                       "'");
        }
    } else if (c == kOptionSample) {
        // TYPE=FRACTION: the fraction follows the last '='.
        const std::size_t at = value.rfind('=');
        double fraction = -1;
        if (at != std::string::npos && at != 0) {
            const char* end = value.data() + value.size();
            const auto parsed = std::from_chars(value.data() + at + 1, end, fraction);
            if (parsed.ec != std::errc() || parsed.ptr != end) {
                fraction = -1;
            }
        }
        if (!(fraction >= 0.0 && fraction <= 1.0)) {
            usageError("--sample needs TYPE=FRACTION with a fraction from 0 to 1, not '" +
                       shownMessage(value) + "'");
        }
        pipeline.samples.emplace_back(value.substr(0, at), fraction);
    } else {
        pipeline.sampleSeed = count("--sample-seed", value);
    }
#else
    static_cast<void>(value);
#endif
    return true;
}

// Parses the command line; exits on --help, --version and errors.
Options parseOptions(int argc, char** argv) {
    Options options;
    bool haveOutput = false;
    // getopt_long's own messages are replaced by the program's.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":hl:o:", kLongOptions, nullptr);
        if (c == -1) {
            break;
        }
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case 'h':
                printUsage(stdout);
                std::exit(kExitOk);
            case kOptionVersion:
                std::printf("%s %s\n", kProgram, LUMENFOLD_VERSION);
                std::exit(kExitOk);
            case kOptionEcho:
                options.echo = true;
                break;
            case kOptionNoEcho:
                options.echo = false;
                break;
            case kOptionFlushEach:
                options.flushEach = true;
                break;
            case 'l':
                options.logFile = value;
                break;
            case 'o':
                options.output = value;
                haveOutput = true;
                break;
            case kOptionStore:
                options.store = value;
                if (options.store.empty()) {
                    usageError("a file name must not be empty");
                }
                break;
            case kOptionSynthetic:
                options.synthetic = count("--synthetic", value);
                break;
            case kOptionStoreMaxBytes:
                options.storeMaxBytes = count("--store-max-bytes", value);
                break;
            case kOptionUpload:
                options.upload = value;
                if (options.upload.empty()) {
                    usageError("--upload needs the receiver's URL");
                }
                break;
            case kOptionSink:
                if (value != "otlp" && value != "clickhouse") {
                    usageError("--sink is otlp or clickhouse, not '" + value + "'");
                }
                options.sink = value;
                break;
            default:
                if (!pipelineOption(c, value, options)) {
                    optionError(c, argv[optind - 1]);
                }
        }
        if (options.logFile.empty() || options.output.empty()) {
            usageError("a file name must not be empty");
        }
    }
    const bool haveInput = optind < argc;
    if (haveInput) {
        options.input = argv[optind];
    }
    if (argc - optind > 1) {
        usageError("more than one input file");
    }
    if (options.synthetic && haveInput) {
        usageError("--synthetic reads no input file");
    }
    if (options.storeMaxBytes && options.store.empty()) {
        usageError("--store-max-bytes belongs to --store");
    }
    if (!options.store.empty() && haveOutput) {
        usageError("--store and --output cannot both be given");
    }
    if (!options.upload.empty() && options.store.empty()) {
        usageError("--upload uploads from the event store: give --store too");
    }
    if (!options.sink.empty() && options.upload.empty()) {
        usageError("--sink belongs to --upload");
    }
#ifndef LUMENFOLD_SAMPLE_HOST_UPLOAD
    if (!options.upload.empty()) {
        usageError("--upload: this sample host was built without the uploader");
    }
#endif
#ifndef LUMENFOLD_SAMPLE_HOST_STORE
    if (!options.store.empty()) {
        usageError("--store: this sample host was built without the event store");
    }
#endif
#ifndef LUMENFOLD_SAMPLE_HOST_PIPELINE
    if (options.pipelineAsked) {
        usageError(
            "--background, --consent and --sample: this sample host was built without "
            "the pipeline");
    }
#endif
    return options;
}

// Reads lines from a file descriptor, each at most kMaxLineBytes long.
class LineReader {
public:
    LineReader(int fd, std::string name) : mFd(fd), mName(std::move(name)) {}

    // The bytes read from the descriptor so far.
    std::uint64_t bytesRead() const { return mBytesRead; }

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
                return any && !gSignal && finish(line, tooLong);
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
            if (gSignal) {
                return false;
            }
            const long long n = SampleHost::Platform::readSome(mFd, mBuffer, sizeof mBuffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw std::system_error(errno, std::generic_category(), "cannot read " + mName);
            }
            mBegin = 0;
            mEnd = static_cast<std::size_t>(n);
            mBytesRead += mEnd;
            return n > 0;
        }
    }

    int mFd;
    std::string mName;
    char mBuffer[64 * 1024];
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
    std::uint64_t mBytesRead = 0;
};

// The synthetic action number i.
Analytics::LmAnalyticsBaseAction* syntheticAction(std::uint64_t i) {
    static const wchar_t* const kCalls[] = {L"openDocument", L"saveDocument", L"exportPdf",
                                            L"openSettings", L"search"};
    const std::wstring identity = L"user-" + std::to_wstring(i % 1000);
    std::unique_ptr<Analytics::LmAnalyticsBaseAction> action(LmAnalyticsLog::createAction(
        Common::LmString(L"app.example.org"), Common::LmString(identity.c_str()),
        Common::LmString(i % 17 == 0 ? L"error" : L"ok"), Common::LmString(kCalls[i % 5]),
        Common::LmString(L"desktop"), Common::LmString(L"ui")));
    action->setDuration(static_cast<std::int64_t>(i % 500));
    action->setApiScope(static_cast<Analytics::ApiScope>(i % 3));
    action->setApiLevel(static_cast<Analytics::ApiLevel>(i % 3));
    action->addFacet(new SampleHost::SessionFacet(static_cast<std::int64_t>(i)));
    return action.release();
}

// Where the events go: the event store (--store) or the output file.
const std::string& outputPath(const Options& options) {
    return options.store.empty() ? options.output : options.store;
}

// The logger the library is given: it writes every event to the event store
// or the output file, and sets report.closed when it is deleted. Throws
// (std::system_error, the store's error) naming the file when it cannot be
// opened.
std::unique_ptr<Logging::LmLoggerBase> createLogger(const Options& options,
                                                    SampleHost::LoggerReport& report) {
#ifdef LUMENFOLD_SAMPLE_HOST_STORE
    if (!options.store.empty()) {
        return SampleHost::openStoreLogger(options.store, options.storeMaxBytes, report);
    }
#endif
    return SampleHost::JsonLinesLogger::open(options.output, report);
}

// Ends the library's state and closes the host log file; reports what went
// wrong. Answers false when something recorded may not have reached its file.
// Allocates nothing of its own: it also ends a run that ran out of memory.
bool finish(const Options& options, const SampleHost::LoggerReport& report) noexcept {
    bool ok = true;
    try {
        LmAnalyticsLog::cleanup(/*flushLogger=*/true);
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        ok = false;
    } catch (const std::exception& e) {
        reportError(e.what());
        ok = false;
    } catch (...) {
        reportError("the final flush failed");
        ok = false;
    }
    // Without a flush, the logger's destructor still writes out its buffer.
    try {
        LmAnalyticsLog::cleanup(/*flushLogger=*/false);
    } catch (...) {
        reportError("the library's state could not be ended");
        ok = false;
    }
    if (report.closeWriteError != 0) {
        reportFileError("cannot write", options.output, std::strerror(report.closeWriteError));
        ok = false;
    }
    if (report.closeError != 0) {
        reportFileError("cannot close", options.output, std::strerror(report.closeError));
        ok = false;
    }
    Utility::Log::LmLog* log = Utility::Log::LmLog::getLogFile();
    if (log != nullptr && !log->flush()) {
        reportFileError("cannot write the log file", options.logFile, nullptr);
        ok = false;
    }
    Utility::Log::LmLog::close();
    return ok;
}

// Two roles for one file would mix texts or read back what is written. The
// input is compared through its descriptor, standard input included.
bool rolesDiffer(int inputFd, const Options& options) {
    // Only regular files are compared: a terminal or the null device may
    // serve in two roles.
    using SampleHost::Platform::describe;
    using SampleHost::Platform::describePath;
    const auto input = describe(inputFd);
    const auto log = describePath(options.logFile);
    const auto output = describePath(outputPath(options));
    return !output.sameFile(log) && !input.sameFile(output) && !input.sameFile(log);
}

// Whether two paths name one directory entry, whether it exists or not: the
// same last name in the same directory.
bool sameEntry(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& path, std::string& name) {
        const std::size_t slash = path.find_last_of(SampleHost::Platform::kPathSeparators);
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        return slash == std::string::npos ? std::string(".")
               : slash == 0               ? std::string("/")
                                          : path.substr(0, slash);
    };
    std::string nameA;
    std::string nameB;
    const std::string dirA = split(a, nameA);
    const std::string dirB = split(b, nameB);
    return nameA == nameB && SampleHost::Platform::describePath(dirA).sameObject(
                                 SampleHost::Platform::describePath(dirB));
}

// The files SQLite keeps beside the store (its write-ahead log, the shared
// memory index, the rollback journal) are its own: it deletes or rewrites
// them, so neither the input nor the log file may be one of them.
bool clashesWithStore(int inputFd, const Options& options) {
    if (options.store.empty()) {
        return false;
    }
    const auto input = SampleHost::Platform::describe(inputFd);
    const auto log = SampleHost::Platform::describePath(options.logFile);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string companion = options.store + suffix;
        const auto file = SampleHost::Platform::describePath(companion);
        if (sameEntry(options.logFile, companion) || file.sameFile(log) || file.sameFile(input) ||
            (!options.synthetic && options.input != "-" && sameEntry(options.input, companion))) {
            return true;
        }
    }
    return false;
}

void reportSameFiles() {
    std::fprintf(stderr, "%s: the input, the log file and the output file must differ\n", kProgram);
}

// Records the input, line by line; answers normally when the input ends or a
// signal asks the run to end. Throws what stops the run; lineNumber then
// names the line it stopped at.
void recordInput(int inputFd, const std::string& inputName, std::uint64_t& rejected,
                 std::uint64_t& lineNumber, const SampleHost::LoggerReport& report,
                 const Options& options, LmProgressDisplay& progress) {
    LineReader reader(inputFd, inputName);
    // A regular file shows progress by the bytes read of its size.
    const SampleHost::Platform::FileInfo info = progress.enabled()
                                                    ? SampleHost::Platform::describe(inputFd)
                                                    : SampleHost::Platform::FileInfo{};
    const bool sized = info.regular && info.size > 0;
    SampleHost::LineRecorder recorder;
    std::string line;
    bool tooLong = false;
    while (!gSignal && reader.next(line, tooLong)) {
        ++lineNumber;
        if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);  // a byte order mark
        }
        LineOutcome outcome;
        if (tooLong) {
            outcome.kind = LineOutcome::Kind::Rejected;
            outcome.message = "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
        } else {
            outcome = recorder.record(line);
        }
        if (outcome.kind == LineOutcome::Kind::Rejected) {
            ++rejected;
            progress.clear();
            reportLine(inputName, lineNumber, outcome.column, outcome.message);
        } else if (outcome.kind == LineOutcome::Kind::Recorded) {
            // The log file remembers a failed write; stop at the first one.
            const Utility::Log::LmLog* log = Utility::Log::LmLog::getLogFile();
            if (options.echo && log != nullptr && !log->good()) {
                throw std::runtime_error("cannot write the log file " + options.logFile);
            }
        }
        if (progress.due()) {
            LmProgressCounts counts;
            if (sized) {
                counts.unit = LmProgressCounts::Unit::Bytes;
                counts.done = reader.bytesRead();
                counts.total = info.size;
                counts.note = std::to_string(report.events) + " events, ";
            } else {
                counts.done = report.events;
            }
            counts.note += std::to_string(rejected) + " rejected";
            progress.show(counts);
        }
    }
}

int run(const Options& options) {
    // Every file is opened, and checked against the others, before anything
    // is recorded or written.
    int inputFd = -1;
    std::string inputName;
    if (!options.synthetic) {
        if (options.input == "-") {
            inputFd = SampleHost::Platform::kStandardInput;
            inputName = "<stdin>";
        } else {
            inputFd = SampleHost::Platform::openForReading(options.input);
            inputName = options.input;
            if (inputFd < 0) {
                std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram,
                             shownMessage(inputName).c_str(), std::strerror(errno));
                return kExitFailure;
            }
        }
    }
    const auto closeInput = [inputFd] {
        if (inputFd > SampleHost::Platform::kStandardInput) {
            SampleHost::Platform::closeFile(inputFd);
        }
    };
    if (!rolesDiffer(inputFd, options)) {
        reportSameFiles();
        closeInput();
        return kExitFailure;
    }
    if (clashesWithStore(inputFd, options)) {
        std::fprintf(stderr,
                     "%s: the input and the log file must not be the store's own -wal, -shm or "
                     "-journal file\n",
                     kProgram);
        closeInput();
        return kExitFailure;
    }
    SampleHost::LoggerReport report;
#ifdef LUMENFOLD_SAMPLE_HOST_PIPELINE
    SampleHost::PipelineReport pipelineReport;
#endif
    std::unique_ptr<Logging::LmLoggerBase> logger;
    try {
        logger = createLogger(options, report);
#ifdef LUMENFOLD_SAMPLE_HOST_PIPELINE
        logger = SampleHost::composePipeline(std::move(logger), options.pipeline, pipelineReport);
#endif
    } catch (const std::bad_alloc&) {
        closeInput();
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, shownMessage(e.what()).c_str());
        closeInput();
        return kExitFailure;
    }
    if (report.endedFragment) {
        std::fprintf(stderr,
                     "%s: %s ended in part of a line (an earlier run was cut short); a line "
                     "feed was added after it\n",
                     kProgram, shownMessage(options.output).c_str());
    }
    // The output may have been created just now, as the same file as the log.
    if (!rolesDiffer(inputFd, options)) {
        reportSameFiles();
        closeInput();
        return kExitFailure;
    }
    if (!Utility::Log::LmLog::open(options.logFile)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram,
                     shownMessage(options.logFile).c_str(), std::strerror(errno));
        closeInput();
        return kExitFailure;
    }

    // SIGHUP (a closed terminal) ends the run as SIGINT and SIGTERM do: after
    // the current line, with everything recorded written out.
    SampleHost::Platform::onStopRequests(onSignal);

    // The library owns the logger from here on. If it cannot allocate its
    // state, the logger stays with the host, unless the state took it over
    // and deleted it as its construction failed.
    try {
        LmAnalyticsLog::initialize(logger.get(), options.flushEach, options.echo);
    } catch (...) {
        if (report.closed) {
            static_cast<void>(logger.release());
        }
        closeInput();
        throw;
    }
    static_cast<void>(logger.release());

#ifdef LUMENFOLD_SAMPLE_HOST_UPLOAD
    // The uploader reads the store through its own connection while the
    // library records into it; started once the store exists.
    std::unique_ptr<Upload::LmStoreUploader> uploader;
    if (!options.upload.empty()) {
        Upload::LmStoreUploader::Settings settings;
        settings.endpoint = options.upload;
        settings.sink = options.sink == "clickhouse" ? Upload::LmStoreUploader::Sink::ClickHouse
                                                     : Upload::LmStoreUploader::Sink::Otlp;
        settings.version = LUMENFOLD_VERSION;
        try {
            uploader = std::make_unique<Upload::LmStoreUploader>(options.store, settings);
            uploader->start();
        } catch (const std::bad_alloc&) {
            LmAnalyticsLog::cleanup(true);
            closeInput();
            throw;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: --upload: %s\n", kProgram, shownMessage(e.what()).c_str());
            LmAnalyticsLog::cleanup(true);
            closeInput();
            return kExitFailure;
        }
    }
#endif

    LmProgressDisplay progress(kProgram);
    // Made before anything is recorded: reporting a failure allocates
    // nothing.
    const std::string shownInput = shownMessage(inputName);
    std::uint64_t rejected = 0;
    std::uint64_t lineNumber = 0;
    bool failed = false;
    try {
        if (options.synthetic) {
            for (std::uint64_t i = 0; i < *options.synthetic && !gSignal; ++i) {
                LmAnalyticsLog::addAction(syntheticAction(i));
                if (progress.due()) {
                    LmProgressCounts counts;
                    counts.done = i + 1;
                    counts.total = *options.synthetic;
                    progress.show(counts);
                }
            }
        } else {
            recordInput(inputFd, inputName, rejected, lineNumber, report, options, progress);
        }
    } catch (const std::exception& e) {
        progress.clear();
        failed = true;
        if (lineNumber != 0) {
            std::fprintf(stderr, "%s:%llu: error: recording stopped at this line\n",
                         shownInput.c_str(), static_cast<unsigned long long>(lineNumber));
        }
        if (SampleHost::classifyFailure(e) == FailureKind::OutOfMemory) {
            reportOutOfMemory();
        } else {
            reportFailure(e);
        }
    }
    closeInput();
    progress.clear();
    if (!finish(options, report)) {
        failed = true;
    }
    bool uploadRefused = false;
#ifdef LUMENFOLD_SAMPLE_HOST_UPLOAD
    // Everything is committed now: the uploader drains what is left.
    if (uploader) {
        const bool drained =
            uploader->stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        const Upload::LmUploadResult r = uploader->totals();
        std::string line = "uploaded " + std::to_string(r.eventsSent) + " events in " +
                           std::to_string(r.requests) + " requests, " + std::to_string(r.retries) +
                           " retries, " + std::to_string(r.refusedEvents) + " refused";
        if (!drained && !r.error.empty()) {
            line += ": " + r.error;
        }
        std::fprintf(stderr, "%s: %s\n", kProgram, shownMessage(line).c_str());
        if (!drained) {
            reportError("events are left in " + options.store + " for a later upload");
            failed = true;
        }
        uploadRefused = r.refusedEvents != 0;
    }
#endif

    // From here on nothing allocates: the summary also ends a run that ran
    // out of memory.
    const double seconds = progress.elapsedSeconds();
    const auto number = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    // Recorded: written to the output file as a whole line, or committed by
    // the store.
    if (report.written != report.events) {
        std::fprintf(stderr, "%s: error: %llu of %llu events did not reach ", kProgram,
                     number(report.events - report.written), number(report.events));
        ShownText::writeShownMessage(stderr, outputPath(options));
        std::fputc('\n', stderr);
    }
    if (report.damagedCount != 0) {
        std::fprintf(stderr, "%s: error: %s", kProgram,
                     report.damagedCount == 1 ? "the line of event " : "the lines of events ");
        for (std::size_t i = 0; i < report.damagedCount && i < report.damaged.size(); ++i) {
            std::fprintf(stderr, "%s%llu", i == 0 ? "" : ", ", number(report.damaged[i]));
        }
        if (report.damagedCount > report.damaged.size()) {
            std::fprintf(stderr, " and %llu more",
                         number(report.damagedCount - report.damaged.size()));
        }
        std::fputs(" (counted from 1 in this run) reached ", stderr);
        ShownText::writeShownMessage(stderr, options.output);
        std::fputs(" only in part\n", stderr);
    }
    // With the store: the events it took and lost again, as a failed commit
    // rolled back its transaction.
    if (report.lostCount != 0) {
        std::fprintf(stderr, "%s: error: the store lost %llu event%s (", kProgram,
                     number(report.lostCount), report.lostCount == 1 ? "" : "s");
        for (std::size_t i = 0; i < report.lostRanges; ++i) {
            const SampleHost::LoggerReport::Range& r = report.lost[i];
            std::fprintf(stderr, "%s%llu", i == 0 ? "" : ", ", number(r.first));
            if (r.last != r.first) {
                std::fprintf(stderr, " to %llu", number(r.last));
            }
        }
        std::fputs(
            ", counted from 1 in this run): their transaction was rolled back, or left "
            "uncommitted when the store closed\n",
            stderr);
    }
    // With the store, the rows it dropped for its size bound in this run (the
    // oldest first; from an earlier run too, when it left rows pending).
    std::printf("%s: %llu events recorded", kProgram, number(report.written));
    if (!options.store.empty()) {
        std::printf(", %llu dropped for the store's size bound", number(report.dropped));
    }
    std::printf(", %llu lines rejected, %.3f s, %.0f events/s\n", number(rejected), seconds,
                seconds > 0 ? static_cast<double>(report.written) / seconds : 0.0);
    bool pipelineLost = false;
#ifdef LUMENFOLD_SAMPLE_HOST_PIPELINE
    // The pipeline's lines are built as text: out of memory, they are left out.
    try {
        std::fputs(SampleHost::pipelineSummary(kProgram, options.pipeline, pipelineReport).c_str(),
                   stdout);
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        failed = true;
    }
    pipelineLost = pipelineReport.droppedFull != 0 || pipelineReport.lost != 0;
    if (pipelineReport.errors != 0) {
        failed = true;
    }
#endif
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: error: cannot write the summary to standard output: %s\n",
                     kProgram, std::strerror(errno));
        failed = true;
    }
    if (gSignal) {
        std::fprintf(stderr, "%s: interrupted by %s\n", kProgram,
                     SampleHost::Platform::stopName(gSignal));
        return kExitSignalBase + gSignal;
    }
    if (failed) {
        return kExitFailure;
    }
    return rejected != 0 || report.dropped != 0 || pipelineLost || uploadRefused ? kExitRejected
                                                                                 : kExitOk;
}

}  // namespace

#ifdef LUMENFOLD_PROGRAM_START_HOOK
// Test builds only: called first thing in main (the allocation-failure tests
// make allocations fail from a given point on).
void lumenfoldProgramStarts();
#endif

int main(int argc, char** argv) {
#ifdef LUMENFOLD_PROGRAM_START_HOOK
    lumenfoldProgramStarts();
#endif
    // A write to a closed pipe fails with EPIPE and is reported, rather than
    // ending the process without a word.
    Progress::prepareStandardStreams();
    try {
        Progress::Utf8Arguments arguments(argc, argv);
        return run(parseOptions(arguments.count(), arguments.pointers()));
    } catch (const std::bad_alloc&) {
        reportOutOfMemory();
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: error: ", kProgram);
        ShownText::writeShownMessage(stderr, e.what());
        std::fputc('\n', stderr);
        return kExitFailure;
    }
}
