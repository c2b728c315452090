// lumenfold-store: inspects and drains an event store that LmEventStore
// writes (the sample host's --store, or any host), while the host goes on
// logging. Run it with --help.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>

#include "progress/LmConsole.h"
#include "progress/LmProgressDisplay.h"
#include "shown/LmShownText.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"
#include "storeexport/LmStoreExport.h"
#ifdef LUMENFOLD_TOOL_UPLOAD
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "upload/LmStoreUploader.h"
#endif

#ifndef LUMENFOLD_VERSION
// Stands in when the build defines no version. The text is printed by --version, passed to the
// OTLP encoder and handed to the uploader's settings.
#define LUMENFOLD_VERSION "unknown"
#endif

namespace {

using namespace Vantrel::Lumenfold;
using ShownText::shownMessage;
using Store::LmEventStoreReader;
using Store::LmRefusedEvent;
using Store::LmStoredEvent;
using Store::LmStoreError;

const char* const kProgram = "lumenfold-store";

constexpr int kExitOk = 0;
// Also the status of an upload that drained but had events refused, so that a script can tell this
// from a delivery that failed.
constexpr int kExitProblems = 1;  // check found problems
constexpr int kExitFailure = 2;   // usage, a store that cannot be used, a failed write

// Export hands this descriptor to writeAll instead of printing to stdout, so its lines do not pass
// through stdio's buffer and the number of bytes written can be compared with the line ends.
constexpr int kStandardOutput = 1;  // the descriptor of standard output

void printUsage(std::FILE* out) {
    // The whole text is one printf format whose only argument is kProgram, so a percent sign added
    // to it must be doubled. The defaults it quotes (batch 1000, timeout 300, table
    // lumenfold_events, sink otlp) repeat the initial values in Options by hand and have to change
    // with them.
    std::fprintf(out,
                 "Usage: %s COMMAND STORE [OPTION]...\n"
                 "Inspects and drains an event store (an SQLite file written by LmEventStore),\n"
                 "also while its host goes on logging.\n"
                 "\n"
                 "Commands:\n"
                 "  stats STORE            the store id, pending rows and bytes, the oldest\n"
                 "                         and newest, the rows dropped for the size bound\n"
                 "                         and for the age bound, the events a sampler left\n"
                 "                         out, the refused rows and bytes, the last id\n"
                 "                         acknowledged, the schema version, the file sizes\n"
                 "      --json             the same as one JSON object on standard output:\n"
                 "                         store, store_id (null when none), pending_rows,\n"
                 "                         pending_bytes, oldest_id, oldest_logged_at,\n"
                 "                         newest_id, newest_logged_at (null when nothing is\n"
                 "                         pending), dropped_rows, expired_rows,\n"
                 "                         sampled_out, refused_rows, refused_bytes,\n"
                 "                         acknowledged_through,\n"
                 "                         schema_version, file_bytes, wal_bytes\n"
                 "  export STORE           the pending rows in id order on standard output\n"
                 "      --format=jsonl     one JSON object a line, exactly as the sample host's\n"
                 "                         JSON Lines logger writes the event:\n"
                 "                         {\"type\":...,\"fields\":{...}} (the default)\n"
                 "      --with-ids         with jsonl: each line begins with the row's \"id\",\n"
                 "                         \"logged_at\" (UTC, ISO 8601, microseconds) and\n"
                 "                         the store's \"store_id\" (null when it has none):\n"
                 "                         {\"id\":7,\"logged_at\":\"...\",\"store_id\":\"...\",\n"
                 "                         \"type\":...}; (store_id, id) names the event\n"
                 "                         across stores\n"
                 "      --format=otlp-json each batch as one line of an OTLP JSON\n"
                 "                         ExportLogsServiceRequest; each record carries\n"
                 "                         the attributes lumenfold.store_id (text) and\n"
                 "                         lumenfold.event_id (int) first, as the upload\n"
                 "                         sends it (none when the store has no id yet)\n"
                 "      --after=ID         only rows with an id above ID (default 0)\n"
                 "      --limit=N          at most N rows, N at least 1 (default: all)\n"
                 "      --batch=N          rows read at a time, and per OTLP line (default 1000)\n"
                 "      --skip-bad         a row that does not decode is set aside (moved to\n"
                 "                         the refused rows, see refused) once every row\n"
                 "                         before it is written, and the export goes on\n"
                 "      --refused          the refused rows instead, one JSON object a line:\n"
                 "                         id, logged_at, refused_at, reason, then the event\n"
                 "                         (not with --format=otlp-json or --with-ids)\n"
                 "      --summary=text     the summary on standard error as a sentence (the\n"
                 "                         default)\n"
                 "      --summary=json     the summary as one JSON object, and nothing else, on\n"
                 "                         standard error: events, first_id, last_id (null\n"
                 "                         when no event was written), complete (true or\n"
                 "                         false), error (the message, null when complete),\n"
                 "                         bad_id (only when it stopped on a row that does\n"
                 "                         not decode: its id), set_aside (only with\n"
                 "                         --skip-bad: the ids set aside)\n"
                 "  ack STORE ID           deletes every pending row up to id ID: the\n"
                 "                         uploader has taken them\n"
                 "  check STORE            SQLite's integrity check, the schema version, the\n"
                 "                         store's counters and every row\n"
                 "  upload STORE --endpoint=URL\n"
                 "                         sends the pending rows to a receiver and\n"
                 "                         acknowledges each batch once it was accepted\n"
                 "      --sink=otlp        OTLP/HTTP with JSON: URL is the receiver's whole\n"
                 "                         address (http://host:4318/v1/logs; the default)\n"
                 "      --sink=clickhouse  ClickHouse's HTTP interface (http://host:8123/):\n"
                 "                         INSERT INTO the table FORMAT JSONEachRow\n"
                 "      --table=NAME       with clickhouse: [database.]name, letters, digits\n"
                 "                         and _ (default lumenfold_events)\n"
                 "      --header='Name: value'\n"
                 "                         sent with every request, may be repeated;\n"
                 "                         --header=@FILE reads one header a line from FILE,\n"
                 "                         so that a token stays out of the process list.\n"
                 "                         Values are never shown\n"
                 "      --no-gzip          send bodies uncompressed\n"
                 "      --batch=N          events per request (default 1000)\n"
                 "      --ca-file=FILE     trust this certificate authority too\n"
                 "                         (certificates are always verified)\n"
                 "      --timeout=SECONDS  give up after this long (default 300); with\n"
                 "                         --follow, how long to drain after a signal\n"
                 "      --follow           keep uploading what the host logs until SIGINT\n"
                 "                         or SIGTERM, then drain and exit\n"
                 "                         Retries 429, 502, 503, 504, timeouts and broken\n"
                 "                         connections; a batch the receiver refuses for\n"
                 "                         good is set aside as refused rows. Ends with a\n"
                 "                         summary on standard error: events, ids,\n"
                 "                         requests, retries, refused\n"
                 "  refused STORE set-aside FIRST LAST REASON\n"
                 "                         moves the pending rows with ids FIRST to LAST to\n"
                 "                         the refused rows, with the reason\n"
                 "  refused STORE retry FIRST LAST\n"
                 "                         puts the refused rows with ids FIRST to LAST back\n"
                 "                         among the pending rows, with their ids\n"
                 "  refused STORE delete FIRST LAST\n"
                 "                         deletes the refused rows with ids FIRST to LAST\n"
                 "                         for good\n"
                 "  purge STORE            deletes every pending and refused row and leaves\n"
                 "                         no byte of them in the file or its write-ahead\n"
                 "                         log (fails while another program reads the store)\n"
                 "Refused rows are kept until they are deleted: neither ack nor the store's\n"
                 "size bound removes them.\n"
                 "\n"
                 "  -h, --help             show this help and exit\n"
                 "      --version          show the version and exit\n"
                 "\n"
                 "An option's value follows '=' or comes as the next argument; a long option\n"
                 "may be shortened to a unique prefix; '--' ends the options. Each option is\n"
                 "given once at most, and only to the command it belongs to.\n"
                 "\n"
                 "export ends with its summary on standard error: the events written whole,\n"
                 "the first and the last id. When it stops on an error (a damaged row or\n"
                 "page, a failed write), the summary still comes, after the error, and its\n"
                 "last id is that of the last line written whole: acknowledging it takes\n"
                 "exactly what was written. Every row before a row that does not decode is\n"
                 "written; the summary names that row's id. While it runs, standard error\n"
                 "shows progress when it is a terminal: the events written of those pending,\n"
                 "the share and the time left.\n"
                 "Exit status: 0 on success, 1 when check finds problems or upload set\n"
                 "refused rows aside, 2 on a usage error, a store that cannot be opened or\n"
                 "read (an export that stopped on a damaged row included), a failed write,\n"
                 "or an upload that could not deliver everything before its timeout (nothing\n"
                 "is acknowledged that the receiver did not accept).\n",
                 kProgram);
}

// Ends the output on standard output: a write that failed on the way (a full
// disk, a closed pipe) turns status into a failure, with its message.
int finishOutput(int status) {
    // The flush reports what is still buffered; ferror also catches a write that failed earlier,
    // when the last flush has nothing left to do and succeeds. errno can be 0 in that case, and
    // EIO then supplies the message.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgram,
                     std::strerror(error != 0 ? error : EIO));
        // Replaces the status passed in, kExitProblems included: a result that did not reach its
        // reader counts as a failure.
        return kExitFailure;
    }
    return status;
}

[[noreturn]] void usageError(const std::string& message) {
    // Callers depend on this not returning: several dereference an optional right after the branch
    // that calls it. std::exit does not run the destructors of local objects, so a reader that is
    // open in a caller is not closed by its destructor.
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, shownMessage(message).c_str(),
                 kProgram);
    std::exit(kExitFailure);
}

// Takes a whole decimal number from 0 to the largest std::int64_t and nothing around it. "12"
// gives 12; "", "+5", " 5", "12x" and 9223372036854775808 give nothing, since from_chars skips no
// space, takes no plus sign and reports an overflow. "-5" parses, and is then turned away by the
// sign test.
std::optional<std::int64_t> parseNumber(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The command line after parsing, with the defaults as initial values. parseOptions fills it and
// checks the combinations, so the commands index operands without looking at their number again.
struct Options {
    std::string command;
    std::string store;
    std::vector<std::string> operands;
    std::string format = "jsonl";
    // An exclusive lower bound: the first row exported has an id above it.
    std::int64_t after = 0;
    // 0 means no limit. parseOptions refuses a given --limit=0, so the two cannot be confused.
    std::int64_t limit = 0;
    std::int64_t batch = 1000;
    bool withIds = false;
    bool refused = false;  // export the refused rows
    bool jsonSummary = false;
    bool skipBad = false;  // set aside the rows that do not decode, and go on
    bool json = false;     // stats
    // Kept apart from exportOption and uploadOption because --batch belongs to both commands.
    bool batchGiven = false;
    // upload
    std::string endpoint;
    std::string sink = "otlp";
    std::string table = "lumenfold_events";
    std::vector<std::string> headers;
    bool gzip = true;
    bool follow = false;
    std::int64_t timeoutSeconds = 300;
    std::string caFile;
    // The first upload option given, by its full name, or empty; it is there to be named in the
    // message when the command is not upload.
    std::string uploadOption;
    // The first option given that belongs to one command only.
    std::string exportOption;
    std::string statsOption;
};

// The values start at 256, above the characters getopt_long returns itself ('h', ':', '?'). The
// order carries meaning: parseOptions treats kOptionFormat to kOptionSkipBad as export's options,
// except kOptionBatch, and everything from kOptionEndpoint on as upload's. kOptionCaFile has to
// stay last, since it sizes the table of options seen. A new option must go into the range of its
// command.
enum LongOption {
    kOptionVersion = 256,
    kOptionFormat,
    kOptionAfter,
    kOptionLimit,
    kOptionBatch,
    kOptionWithIds,
    kOptionSummary,
    kOptionRefused,
    kOptionSkipBad,
    kOptionJson,
    kOptionEndpoint,
    kOptionSink,
    kOptionTable,
    kOptionHeader,
    kOptionNoGzip,
    kOptionFollow,
    kOptionTimeout,
    kOptionCaFile
};

// --header=@FILE: one header a line.
std::vector<std::string> headersFromFile(const std::string& path) {
    std::vector<std::string> headers;
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
        // Ends the program, so the stream is not null below.
        usageError("cannot read the headers file " + path + ": " + std::strerror(errno));
    }
    std::string line;
    // c is an int so that EOF stays distinct from a byte 0xFF.
    for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c == '\n') {
            // Drops the carriage return of a CRLF file, which would otherwise become part of the
            // header's value. Blank lines are skipped: "A: 1\r\n\nB: 2" gives the two headers "A:
            // 1" and "B: 2".
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                headers.push_back(line);
            }
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // The last line counts even when no newline follows it.
    if (!line.empty()) {
        headers.push_back(line);
    }
    std::fclose(in);
    return headers;
}

// Works in two passes. The loop checks each option by itself and remembers which command it
// belongs to; the command is known only after the loop, as options may stand before it, so whether
// options and command fit together is checked at the end. Each error leaves through usageError.
// --help and --version exit as soon as they are met, before later arguments are looked at.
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
        {"skip-bad", no_argument, nullptr, kOptionSkipBad},
        {"json", no_argument, nullptr, kOptionJson},
        {"endpoint", required_argument, nullptr, kOptionEndpoint},
        {"sink", required_argument, nullptr, kOptionSink},
        {"table", required_argument, nullptr, kOptionTable},
        {"header", required_argument, nullptr, kOptionHeader},
        {"no-gzip", no_argument, nullptr, kOptionNoGzip},
        {"follow", no_argument, nullptr, kOptionFollow},
        {"timeout", required_argument, nullptr, kOptionTimeout},
        {"ca-file", required_argument, nullptr, kOptionCaFile},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // Parses an option's value or ends the program with a message that names the option; the
    // dereference below is reached only with a value.
    const auto number = [](const char* name, const std::string& text) {
        const auto value = parseNumber(text);
        if (!value) {
            usageError(std::string(name) + " needs a whole number, 0 or more, not '" + text + "'");
        }
        return *value;
    };
    // getopt_long's own messages are replaced by the tool's.
    opterr = 0;
    // Indexed by the option's value itself, so the entries below 256 stay unused.
    bool seen[kOptionCaFile + 1] = {};
    for (;;) {
        int index = -1;
        // The colon that begins ":h" makes getopt_long return ':' for a missing value and '?' for
        // other errors, which the switch words differently. index stays -1 for the short -h, which
        // has no entry number to report.
        const int c = getopt_long(argc, argv, ":h", kLongOptions, &index);
        if (c == -1) {
            break;
        }
        // The last argument consumed. For an option whose value is missing, or for an unknown long
        // option, that is the option as it was typed, which is what the error messages quote. For
        // "--after 5" it is "5", so the messages about recognised options take the name from the
        // table instead.
        const std::string given = argv[optind - 1];
        const std::string value = optarg != nullptr ? optarg : "";
        // --header is the one option that may be given several times.
        if (c >= kOptionFormat && c <= kOptionCaFile && c != kOptionHeader) {
            // The options in this range have long forms only, so index is set here. The name comes
            // from the table, so a second option typed as --form is reported as --format.
            if (seen[c]) {
                usageError("option '--" + std::string(kLongOptions[index].name) +
                           "' given more than once");
            }
            seen[c] = true;
        }
        switch (c) {
            case 'h':
                printUsage(stdout);
                std::exit(finishOutput(kExitOk));
            case kOptionVersion:
                std::printf("%s %s\n", kProgram, LUMENFOLD_VERSION);
                std::exit(finishOutput(kExitOk));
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
                // 0 is how Options says "no limit", so accepting it would export every row instead
                // of none.
                if (options.limit == 0) {
                    usageError("--limit needs at least 1 (without it, every row is exported)");
                }
                break;
            case kOptionBatch:
                options.batch = number("--batch", value);
                // exportBatches takes a round that brought no rows for the end of the store, so a
                // batch has to hold at least one row.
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
            case kOptionSkipBad:
                options.skipBad = true;
                break;
            case kOptionJson:
                options.json = true;
                break;
            case kOptionEndpoint:
                options.endpoint = value;
                break;
            case kOptionSink:
                if (value != "otlp" && value != "clickhouse") {
                    usageError("--sink is otlp or clickhouse, not '" + value + "'");
                }
                options.sink = value;
                break;
            case kOptionTable:
                options.table = value;
                break;
            case kOptionHeader:
                // Headers from a file join those given directly, in the order of the command line;
                // --header may name several files.
                if (!value.empty() && value[0] == '@') {
                    for (std::string& h : headersFromFile(value.substr(1))) {
                        options.headers.push_back(std::move(h));
                    }
                } else {
                    options.headers.push_back(value);
                }
                break;
            case kOptionNoGzip:
                options.gzip = false;
                break;
            case kOptionFollow:
                options.follow = true;
                break;
            case kOptionTimeout:
                options.timeoutSeconds = number("--timeout", value);
                break;
            case kOptionCaFile:
                options.caFile = value;
                break;
            case ':':
                usageError("option '" + given + "' needs a value");
            default:
                // optopt tells the three errors apart. It holds the option's value, 256 or more,
                // for a long option that was given a value it does not take, as in --follow=1; the
                // character for an unknown short option; and 0 for a long option that is unknown
                // or whose prefix fits several. The tests have to run in this order, since the
                // first kind is also not 0.
                if (optopt >= kOptionVersion) {
                    usageError("option '" + given + "' takes no value");
                }
                if (optopt != 0) {
                    usageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                }
                usageError("unknown option '" + given + "'");
        }
        // The full name from the table even when a prefix was typed, so that "belongs to" messages
        // name the option as the help does.
        const std::string name = index >= 0 ? std::string("--") + kLongOptions[index].name : given;
        // Tested first because kOptionBatch lies inside the range of export's options: further
        // down it would be recorded as export's alone, and upload --batch would be refused. The
        // other branches keep only the first option of each command, as one is enough for a
        // message.
        if (c == kOptionBatch) {
            options.batchGiven = true;
        } else if (c >= kOptionFormat && c <= kOptionSkipBad && options.exportOption.empty()) {
            options.exportOption = name;
        } else if (c == kOptionJson && options.statsOption.empty()) {
            options.statsOption = name;
        } else if (c >= kOptionEndpoint && options.uploadOption.empty()) {
            // The headers' values are not repeated in a message.
            options.uploadOption = c == kOptionHeader ? "--header" : name;
        }
    }
    // getopt_long moves the operands behind the options as it goes, so once it returns -1 they are
    // what is left from optind on, wherever they stood on the command line.
    const std::vector<std::string> positional(argv + optind, argv + argc);
    if (positional.empty()) {
        usageError("no command given (stats, export, ack, check, refused, purge or upload)");
    }
    options.command = positional[0];
    // A command added here also needs its branch in run, where whatever is not matched ends in
    // check.
    const bool known = options.command == "stats" || options.command == "export" ||
                       options.command == "ack" || options.command == "check" ||
                       options.command == "refused" || options.command == "purge" ||
                       options.command == "upload";
    if (!known) {
        usageError("unknown command '" + options.command + "'");
    }
    if (positional.size() < 2) {
        usageError(options.command + " needs a store");
    }
    options.store = positional[1];
    // The two size checks above make begin() + 2 valid; with just a command and a store the
    // operands are empty.
    options.operands.assign(positional.begin() + 2, positional.end());
    if (options.command == "refused") {
        const std::string action = options.operands.empty() ? "" : options.operands[0];
        // The count includes the action itself: set-aside, FIRST, LAST and REASON make 4, while
        // retry and delete take 3. The function refused reads operands[3] on the strength of this
        // check.
        const std::size_t wanted = action == "set-aside" ? 4 : 3;
        if ((action != "set-aside" && action != "retry" && action != "delete") ||
            options.operands.size() != wanted) {
            usageError(
                "refused needs the store, then set-aside FIRST LAST REASON, retry FIRST LAST or "
                "delete FIRST LAST");
        }
    } else {
        // Only ack takes an operand, its id; whether the text is a number is left to acknowledge.
        const std::size_t operands = options.command == "ack" ? 1 : 0;
        if (options.operands.size() != operands) {
            usageError(options.command == "ack" ? "ack needs the store and one id"
                                                : "too many arguments for " + options.command);
        }
    }
    // From here on the options are held against the command. An option of another command is an
    // error rather than ignored, so a mistyped command does not run with half of its instructions
    // dropped.
    if (options.command != "upload" && !options.uploadOption.empty()) {
        usageError(options.uploadOption + " belongs to upload");
    }
    if (options.command != "export" && options.command != "upload" && options.batchGiven) {
        usageError("--batch belongs to export and upload");
    }
    if (options.command == "upload" && options.endpoint.empty()) {
        usageError("upload needs --endpoint=URL");
    }
    if (options.command != "export" && !options.exportOption.empty()) {
        usageError(options.exportOption + " belongs to export");
    }
    if (options.command != "stats" && !options.statsOption.empty()) {
        usageError(options.statsOption + " belongs to stats");
    }
    // By now a format other than jsonl can only come with export, because --format has been
    // refused for the other commands above. The checks from here on are about export's options
    // among themselves.
    if (options.withIds && options.format != "jsonl") {
        usageError("--with-ids belongs to --format=jsonl");
    }
    if (options.refused && options.format != "jsonl") {
        usageError("--refused exports JSON Lines only");
    }
    // Pending and refused rows go through the same loop in exportBatches, but setting aside acts
    // on pending rows, so the two options must not reach it together.
    if (options.refused && options.skipBad) {
        usageError("--skip-bad sets pending rows aside: not with --refused");
    }
    if (options.refused && options.withIds) {
        usageError("--refused lines always begin with the id: no --with-ids");
    }
    return options;
}

std::string utc(std::int64_t micros) {
    std::string text;
    StoreExport::appendUtcTime(micros, text);
    return text;
}

// Writes the comma before the member, so it cannot be used for the first member of an object. The
// key goes in as it is, without escaping. With "first_id", 7 and true it appends ,"first_id":7 and
// with false ,"first_id":null whatever the value.
void appendNumberOrNull(std::string& out, const char* key, std::int64_t value, bool present) {
    out += ",\"";
    out += key;
    out += "\":";
    out += present ? std::to_string(value) : "null";
}

// Says so when the store could be opened for reading only.
void printAccess(const LmEventStoreReader& reader) {
    if (reader.access() != LmEventStoreReader::Access::ReadWrite) {
        std::printf("opened: read-only%s\n",
                    reader.access() == LmEventStoreReader::Access::Immutable
                        ? ", immutable (no -shm file can be made)"
                        : "");
    }
}

// Both forms print from the one Stats value read here, so the numbers in a report belong together.
// The JSON form keeps every member in place and writes null where the text form says "none"; how
// the store was opened is shown in the text form only.
int stats(LmEventStoreReader& reader, bool json) {
    const LmEventStoreReader::Stats s = reader.stats();
    const std::string storeId = reader.storeId();
    if (json) {
        // An oldest id of 0 stands for "nothing pending". The four members for the oldest and
        // newest row depend on this one flag, so they are null together or filled together.
        const bool any = s.oldestId != 0;
        std::string out = "{\"store\":";
        StoreExport::appendJsonString(reader.path(), out);
        out += ",\"store_id\":";
        if (storeId.empty()) {
            out += "null";
        } else {
            StoreExport::appendJsonString(storeId, out);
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
        out += ",\"expired_rows\":" + std::to_string(s.expiredRows);
        out += ",\"sampled_out\":" + std::to_string(s.sampledOut);
        out += ",\"refused_rows\":" + std::to_string(s.refusedRows);
        out += ",\"refused_bytes\":" + std::to_string(s.refusedBytes);
        out += ",\"acknowledged_through\":" + std::to_string(s.acknowledgedThrough);
        out += ",\"schema_version\":" + std::to_string(s.schemaVersion);
        out += ",\"file_bytes\":" + std::to_string(s.fileBytes);
        out += ",\"wal_bytes\":" + std::to_string(s.walBytes);
        out += "}\n";
        // The result is not checked here: a write that fails marks the stream, and finishOutput
        // turns that into the exit status at the end of main.
        std::fputs(out.c_str(), stdout);
        return kExitOk;
    }
    std::printf("store: %s\n", shownMessage(reader.path()).c_str());
    printAccess(reader);
    std::printf("store id: %s\n", storeId.empty() ? "none" : shownMessage(storeId).c_str());
    // The casts make the arguments fit %llu and %lld on platforms where the fixed-width types are
    // plain long.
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
    std::printf("expired rows: %llu\n", static_cast<unsigned long long>(s.expiredRows));
    std::printf("sampled out: %llu\n", static_cast<unsigned long long>(s.sampledOut));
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
    // Both ids mean something only while events is not 0; writeSummary prints null or leaves them
    // out otherwise.
    std::int64_t firstId = 0;
    std::int64_t lastId = 0;
    std::string error;  // empty when the export ran to its end
    // Stopped on a row that does not decode: its id, else 0.
    std::int64_t badId = 0;
    // --skip-bad: the rows that did not decode and were set aside.
    bool skipBad = false;
    // Holds a row only once it has really been moved, so it stays correct when a later step fails.
    std::vector<std::int64_t> setAside;
};

// The id a reader's error names for a row that does not decode
// ("row 1234 does not decode"), or 0.
std::int64_t undecodableRow(const LmStoreError& e) {
    // Other kinds of error, such as a store that cannot be read, are not about one row and must
    // not lead to a row being set aside.
    if (e.kind() != LmStoreError::Kind::Corrupt) {
        return 0;
    }
    const std::string& m = e.message();
    const char* const kEnd = " does not decode";
    // The wording is the only link to the reader, so a change of its message has to be made here
    // too. The size test asks for at least one character between the two parts, and it must stand
    // before the second compare: on a shorter text the subtraction would wrap around and compare
    // would throw.
    if (m.compare(0, 4, "row ") != 0 || m.size() <= 4 + std::strlen(kEnd) ||
        m.compare(m.size() - std::strlen(kEnd), std::string::npos, kEnd) != 0) {
        return 0;
    }
    // "row 1234 does not decode" has 24 characters; without the 4 in front and the 16 at the end,
    // the 4 characters "1234" remain. Text that is not a number gives 0, and the caller then
    // treats the error as a general one.
    const auto id = parseNumber(m.substr(4, m.size() - 4 - std::strlen(kEnd)));
    return id ? *id : 0;
}

// kind: "" for pending rows, "refused " for refused ones.
void writeSummary(const ExportSummary& summary, bool json, const char* kind) {
    // With --summary=json this object is the only thing written for the result, so the error goes
    // into it rather than on a line of its own, and the kind of rows is not mentioned.
    if (json) {
        std::string out = "{\"events\":" + std::to_string(summary.events);
        appendNumberOrNull(out, "first_id", summary.firstId, summary.events != 0);
        appendNumberOrNull(out, "last_id", summary.lastId, summary.events != 0);
        // The failing case ends after the colon; the message is appended next, as a JSON string,
        // since it can hold quotes or bytes that are not UTF-8.
        out += summary.error.empty() ? ",\"complete\":true,\"error\":null"
                                     : ",\"complete\":false,\"error\":";
        if (!summary.error.empty()) {
            StoreExport::appendJsonString(summary.error, out);
        }
        if (summary.badId != 0) {
            out += ",\"bad_id\":" + std::to_string(summary.badId);
        }
        // The member is present whenever --skip-bad was given, as an empty array when nothing was
        // set aside, so a reader can tell this from an export without the option.
        if (summary.skipBad) {
            out += ",\"set_aside\":[";
            for (std::size_t i = 0; i < summary.setAside.size(); ++i) {
                out += (i == 0 ? "" : ",") + std::to_string(summary.setAside[i]);
            }
            out += "]";
        }
        out += "}\n";
        std::fputs(out.c_str(), stderr);
        return;
    }
    // Comes before the error, as these rows have been moved even if the export failed later on.
    // Rows 5 and 9 are shown as "set aside 2 events that did not decode, ids 5, 9".
    if (!summary.setAside.empty()) {
        std::fprintf(stderr, "%s: set aside %zu event%s that did not decode, id%s", kProgram,
                     summary.setAside.size(), summary.setAside.size() == 1 ? "" : "s",
                     summary.setAside.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < summary.setAside.size(); ++i) {
            std::fprintf(stderr, "%s %lld", i == 0 ? "" : ",",
                         static_cast<long long>(summary.setAside[i]));
        }
        std::fputc('\n', stderr);
    }
    if (!summary.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, shownMessage(summary.error).c_str());
        // Only an error about a single row gets this advice; for others badId is 0 and setting a
        // row aside would not help.
        if (summary.badId != 0) {
            std::fprintf(stderr,
                         "%s: to export past it, set it aside ('refused STORE set-aside %lld "
                         "%lld REASON') or export with --skip-bad\n",
                         kProgram, static_cast<long long>(summary.badId),
                         static_cast<long long>(summary.badId));
        }
        // Without a whole line there is no id that could be acknowledged, so none is named.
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
    // Nothing above the newest id exists to export, so the total stays 0. The test also keeps the
    // subtraction below positive.
    if (s.oldestId != 0 && s.newestId > options.after) {
        total = s.pendingRows;
        // When options.after lies below the oldest id, every pending row qualifies and the count
        // stands. Otherwise the distance to the newest id is an upper bound: with 100 pending
        // rows, ids 10 to 150 and --after=140, at most 10 rows are left. Gaps between the ids can
        // make the real number smaller, which matters only to the progress display.
        if (options.after >= s.oldestId) {
            const auto span = static_cast<std::uint64_t>(s.newestId - options.after);
            total = span < total ? span : total;
        }
    }
    // The smaller of the limit and the total; a limit of 0 leaves the total as it is.
    const auto limit = static_cast<std::uint64_t>(options.limit);
    return limit != 0 && limit < total ? limit : total;
}

// One line of a batch's output: where it ends, and the last row it holds.
struct LineEnd {
    // The offset in the batch's output just past the line, so the line is whole once at least this
    // many bytes are written.
    std::size_t end;
    // An index into the batch. In JSON Lines each row has its own line; an OTLP line covers the
    // whole batch and names its last row.
    std::size_t row;
};

// The two kinds of rows an export reads: pending and refused.
std::int64_t idOf(const Store::LmStoredRow& row) {
    return row.id;
}
std::int64_t idOf(const LmRefusedEvent& row) {
    return row.event.id;
}

// The overloads of readRows, idOf and encodeRows differ in the row type alone, which lets
// exportBatches be written once for both. After an exception exportBatches uses what is in out as
// the rows read before the failure, so a new overload has to leave them there.
std::size_t readRows(LmEventStoreReader& reader, std::int64_t after, std::size_t limit,
                     std::vector<Store::LmStoredRow>& out) {
    return reader.readPendingRows(after, limit, out);
}
std::size_t readRows(LmEventStoreReader& reader, std::int64_t after, std::size_t limit,
                     std::vector<LmRefusedEvent>& out) {
    return reader.readRefused(after, limit, out);
}

// Every exported event carries the store's id (empty: the store has none yet).
void encodeRows(const std::vector<Store::LmStoredRow>& rows, std::size_t n, const Options& options,
                const std::string& storeId, std::string& out, std::vector<LineEnd>& lines) {
    // The texts go from the rows' bytes to the output; the encoder keeps its
    // scratch memory from batch to batch.
    static StoreExport::LmRowEncoder encoder;
    if (options.format == "otlp-json") {
        // No rows, no line: an empty last batch must not produce a request without records.
        if (n != 0) {
            encoder.appendOtlpLine(rows, 0, n, LUMENFOLD_VERSION, out, storeId);
            // The batch stands or falls as one line. If the output breaks off inside it, none of
            // its rows count as written, and they are exported again next time.
            lines.push_back({out.size(), n - 1});
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (options.withIds) {
            encoder.appendJsonLineWithId(rows[i], out, storeId);
        } else {
            encoder.appendJsonLine(rows[i], out);
        }
        lines.push_back({out.size(), i});
    }
}
void encodeRows(const std::vector<LmRefusedEvent>& rows, std::size_t n, const Options&,
                const std::string&, std::string& out, std::vector<LineEnd>& lines) {
    // The options and the store id are ignored: parseOptions has already refused --with-ids and
    // the OTLP format for refused rows, and these lines have one fixed form.
    for (std::size_t i = 0; i < n; ++i) {
        StoreExport::appendRefusedLine(rows[i], out);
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
    const std::string storeId = reader.storeId();
    // The id after which the next read starts. It moves past rows that were written and past rows
    // that were set aside, so no row is read twice.
    std::int64_t last = options.after;
    for (;;) {
        std::size_t want = static_cast<std::size_t>(options.batch);
        if (options.limit != 0) {
            // Each round that gets this far has written its rows whole, so events is the number of
            // rows already delivered. With --limit=2500 and batches of 1000 the rounds ask for
            // 1000, 1000 and 500 rows, and the next one ends here. Rows set aside do not use up
            // the limit.
            const auto left = static_cast<std::uint64_t>(options.limit) - summary.events;
            if (left == 0) {
                return;
            }
            want = left < want ? static_cast<std::size_t>(left) : want;
        }
        std::size_t n = 0;
        std::int64_t bad = 0;  // a row that does not decode, after the rows read
        try {
            n = readRows(reader, last, want, batch);
        } catch (const LmStoreError& e) {
            // The rows decoded before the failure are still good and go through the encoding and
            // writing below; the error is acted on only after that.
            n = batch.size();
            bad = undecodableRow(e);
            // With --skip-bad a row that does not decode is not an error of the export and is
            // handled after the write. A failure that names no row is kept as an error in either
            // mode.
            if (!summary.skipBad || bad == 0) {
                summary.error = e.what();
                summary.badId = bad;
            }
        }
        out.clear();
        lines.clear();
        encodeRows(batch, n, options, storeId, out, lines);
        int error = 0;
        const std::size_t written =
            Progress::writeAll(kStandardOutput, out.data(), out.size(), error);
        std::size_t whole = 0;  // rows of this batch whose line reached the output
        // Turns the bytes written into whole rows. If the lines end at 100, 200 and 300 and 250
        // bytes got out, whole becomes 2: the third line is broken and must not be reported, or
        // acknowledging the last id would delete an event its reader never received complete.
        for (const LineEnd& line : lines) {
            if (line.end > written) {
                break;
            }
            whole = line.row + 1;
        }
        if (whole != 0) {
            // The first row of the first batch that got out fixes the first id; later batches only
            // move the last one.
            if (summary.events == 0) {
                summary.firstId = idOf(batch.front());
            }
            summary.events += whole;
            summary.lastId = idOf(batch[whole - 1]);
        }
        // The write error replaces a read error from the same round. badId is cleared with it,
        // because naming a bad row tells the user that every row before it was written, which no
        // longer holds.
        if (error != 0) {
            summary.error = std::string("cannot write standard output: ") + std::strerror(error);
            summary.badId = 0;
        }
        // Must stand before the setting aside: after a failed write the store is left unchanged.
        if (!summary.error.empty()) {
            return;
        }
        if (summary.skipBad && bad != 0) {
            // Every row before it is written: set it aside, and go on after it.
            reader.setAside(bad, bad, "does not decode (set aside by lumenfold-store export)");
            // Recorded after the call, so that a row is not listed as set aside when setAside
            // threw.
            summary.setAside.push_back(bad);
            last = bad;
            // Skips the tests for the end below. This batch is short, or empty, because of the bad
            // row and not because the rows ran out.
            continue;
        }
        // Keeps batch[n - 1] below within the vector.
        if (n == 0) {
            return;
        }
        last = idOf(batch[n - 1]);
        if (progress.due()) {
            counts.done = summary.events;
            progress.show(counts);
        }
        // Fewer rows than asked for means the read reached the end, so another one is not needed.
        // After a full batch the loop reads on, and it also picks up rows the host has logged in
        // the meantime.
        if (n < want) {
            return;
        }
    }
}

// Exports the pending rows, or the refused ones; writes the summary in every
// case.
int exportRows(const Options& options) {
    // Declared outside the try block, so that the counts and ids of what was already written
    // survive an exception and still reach the summary.
    ExportSummary summary;
    summary.skipBad = options.skipBad;
    Progress::LmProgressDisplay progress(kProgram);
    try {
        LmEventStoreReader reader(options.store);
        Progress::LmProgressCounts counts;
        if (options.refused) {
            // The refused rows' ids are not counted by range: a total only
            // for an export of them all.
            if (progress.enabled() && options.after == 0 && options.limit == 0) {
                // The total serves the progress display only, so the store is not asked for it
                // when the display is off.
                counts.total = reader.stats().refusedRows;
            }
            exportBatches<LmRefusedEvent>(reader, options, progress, counts, summary);
        } else {
            counts.total = progress.enabled() ? pendingTotal(reader, options) : 0;
            exportBatches<Store::LmStoredRow>(reader, options, progress, counts, summary);
        }
    } catch (const LmStoreError& e) {
        // Reached when the store cannot be opened, its counters cannot be read or a row cannot be
        // set aside. Errors of reading rows do not come here, as exportBatches stores them itself.
        summary.error = e.what();
    } catch (const std::bad_alloc&) {
        summary.error = "out of memory";
    }
    // The display and the summary share standard error, so the progress has to be gone before the
    // summary is written.
    progress.clear();
    writeSummary(summary, options.jsonSummary, options.refused ? "refused " : "");
    // Rows that were set aside do not make the export fail; only an error does.
    return summary.error.empty() ? kExitOk : kExitFailure;
}

// The id is parsed here, after run has opened the store, so a store that cannot be opened is
// reported ahead of a bad id. The number printed is what the store says it deleted, which is
// smaller than the range of ids when some were already gone.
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
    // The indexes are covered by parseOptions, which has checked the action and the number of
    // operands.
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
        // The last branch stands for delete because parseOptions lets through no other action. An
        // action added there needs its own branch here, or its rows would be deleted for good.
        count = reader.deleteRefused(*first, *last);
        done = "deleted";
    }
    std::printf("%s: %s %llu events with ids %lld to %lld\n", kProgram, done,
                static_cast<unsigned long long>(count), static_cast<long long>(*first),
                static_cast<long long>(*last));
    return kExitOk;
}

// The reader has checked that the file is a store; the writer purges it.
int purge(LmEventStoreReader& reader) {
    // Taken before the purge, as nothing is left to count afterwards. The numbers in the message
    // are therefore those of this moment.
    const LmEventStoreReader::Stats before = reader.stats();
    Store::LmEventStore writer(reader.path());
    writer.purge();
    std::printf("%s: purged %llu pending and %llu refused events\n", kProgram,
                static_cast<unsigned long long>(before.pendingRows),
                static_cast<unsigned long long>(before.refusedRows));
    return kExitOk;
}

int check(LmEventStoreReader& reader) {
    std::vector<std::string> problems;
    try {
        problems = reader.check();
    } catch (const LmStoreError& e) {
        // Damage that stops the check halfway is itself a finding, so it is listed like the others
        // and gives status 1. Anything else, such as a store that cannot be read, goes on to run
        // and gives status 2.
        if (e.kind() != LmStoreError::Kind::Corrupt) {
            throw;
        }
        problems.push_back(e.message());
    }
    const std::string path = shownMessage(reader.path());
    for (const std::string& problem : problems) {
        std::printf("%s: %s\n", path.c_str(), shownMessage(problem).c_str());
    }
    // Returns before the counters are read below, since a store with problems may not be able to
    // give them.
    if (!problems.empty()) {
        std::printf("%s: %zu problem%s found\n", path.c_str(), problems.size(),
                    problems.size() == 1 ? "" : "s");
        return kExitProblems;
    }
    const LmEventStoreReader::Stats s = reader.stats();
    printAccess(reader);
    std::printf("%s: ok (schema version %d, %llu pending rows)\n", path.c_str(), s.schemaVersion,
                static_cast<unsigned long long>(s.pendingRows));
    return kExitOk;
}

#ifdef LUMENFOLD_TOOL_UPLOAD
// upload STORE --endpoint=URL ...: 0 when everything pending was delivered,
// 1 when some of it was refused (and kept aside), 2 when it could not all be
// delivered before the timeout.
int upload(const Options& options) {
    using Upload::LmStoreUploader;
    using Upload::LmUploadResult;
    LmStoreUploader::Settings s;
    s.endpoint = options.endpoint;
    s.sink = options.sink == "clickhouse" ? LmStoreUploader::Sink::ClickHouse
                                          : LmStoreUploader::Sink::Otlp;
    // Passed on unchecked by the tool; settings the uploader turns down come back as
    // std::invalid_argument and end as a usage error below.
    s.table = options.table;
    s.headers = options.headers;
    s.gzip = options.gzip;
    s.batchEvents = static_cast<std::size_t>(options.batch);
    s.caFile = options.caFile;
    s.version = LUMENFOLD_VERSION;
    const auto timeout = std::chrono::seconds(options.timeoutSeconds);
    Progress::LmProgressDisplay progress(kProgram);
    Progress::LmProgressCounts counts;
    // Captures progress and counts by reference. Both are declared before the try block and the
    // uploader inside it, so they are still there while the uploader is being destroyed.
    s.onRequest = [&progress, &counts](const LmUploadResult& r) {
        if (progress.due()) {
            // Refused events count as done as well: they have left the pending rows that the total
            // was taken from.
            counts.done = r.eventsSent + r.refusedEvents;
            counts.note = std::to_string(r.retries) + (r.retries == 1 ? " retry" : " retries");
            if (r.refusedEvents != 0) {
                counts.note += ", " + std::to_string(r.refusedEvents) + " refused";
            }
            progress.show(counts);
        }
    };
    LmUploadResult r;
    try {
        if (!options.follow && progress.enabled()) {
            // The temporary reader is closed at the end of this statement, before the uploader
            // opens the store. With --follow there is no fixed end to measure against, so no total
            // is set.
            counts.total = LmEventStoreReader(options.store).stats().pendingRows;
        }
        LmStoreUploader uploader(options.store, s);
        if (!options.follow) {
            // The deadline is on the steady clock, so setting the system's time during an upload
            // neither shortens nor extends it.
            r = uploader.uploadPending(std::chrono::steady_clock::now() + timeout);
        } else {
            // The signals are taken by this thread alone, the uploader's
            // thread inheriting the mask.
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGINT);
            sigaddset(&signals, SIGTERM);
            // Has to come before start(). A thread takes over the mask of the one that creates it;
            // if the uploader's thread had the signals unblocked, one could be delivered there and
            // end the process by its default action instead of reaching sigwait.
            pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            uploader.start();
            int signal = 0;
            sigwait(&signals, &signal);
            // The timeout starts at the signal: with --follow it limits the final draining and not
            // the time the upload has been running.
            const bool drained = uploader.stop(std::chrono::steady_clock::now() + timeout);
            r = uploader.totals();
            // stop() tells whether everything got out, and that answer is put into the totals, so
            // the code below treats both modes alike.
            r.drained = drained;
        }
    } catch (const std::invalid_argument& e) {
        progress.clear();
        // Taken as bad settings from the command line. The progress is cleared first, here and in
        // the other handlers, since the messages go to the same stream.
        usageError(e.what());
    } catch (const LmStoreError& e) {
        progress.clear();
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        progress.clear();
        std::fprintf(stderr, "%s: out of memory\n", kProgram);
        return kExitFailure;
    } catch (const std::exception& e) {
        progress.clear();
        // Has to be the last handler: std::exception is also the base of invalid_argument and
        // bad_alloc and would take them if it came first.
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return kExitFailure;
    }
    progress.clear();
    // Gives, for example, "uploaded 2000 events (ids 1 to 2000) in 2 requests, 0 retries, 0
    // refused". The ids are left out when nothing was sent, and the error, if there is one, comes
    // last after a colon.
    std::string line = "uploaded " + std::to_string(r.eventsSent) + " events";
    if (r.eventsSent != 0) {
        line += " (ids " + std::to_string(r.firstId) + " to " +
                std::to_string(r.lastAcknowledgedId) + ")";
    }
    line += " in " + std::to_string(r.requests) + (r.requests == 1 ? " request, " : " requests, ") +
            std::to_string(r.retries) + (r.retries == 1 ? " retry, " : " retries, ") +
            std::to_string(r.refusedEvents) + " refused";
    if (r.rejectedRecords != 0) {
        line += ", " + std::to_string(r.rejectedRecords) + " rejected by the receiver";
    }
    if (!r.error.empty()) {
        line += ": " + r.error;
    }
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    // Comes before the test for refused events: an upload that left rows undelivered ends with
    // status 2 even if others were refused.
    if (!r.drained) {
        return kExitFailure;
    }
    if (r.refusedEvents != 0) {
        std::fprintf(stderr, "%s: the refused events are kept: %s export %s --refused\n", kProgram,
                     kProgram, options.store.c_str());
        return kExitProblems;
    }
    return kExitOk;
}
#endif

int run(const Options& options) {
    // upload and export come before the reader is opened below because they open the store
    // themselves and report their own errors. Export in particular owes its summary even when the
    // store cannot be opened.
    if (options.command == "upload") {
#ifdef LUMENFOLD_TOOL_UPLOAD
        return upload(options);
#else
        std::fprintf(stderr, "%s: upload: this %s was built without the uploader\n", kProgram,
                     kProgram);
        return kExitFailure;
#endif
    }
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
        if (options.command == "purge") {
            return purge(reader);
        }
        // What is left is check: parseOptions has refused unknown commands, and the others have
        // returned above.
        return check(reader);
    } catch (const LmStoreError& e) {
        // Lines already printed would otherwise appear after the error when both streams go to the
        // same place, as standard output may be buffered.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, shownMessage(e.what()).c_str());
        // Covers damage found while the store is being opened, or after check() is done with its
        // own handler: for this command that is a finding and not a failure to run.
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

#ifdef LUMENFOLD_PROGRAM_START_HOOK
// Test builds only: called first thing in main (the allocation-failure tests
// make allocations fail from a given point on).
void lumenfoldProgramStarts();
#endif

int main(int argc, char** argv) {
#ifdef LUMENFOLD_PROGRAM_START_HOOK
    lumenfoldProgramStarts();
#endif
    // A closed pipe fails the write with EPIPE, and the export still writes
    // its summary, rather than the process ending without a word.
    Progress::prepareStandardStreams();
    // Memory can run out anywhere, the parsing of the arguments and the
    // messages of a failure included.
    try {
        // Stays alive until run has returned, although Options holds copies of the texts:
        // getopt_long works on these pointers while parsing.
        Progress::Utf8Arguments arguments(argc, argv);
        // The flush comes last, after the command has printed its results, so that output lost to
        // a full disk or a closed pipe still changes the exit status.
        return finishOutput(run(parseOptions(arguments.count(), arguments.pointers())));
    } catch (const std::bad_alloc&) {
        // A fixed text without formatting, with the program's name written out, so that the
        // message itself needs no memory to be put together.
        std::fputs("lumenfold-store: out of memory\n", stderr);
        return kExitFailure;
    }
}
