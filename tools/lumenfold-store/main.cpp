// lumenfold-store: inspects and drains an event store that LmEventStore
// writes (the sample host's --store, or any host), while the host goes on
// logging. Run it with --help.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "StoreExport.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

#ifndef LUMENFOLD_VERSION
#define LUMENFOLD_VERSION "unknown"
#endif

namespace {

using namespace Vantrel::Lumenfold;
using Store::LmEventStoreReader;
using Store::LmStoredEvent;
using Store::LmStoreError;
using Clock = std::chrono::steady_clock;

const char* const kProgram = "lumenfold-store";

constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;  // check found problems
constexpr int kExitFailure = 2;   // usage, a store that cannot be used, a failed write

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s COMMAND STORE [OPTION]...\n"
                 "Inspects and drains an event store (an SQLite file written by LmEventStore),\n"
                 "also while its host goes on logging.\n"
                 "\n"
                 "Commands:\n"
                 "  stats STORE            the store id, pending rows and bytes, the oldest\n"
                 "                         and newest, the rows dropped for the size bound,\n"
                 "                         the refused rows and bytes, the last id\n"
                 "                         acknowledged, the schema version, the file sizes\n"
                 "  export STORE           the pending rows in id order on standard output\n"
                 "      --format=jsonl     one JSON object a line: id, logged_at, then the\n"
                 "                         event as the sample host's JSON Lines logger\n"
                 "                         writes it (the default)\n"
                 "      --format=otlp-json each batch as one line of an OTLP JSON\n"
                 "                         ExportLogsServiceRequest\n"
                 "      --after=ID         only rows with an id above ID (default 0)\n"
                 "      --limit=N          at most N rows (default: all)\n"
                 "      --batch=N          rows read at a time, and per OTLP line (default 1000)\n"
                 "      --refused          the refused rows instead, one JSON object a line:\n"
                 "                         id, logged_at, refused_at, reason, then the event\n"
                 "                         (not with --format=otlp-json)\n"
                 "  ack STORE ID           deletes every pending row up to id ID: the\n"
                 "                         uploader has taken them\n"
                 "  check STORE            SQLite's integrity check, the schema version, the\n"
                 "                         store's counters and every row\n"
                 "  refused STORE set-aside FIRST LAST REASON\n"
                 "                         moves the pending rows with ids FIRST to LAST to\n"
                 "                         the refused rows, with the reason\n"
                 "  refused STORE retry FIRST LAST\n"
                 "                         puts the refused rows with ids FIRST to LAST back\n"
                 "                         among the pending rows, with their ids\n"
                 "  refused STORE delete FIRST LAST\n"
                 "                         deletes the refused rows with ids FIRST to LAST\n"
                 "                         for good\n"
                 "Refused rows are kept until they are deleted: neither ack nor the store's\n"
                 "size bound removes them.\n"
                 "\n"
                 "  -h, --help             show this help and exit\n"
                 "      --version          show the version and exit\n"
                 "\n"
                 "export ends with a summary on standard error (events, first and last id)\n"
                 "and shows progress there when it is a terminal.\n"
                 "Exit status: 0 on success, 1 when check finds problems, 2 on a usage\n"
                 "error, a store that cannot be opened or read, or a failed write.\n",
                 kProgram);
}

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, message.c_str(), kProgram);
    std::exit(kExitFailure);
}

std::optional<std::int64_t> parseNumber(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

struct Options {
    std::string command;
    std::string store;
    std::vector<std::string> operands;
    std::string format = "jsonl";
    std::int64_t after = 0;
    std::int64_t limit = 0;
    std::int64_t batch = 1000;
    bool refused = false;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
            if (arg == name) {
                if (i + 1 >= argc) {
                    usageError("option " + name + " needs a value");
                }
                return std::string(argv[++i]);
            }
            if (arg.compare(0, name.size() + 1, name + "=") == 0) {
                return arg.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        const auto number = [&](const std::string& name, const std::string& text) {
            const auto value = parseNumber(text);
            if (!value) {
                usageError(name + " needs a whole number, 0 or more, not '" + text + "'");
            }
            return *value;
        };
        if (arg == "-h" || arg == "--help") {
            printUsage(stdout);
            std::exit(kExitOk);
        } else if (arg == "--version") {
            std::printf("%s %s\n", kProgram, LUMENFOLD_VERSION);
            std::exit(kExitOk);
        } else if (auto format = valueOf("--format")) {
            if (*format != "jsonl" && *format != "otlp-json") {
                usageError("--format is jsonl or otlp-json, not '" + *format + "'");
            }
            options.format = *format;
        } else if (auto after = valueOf("--after")) {
            options.after = number("--after", *after);
        } else if (auto limit = valueOf("--limit")) {
            options.limit = number("--limit", *limit);
        } else if (auto batch = valueOf("--batch")) {
            options.batch = number("--batch", *batch);
            if (options.batch == 0) {
                usageError("--batch needs at least 1");
            }
        } else if (arg == "--refused") {
            options.refused = true;
        } else if (arg == "--") {
            for (++i; i < argc; ++i) {
                positional.emplace_back(argv[i]);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            usageError("unknown option '" + arg + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        usageError("no command given (stats, export, ack, check or refused)");
    }
    options.command = positional[0];
    const bool known = options.command == "stats" || options.command == "export" ||
                       options.command == "ack" || options.command == "check" ||
                       options.command == "refused";
    if (!known) {
        usageError("unknown command '" + options.command + "'");
    }
    if (positional.size() < 2) {
        usageError(options.command + " needs a store");
    }
    options.store = positional[1];
    options.operands.assign(positional.begin() + 2, positional.end());
    if (options.command == "refused") {
        const std::string action = options.operands.empty() ? "" : options.operands[0];
        const std::size_t wanted = action == "set-aside" ? 4 : 3;
        if ((action != "set-aside" && action != "retry" && action != "delete") ||
            options.operands.size() != wanted) {
            usageError(
                "refused needs the store, then set-aside FIRST LAST REASON, retry FIRST LAST or "
                "delete FIRST LAST");
        }
    } else {
        const std::size_t operands = options.command == "ack" ? 1 : 0;
        if (options.operands.size() != operands) {
            usageError(options.command == "ack" ? "ack needs the store and one id"
                                                : "too many arguments for " + options.command);
        }
    }
    if (options.refused && options.format != "jsonl") {
        usageError("--refused exports JSON Lines only");
    }
    if (options.command != "export" &&
        (options.format != "jsonl" || options.after != 0 || options.limit != 0 ||
         options.batch != 1000 || options.refused)) {
        usageError("--format, --after, --limit, --batch and --refused belong to export");
    }
    return options;
}

std::string utc(std::int64_t micros) {
    std::string text;
    StoreTool::appendUtcTime(micros, text);
    return text;
}

// Writes the whole text to standard output; false on a write error.
bool writeOut(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int stats(LmEventStoreReader& reader) {
    const LmEventStoreReader::Stats s = reader.stats();
    const std::string storeId = reader.storeId();
    std::printf("store: %s\n", reader.path().c_str());
    std::printf("store id: %s\n", storeId.empty() ? "none" : storeId.c_str());
    std::printf("pending rows: %llu\n", static_cast<unsigned long long>(s.pendingRows));
    std::printf("pending bytes: %llu\n", static_cast<unsigned long long>(s.pendingBytes));
    if (s.oldestId != 0) {
        std::printf("oldest: id %lld, logged %s\n", static_cast<long long>(s.oldestId),
                    utc(s.oldestLoggedAtMicros).c_str());
        std::printf("newest: id %lld, logged %s\n", static_cast<long long>(s.newestId),
                    utc(s.newestLoggedAtMicros).c_str());
    } else {
        std::printf("oldest: none\nnewest: none\n");
    }
    std::printf("dropped rows: %llu\n", static_cast<unsigned long long>(s.droppedRows));
    std::printf("refused rows: %llu\n", static_cast<unsigned long long>(s.refusedRows));
    std::printf("refused bytes: %llu\n", static_cast<unsigned long long>(s.refusedBytes));
    std::printf("acknowledged through id: %lld\n", static_cast<long long>(s.acknowledgedThrough));
    std::printf("schema version: %d\n", s.schemaVersion);
    std::printf("file bytes: %llu (write-ahead log: %llu)\n",
                static_cast<unsigned long long>(s.fileBytes),
                static_cast<unsigned long long>(s.walBytes));
    return kExitOk;
}

// Progress on standard error, when it is a terminal, for exports that take
// longer than a second.
class Progress {
public:
    Progress() : mEnabled(::isatty(STDERR_FILENO) == 1), mStart(Clock::now()) {}

    void update(std::uint64_t events) {
        if (!mEnabled) {
            return;
        }
        const auto now = Clock::now();
        if (now - mStart < std::chrono::seconds(1) ||
            now - mLast < std::chrono::milliseconds(200)) {
            return;
        }
        mLast = now;
        const double seconds = std::chrono::duration<double>(now - mStart).count();
        std::fprintf(stderr, "\r%s: %llu events exported, %.0f events/s\x1b[K", kProgram,
                     static_cast<unsigned long long>(events),
                     static_cast<double>(events) / seconds);
        mShown = true;
    }

    void clear() {
        if (mShown) {
            std::fputs("\r\x1b[K", stderr);
            mShown = false;
        }
    }

private:
    bool mEnabled;
    bool mShown = false;
    Clock::time_point mStart;
    Clock::time_point mLast;
};

// export --refused: the refused rows as JSON Lines.
int exportRefused(LmEventStoreReader& reader, const Options& options) {
    std::vector<Store::LmRefusedEvent> batch;
    std::string out;
    std::int64_t last = options.after;
    std::int64_t first = 0;
    std::uint64_t exported = 0;
    for (;;) {
        std::size_t want = static_cast<std::size_t>(options.batch);
        if (options.limit != 0) {
            const auto left = static_cast<std::uint64_t>(options.limit) - exported;
            if (left == 0) {
                break;
            }
            want = left < want ? static_cast<std::size_t>(left) : want;
        }
        const std::size_t n = reader.readRefused(last, want, batch);
        if (n == 0) {
            break;
        }
        out.clear();
        for (std::size_t i = 0; i < n; ++i) {
            StoreTool::appendRefusedLine(batch[i], out);
        }
        if (!writeOut(out)) {
            std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram,
                         std::strerror(errno));
            return kExitFailure;
        }
        first = first == 0 ? batch.front().event.id : first;
        last = batch[n - 1].event.id;
        exported += n;
        if (n < want) {
            break;
        }
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram,
                     std::strerror(errno));
        return kExitFailure;
    }
    if (exported == 0) {
        std::fprintf(stderr, "%s: exported 0 refused events\n", kProgram);
    } else {
        std::fprintf(stderr, "%s: exported %llu refused events, ids %lld to %lld\n", kProgram,
                     static_cast<unsigned long long>(exported), static_cast<long long>(first),
                     static_cast<long long>(last));
    }
    return kExitOk;
}

// refused STORE set-aside|retry|delete FIRST LAST [REASON]
int refused(LmEventStoreReader& reader, const std::vector<std::string>& operands) {
    const std::string& action = operands[0];
    const auto first = parseNumber(operands[1]);
    const auto last = parseNumber(operands[2]);
    if (!first || !last) {
        usageError("refused " + action + " needs two ids, whole numbers");
    }
    std::uint64_t count = 0;
    const char* done = "";
    if (action == "set-aside") {
        count = reader.setAside(*first, *last, operands[3]);
        done = "set aside";
    } else if (action == "retry") {
        count = reader.restoreRefused(*first, *last);
        done = "put back for another try";
    } else {
        count = reader.deleteRefused(*first, *last);
        done = "deleted";
    }
    std::printf("%s: %s %llu events with ids %lld to %lld\n", kProgram, done,
                static_cast<unsigned long long>(count), static_cast<long long>(*first),
                static_cast<long long>(*last));
    return kExitOk;
}

int exportRows(LmEventStoreReader& reader, const Options& options) {
    if (options.refused) {
        return exportRefused(reader, options);
    }
    const bool otlp = options.format == "otlp-json";
    Progress progress;
    std::vector<LmStoredEvent> batch;
    std::string out;
    std::int64_t last = options.after;
    std::int64_t first = 0;
    std::uint64_t exported = 0;
    for (;;) {
        std::size_t want = static_cast<std::size_t>(options.batch);
        if (options.limit != 0) {
            const auto left = static_cast<std::uint64_t>(options.limit) - exported;
            if (left == 0) {
                break;
            }
            want = left < want ? static_cast<std::size_t>(left) : want;
        }
        const std::size_t n = reader.readPending(last, want, batch);
        if (n == 0) {
            break;
        }
        out.clear();
        if (otlp) {
            StoreTool::appendOtlpLine(batch, 0, n, LUMENFOLD_VERSION, out);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                StoreTool::appendJsonLine(batch[i], out);
            }
        }
        if (!writeOut(out)) {
            progress.clear();
            std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram,
                         std::strerror(errno));
            return kExitFailure;
        }
        if (first == 0) {
            first = batch.front().id;
        }
        last = batch[n - 1].id;
        exported += n;
        progress.update(exported);
        if (n < want) {
            break;
        }
    }
    progress.clear();
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram,
                     std::strerror(errno));
        return kExitFailure;
    }
    if (exported == 0) {
        std::fprintf(stderr, "%s: exported 0 events\n", kProgram);
    } else {
        std::fprintf(stderr, "%s: exported %llu events, ids %lld to %lld\n", kProgram,
                     static_cast<unsigned long long>(exported), static_cast<long long>(first),
                     static_cast<long long>(last));
    }
    return kExitOk;
}

int acknowledge(LmEventStoreReader& reader, const std::string& idText) {
    const auto id = parseNumber(idText);
    if (!id) {
        usageError("ack needs an id, a whole number, not '" + idText + "'");
    }
    const std::uint64_t deleted = reader.acknowledge(*id);
    std::printf("%s: acknowledged %llu events through id %lld\n", kProgram,
                static_cast<unsigned long long>(deleted), static_cast<long long>(*id));
    return kExitOk;
}

int check(LmEventStoreReader& reader) {
    std::vector<std::string> problems;
    try {
        problems = reader.check();
    } catch (const LmStoreError& e) {
        if (e.kind() != LmStoreError::Kind::Corrupt) {
            throw;
        }
        problems.push_back(e.message());
    }
    for (const std::string& problem : problems) {
        std::printf("%s: %s\n", reader.path().c_str(), problem.c_str());
    }
    if (!problems.empty()) {
        std::printf("%s: %zu problem%s found\n", reader.path().c_str(), problems.size(),
                    problems.size() == 1 ? "" : "s");
        return kExitProblems;
    }
    const LmEventStoreReader::Stats s = reader.stats();
    std::printf("%s: ok (schema version %d, %llu pending rows)\n", reader.path().c_str(),
                s.schemaVersion, static_cast<unsigned long long>(s.pendingRows));
    return kExitOk;
}

int run(const Options& options) {
    try {
        LmEventStoreReader reader(options.store);
        if (options.command == "stats") {
            return stats(reader);
        }
        if (options.command == "export") {
            return exportRows(reader, options);
        }
        if (options.command == "ack") {
            return acknowledge(reader, options.operands[0]);
        }
        if (options.command == "refused") {
            return refused(reader, options.operands);
        }
        return check(reader);
    } catch (const LmStoreError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        if (options.command == "check" && e.kind() == LmStoreError::Kind::Corrupt) {
            return kExitProblems;
        }
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", kProgram);
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return run(parseOptions(argc, argv));
}
