// lumenfold-store: inspects and drains an event store that LmEventStore
// writes (the sample host's --store, or any host), while the host goes on
// logging. Run it with --help.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "StoreExport.h"
#include "progress/LmProgressDisplay.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

#ifndef LUMENFOLD_VERSION
#define LUMENFOLD_VERSION "unknown"
#endif

namespace {

using namespace Vantrel::Lumenfold;
using Store::LmEventStoreReader;
using Store::LmRefusedEvent;
using Store::LmStoredEvent;
using Store::LmStoreError;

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
                 "      --json             the same as one JSON object on standard output:\n"
                 "                         store, store_id (null when none), pending_rows,\n"
                 "                         pending_bytes, oldest_id, oldest_logged_at,\n"
                 "                         newest_id, newest_logged_at (null when nothing is\n"
                 "                         pending), dropped_rows, refused_rows,\n"
                 "                         refused_bytes, acknowledged_through,\n"
                 "                         schema_version, file_bytes, wal_bytes\n"
                 "  export STORE           the pending rows in id order on standard output\n"
                 "      --format=jsonl     one JSON object a line, exactly as the sample host's\n"
                 "                         JSON Lines logger writes the event:\n"
                 "                         {\"type\":...,\"fields\":{...}} (the default)\n"
                 "      --with-ids         with jsonl: each line begins with the row's \"id\"\n"
                 "                         and \"logged_at\" (UTC, ISO 8601, microseconds):\n"
                 "                         {\"id\":7,\"logged_at\":\"...\",\"type\":...}\n"
                 "      --format=otlp-json each batch as one line of an OTLP JSON\n"
                 "                         ExportLogsServiceRequest\n"
                 "      --after=ID         only rows with an id above ID (default 0)\n"
                 "      --limit=N          at most N rows (default: all)\n"
                 "      --batch=N          rows read at a time, and per OTLP line (default 1000)\n"
                 "      --refused          the refused rows instead, one JSON object a line:\n"
                 "                         id, logged_at, refused_at, reason, then the event\n"
                 "                         (not with --format=otlp-json or --with-ids)\n"
                 "      --summary=text     the summary on standard error as a sentence (the\n"
                 "                         default)\n"
                 "      --summary=json     the summary as one JSON object, and nothing else, on\n"
                 "                         standard error: events, first_id, last_id (null\n"
                 "                         when no event was written), complete (true or\n"
                 "                         false), error (the message, null when complete)\n"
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
                 "An option's value follows '=' or comes as the next argument; a long option\n"
                 "may be shortened to a unique prefix; '--' ends the options.\n"
                 "\n"
                 "export ends with its summary on standard error: the events written whole,\n"
                 "the first and the last id. When it stops on an error (a damaged row or\n"
                 "page, a failed write), the summary still comes, after the error, and its\n"
                 "last id is that of the last line written whole: acknowledging it takes\n"
                 "exactly what was written. While it runs, standard error shows progress\n"
                 "when it is a terminal: the events written of those pending, the share and\n"
                 "the time left.\n"
                 "Exit status: 0 on success, 1 when check finds problems, 2 on a usage\n"
                 "error, a store that cannot be opened or read (an export that stopped on a\n"
                 "damaged row included), or a failed write.\n",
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
    bool withIds = false;
    bool refused = false;  // export the refused rows
    bool jsonSummary = false;
    bool json = false;  // stats
    // The first option given that belongs to one command only.
    std::string exportOption;
    std::string statsOption;
};

enum LongOption {
    kOptionVersion = 256,
    kOptionFormat,
    kOptionAfter,
    kOptionLimit,
    kOptionBatch,
    kOptionWithIds,
    kOptionSummary,
    kOptionRefused,
    kOptionJson
};

Options parseOptions(int argc, char** argv) {
    static const option kLongOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptionVersion},
        {"format", required_argument, nullptr, kOptionFormat},
        {"after", required_argument, nullptr, kOptionAfter},
        {"limit", required_argument, nullptr, kOptionLimit},
        {"batch", required_argument, nullptr, kOptionBatch},
        {"with-ids", no_argument, nullptr, kOptionWithIds},
        {"summary", required_argument, nullptr, kOptionSummary},
        {"refused", no_argument, nullptr, kOptionRefused},
        {"json", no_argument, nullptr, kOptionJson},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    const auto number = [](const char* name, const std::string& text) {
        const auto value = parseNumber(text);
        if (!value) {
            usageError(std::string(name) + " needs a whole number, 0 or more, not '" + text + "'");
        }
        return *value;
    };
    // getopt_long's own messages are replaced by the tool's.
    opterr = 0;
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, ":h", kLongOptions, &index);
        if (c == -1) {
            break;
        }
        const std::string given = argv[optind - 1];
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case 'h':
                printUsage(stdout);
                std::exit(kExitOk);
            case kOptionVersion:
                std::printf("%s %s\n", kProgram, LUMENFOLD_VERSION);
                std::exit(kExitOk);
            case kOptionFormat:
                if (value != "jsonl" && value != "otlp-json") {
                    usageError("--format is jsonl or otlp-json, not '" + value + "'");
                }
                options.format = value;
                break;
            case kOptionAfter:
                options.after = number("--after", value);
                break;
            case kOptionLimit:
                options.limit = number("--limit", value);
                break;
            case kOptionBatch:
                options.batch = number("--batch", value);
                if (options.batch == 0) {
                    usageError("--batch needs at least 1");
                }
                break;
            case kOptionWithIds:
                options.withIds = true;
                break;
            case kOptionSummary:
                if (value != "text" && value != "json") {
                    usageError("--summary is text or json, not '" + value + "'");
                }
                options.jsonSummary = value == "json";
                break;
            case kOptionRefused:
                options.refused = true;
                break;
            case kOptionJson:
                options.json = true;
                break;
            case ':':
                usageError("option '" + given + "' needs a value");
            default:
                if (optopt >= kOptionVersion) {
                    usageError("option '" + given + "' takes no value");
                }
                if (optopt != 0) {
                    usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                }
                usageError("unknown option '" + given + "'");
        }
        const std::string name = index >= 0 ? std::string("--") + kLongOptions[index].name : given;
        if (c >= kOptionFormat && c <= kOptionRefused && options.exportOption.empty()) {
            options.exportOption = name;
        } else if (c == kOptionJson && options.statsOption.empty()) {
            options.statsOption = name;
        }
    }
    const std::vector<std::string> positional(argv + optind, argv + argc);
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
    if (options.command != "export" && !options.exportOption.empty()) {
        usageError(options.exportOption + " belongs to export");
    }
    if (options.command != "stats" && !options.statsOption.empty()) {
        usageError(options.statsOption + " belongs to stats");
    }
    if (options.withIds && options.format != "jsonl") {
        usageError("--with-ids belongs to --format=jsonl");
    }
    if (options.refused && options.format != "jsonl") {
        usageError("--refused exports JSON Lines only");
    }
    if (options.refused && options.withIds) {
        usageError("--refused lines always begin with the id: no --with-ids");
    }
    return options;
}

std::string utc(std::int64_t micros) {
    std::string text;
    StoreTool::appendUtcTime(micros, text);
    return text;
}

// Writes size bytes to a descriptor; answers how many reached it, all of them
// unless a write failed (error then holds its errno).
std::size_t writeAll(int fd, const char* data, std::size_t size, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void appendNumberOrNull(std::string& out, const char* key, std::int64_t value, bool present) {
    out += ",\"";
    out += key;
    out += "\":";
    out += present ? std::to_string(value) : "null";
}

int stats(LmEventStoreReader& reader, bool json) {
    const LmEventStoreReader::Stats s = reader.stats();
    const std::string storeId = reader.storeId();
    if (json) {
        const bool any = s.oldestId != 0;
        std::string out = "{\"store\":";
        StoreTool::appendJsonString(reader.path(), out);
        out += ",\"store_id\":";
        if (storeId.empty()) {
            out += "null";
        } else {
            StoreTool::appendJsonString(storeId, out);
        }
        out += ",\"pending_rows\":" + std::to_string(s.pendingRows);
        out += ",\"pending_bytes\":" + std::to_string(s.pendingBytes);
        appendNumberOrNull(out, "oldest_id", s.oldestId, any);
        out += any ? ",\"oldest_logged_at\":\"" + utc(s.oldestLoggedAtMicros) + "\""
                   : ",\"oldest_logged_at\":null";
        appendNumberOrNull(out, "newest_id", s.newestId, any);
        out += any ? ",\"newest_logged_at\":\"" + utc(s.newestLoggedAtMicros) + "\""
                   : ",\"newest_logged_at\":null";
        out += ",\"dropped_rows\":" + std::to_string(s.droppedRows);
        out += ",\"refused_rows\":" + std::to_string(s.refusedRows);
        out += ",\"refused_bytes\":" + std::to_string(s.refusedBytes);
        out += ",\"acknowledged_through\":" + std::to_string(s.acknowledgedThrough);
        out += ",\"schema_version\":" + std::to_string(s.schemaVersion);
        out += ",\"file_bytes\":" + std::to_string(s.fileBytes);
        out += ",\"wal_bytes\":" + std::to_string(s.walBytes);
        out += "}\n";
        std::fputs(out.c_str(), stdout);
        return kExitOk;
    }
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

// What an export wrote: only events whose line reached standard output whole.
struct ExportSummary {
    std::uint64_t events = 0;
    std::int64_t firstId = 0;
    std::int64_t lastId = 0;
    std::string error;  // empty when the export ran to its end
};

// kind: "" for pending rows, "refused " for refused ones.
void writeSummary(const ExportSummary& summary, bool json, const char* kind) {
    if (json) {
        std::string out = "{\"events\":" + std::to_string(summary.events);
        appendNumberOrNull(out, "first_id", summary.firstId, summary.events != 0);
        appendNumberOrNull(out, "last_id", summary.lastId, summary.events != 0);
        out += summary.error.empty() ? ",\"complete\":true,\"error\":null"
                                     : ",\"complete\":false,\"error\":";
        if (!summary.error.empty()) {
            StoreTool::appendJsonString(summary.error, out);
        }
        out += "}\n";
        std::fputs(out.c_str(), stderr);
        return;
    }
    if (!summary.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, summary.error.c_str());
        if (summary.events == 0) {
            std::fprintf(stderr, "%s: export stopped before any %sevent was written\n", kProgram,
                         kind);
        } else {
            std::fprintf(stderr,
                         "%s: export stopped after %llu %sevents, ids %lld to %lld (the last id "
                         "written whole: %lld)\n",
                         kProgram, static_cast<unsigned long long>(summary.events), kind,
                         static_cast<long long>(summary.firstId),
                         static_cast<long long>(summary.lastId),
                         static_cast<long long>(summary.lastId));
        }
    } else if (summary.events == 0) {
        std::fprintf(stderr, "%s: exported 0 %sevents\n", kProgram, kind);
    } else {
        std::fprintf(stderr, "%s: exported %llu %sevents, ids %lld to %lld\n", kProgram,
                     static_cast<unsigned long long>(summary.events), kind,
                     static_cast<long long>(summary.firstId),
                     static_cast<long long>(summary.lastId));
    }
}

// How many rows an export from afterId will find, as the store's counters
// tell before it starts (ids only grow, so at most those from afterId to the
// newest); 0 when nothing is pending.
std::uint64_t pendingTotal(LmEventStoreReader& reader, const Options& options) {
    const LmEventStoreReader::Stats s = reader.stats();
    std::uint64_t total = 0;
    if (s.oldestId != 0 && s.newestId > options.after) {
        total = s.pendingRows;
        if (options.after >= s.oldestId) {
            const auto span = static_cast<std::uint64_t>(s.newestId - options.after);
            total = span < total ? span : total;
        }
    }
    const auto limit = static_cast<std::uint64_t>(options.limit);
    return limit != 0 && limit < total ? limit : total;
}

// One line of a batch's output: where it ends, and the last row it holds.
struct LineEnd {
    std::size_t end;
    std::size_t row;
};

// The two kinds of rows an export reads: pending and refused.
std::int64_t idOf(const LmStoredEvent& row) {
    return row.id;
}
std::int64_t idOf(const LmRefusedEvent& row) {
    return row.event.id;
}

std::size_t readRows(LmEventStoreReader& reader, std::int64_t after, std::size_t limit,
                     std::vector<LmStoredEvent>& out) {
    return reader.readPending(after, limit, out);
}
std::size_t readRows(LmEventStoreReader& reader, std::int64_t after, std::size_t limit,
                     std::vector<LmRefusedEvent>& out) {
    return reader.readRefused(after, limit, out);
}

void encodeRows(const std::vector<LmStoredEvent>& rows, std::size_t n, const Options& options,
                std::string& out, std::vector<LineEnd>& lines) {
    if (options.format == "otlp-json") {
        if (n != 0) {
            StoreTool::appendOtlpLine(rows, 0, n, LUMENFOLD_VERSION, out);
            lines.push_back({out.size(), n - 1});
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (options.withIds) {
            StoreTool::appendJsonLineWithId(rows[i], out);
        } else {
            StoreTool::appendJsonLine(rows[i], out);
        }
        lines.push_back({out.size(), i});
    }
}
void encodeRows(const std::vector<LmRefusedEvent>& rows, std::size_t n, const Options&,
                std::string& out, std::vector<LineEnd>& lines) {
    for (std::size_t i = 0; i < n; ++i) {
        StoreTool::appendRefusedLine(rows[i], out);
        lines.push_back({out.size(), i});
    }
}

// Writes the rows after options.after in batches, and counts in summary the
// rows whose line reached standard output whole. A failure ends the export
// with its message in summary.error, after the complete rows read before it
// are written; running out of memory is thrown.
template <typename Row>
void exportBatches(LmEventStoreReader& reader, const Options& options,
                   Progress::LmProgressDisplay& progress, Progress::LmProgressCounts& counts,
                   ExportSummary& summary) {
    std::vector<Row> batch;
    std::vector<LineEnd> lines;
    std::string out;
    std::int64_t last = options.after;
    for (;;) {
        std::size_t want = static_cast<std::size_t>(options.batch);
        if (options.limit != 0) {
            const auto left = static_cast<std::uint64_t>(options.limit) - summary.events;
            if (left == 0) {
                return;
            }
            want = left < want ? static_cast<std::size_t>(left) : want;
        }
        std::size_t n = 0;
        try {
            n = readRows(reader, last, want, batch);
        } catch (const LmStoreError& e) {
            summary.error = e.what();
            n = batch.size();
        }
        out.clear();
        lines.clear();
        encodeRows(batch, n, options, out, lines);
        int error = 0;
        const std::size_t written = writeAll(STDOUT_FILENO, out.data(), out.size(), error);
        std::size_t whole = 0;  // rows of this batch whose line reached the output
        for (const LineEnd& line : lines) {
            if (line.end > written) {
                break;
            }
            whole = line.row + 1;
        }
        if (whole != 0) {
            if (summary.events == 0) {
                summary.firstId = idOf(batch.front());
            }
            summary.events += whole;
            summary.lastId = idOf(batch[whole - 1]);
        }
        if (error != 0) {
            summary.error = std::string("cannot write standard output: ") + std::strerror(error);
        }
        if (!summary.error.empty() || n == 0) {
            return;
        }
        last = idOf(batch[n - 1]);
        if (progress.due()) {
            counts.done = summary.events;
            progress.show(counts);
        }
        if (n < want) {
            return;
        }
    }
}

// Exports the pending rows, or the refused ones; writes the summary in every
// case.
int exportRows(const Options& options) {
    ExportSummary summary;
    Progress::LmProgressDisplay progress(kProgram);
    try {
        LmEventStoreReader reader(options.store);
        Progress::LmProgressCounts counts;
        if (options.refused) {
            // The refused rows' ids are not counted by range: a total only
            // for an export of them all.
            if (progress.enabled() && options.after == 0 && options.limit == 0) {
                counts.total = reader.stats().refusedRows;
            }
            exportBatches<LmRefusedEvent>(reader, options, progress, counts, summary);
        } else {
            counts.total = progress.enabled() ? pendingTotal(reader, options) : 0;
            exportBatches<LmStoredEvent>(reader, options, progress, counts, summary);
        }
    } catch (const LmStoreError& e) {
        summary.error = e.what();
    } catch (const std::bad_alloc&) {
        summary.error = "out of memory";
    }
    progress.clear();
    writeSummary(summary, options.jsonSummary, options.refused ? "refused " : "");
    return summary.error.empty() ? kExitOk : kExitFailure;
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
    if (options.command == "export") {
        return exportRows(options);
    }
    try {
        LmEventStoreReader reader(options.store);
        if (options.command == "stats") {
            return stats(reader, options.json);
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
    // A closed pipe fails the write with EPIPE, and the export still writes
    // its summary, rather than the process ending without a word.
    std::signal(SIGPIPE, SIG_IGN);
    return run(parseOptions(argc, argv));
}
