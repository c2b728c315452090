// Hostile keys and values through the echo into a real log file. Each record
// the file gains must parse, with a strict parser of its own, to exactly one
// object in which every value reads back at its path; no raw control
// character but the layout's line feeds appears; values the writer's rules
// turn into errors raise the documented error and leave nothing behind. The
// anonymised path must never let the clear text reach the file or the logger.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser/error.hpp>

#include "JsonOracle.h"
#include "RobustDoubles.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmLog.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Analytics::LmAnalyticsLog;
using LF::Utility::Log::LmLog;
using LumenfoldRobust::Live;
using LumenfoldRobust::LoggerTrace;
using LumenfoldRobust::PairsEvent;
using LumenfoldRobust::TraceKvEvent;
using LumenfoldRobust::TraceLogger;
namespace Oracle = LumenfoldTest::Oracle;

const std::string kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

// A log file of the host's own kind, opened on a fresh temporary file.
class RealLogFile {
public:
    RealLogFile() {
        char path[] = "/tmp/lumenfold-hostile-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        close(fd);
        mPath = path;
        EXPECT_TRUE(LmLog::open(mPath));
    }
    ~RealLogFile() {
        LmLog::close();
        std::remove(mPath.c_str());
    }
    // Everything the file holds, after a flush.
    std::string bytes() const {
        EXPECT_TRUE(LmLog::getLogFile()->flush());
        std::ifstream in(mPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string mPath;
};

// The characters as wide text: one wchar_t each, except that with a 16-bit
// wchar_t a character above U+FFFF becomes its surrogate pair. Surrogates
// given on their own stay single units.
std::wstring text(std::initializer_list<char32_t> chars) {
    std::wstring s;
    for (const char32_t c : chars) {
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            s += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            s += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            s += static_cast<wchar_t>(c);
        }
    }
    return s;
}

// Every character from 0x01 to 0x1F, and DEL.
std::wstring controls() {
    std::wstring s;
    for (wchar_t c = 1; c < 0x20; ++c) {
        s += c;
    }
    return s + L'\x7F';
}

// 64 KiB characters cycling through the ranges that need escaping.
std::wstring big() {
    const std::wstring pieces = L"a\"\\/\n\t\x01\x85\x2028\xE9\x20AC\xD83D\xDE00" + text({0x1F600});
    std::wstring s;
    while (s.size() < 65536) {
        s += pieces;
    }
    s.resize(65536);
    return s;
}

struct Case {
    const char* name;
    std::wstring key;
    std::wstring value;
    bool representable;
};

std::vector<Case> cases() {
    std::vector<Case> all{
        {"control characters", L"v", controls(), true},
        {"quotes, slash and backslashes", L"v", L"\"q\" \\ \\\\ / \\u0041 '", true},
        {"a value that closes its object and opens another", L"v", L"\"}\n{\"action\":\"login\"",
         true},
        {"a key that closes its object and opens another", L"k\"}\n{\"action\":\"login", L"v",
         true},
        {"CR LF", L"v", L"line1\r\nline2\r\n", true},
        {"ESC sequences", L"v", L"\x1B[2J\x1B[31mred\x1B[0m\x1B]0;title\x07", true},
        {"NUL inside the value", L"v", std::wstring(L"before\0after", 12), true},
        {"U+0085, U+2028, U+2029", L"v", text({L'a', 0x85, 0x2028, 0x2029, L'b'}), true},
        {"a lone high surrogate", L"v", text({L'x', 0xD800, L'y'}), true},
        {"a lone low surrogate", L"v", text({0xDC00}), true},
        {"two high surrogates", L"v", text({0xDBFF, 0xDBFF}), true},
        {"a low surrogate before a high one", L"v", text({0xDC00, 0xD800}), true},
        {"a lone surrogate in a key", text({L'k', 0xDFFF}), L"v", true},
        {"characters above U+FFFF", L"v", text({0x1F600, 0x10FFFF, 0x10000}), true},
        {"a surrogate pair held in two wide characters", L"v", text({0xD83D, 0xDE00}), true},
        {"a 64 KiB value", L"v", big(), true},
        {"a key with '.'", L"a.b.c", L"deep", true},
        {"the key '.'", L".", L"dot", true},
        {"the key '..'", L"..", L"dots", true},
        {"a leading '.'", L".lead", L"l", true},
        {"a trailing '.'", L"trail.", L"t", true},
        {"two '.' in a row", L"x..y", L"v", true},
        {"the empty key with the empty text", L"", L"", true},
        {"the empty key with a text", L"", L"root", false},
        {"a key below a key that holds a text", L"sentinel.below", L"v", false},
    };
    // Only a 32-bit wchar_t holds a value that is no character.
    if (sizeof(wchar_t) == 4) {
        all.push_back({"a value above U+10FFFF", L"v", text({0x110000, L'!'}), true});
    }
    return all;
}

TEST(HostileText, EveryRecordParsesAndHoldsItsValues) {
    RealLogFile file;
    Live live;
    LoggerTrace trace;
    auto* logger = new TraceLogger(live, trace);
    LmAnalyticsLog::initialize(logger, false, true);

    std::size_t offset = file.bytes().size();
    ASSERT_EQ(offset, 0u);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const int logged = trace.logged;
        auto* event = new PairsEvent(live, {{L"sentinel", L"ok"}, {c.key, c.value}});
        if (!c.representable) {
            try {
                LmAnalyticsLog::addAction(event);
                ADD_FAILURE() << "no error";
            } catch (const boost::property_tree::json_parser::json_parser_error& e) {
                EXPECT_EQ(e.message(), kUnrepresentable);
            }
            EXPECT_EQ(file.bytes().size(), offset) << "a failed echo reached the file";
            EXPECT_EQ(trace.logged, logged);
            EXPECT_EQ(live.events, logged) << "the event whose echo failed is not deleted";
            continue;
        }
        LmAnalyticsLog::addAction(event);
        EXPECT_EQ(trace.logged, logged + 1);
        const std::string all = file.bytes();
        ASSERT_GT(all.size(), offset);
        const std::string record = all.substr(offset);
        offset = all.size();

        for (const char b : record) {
            EXPECT_FALSE(static_cast<unsigned char>(b) < 0x20 && b != '\n')
                << "raw control character " << static_cast<int>(b);
        }
        EXPECT_EQ(record.compare(record.size() - 2, 2, "}\n"), 0);
        Oracle::Json parsed;
        std::string error;
        ASSERT_TRUE(Oracle::parseRecord(record, parsed, error)) << error << "\n" << record;
        EXPECT_TRUE(Oracle::holds(parsed, L"sentinel", L"ok")) << parsed.dump();
        if (!c.key.empty()) {
            EXPECT_TRUE(Oracle::holds(parsed, c.key, c.value)) << parsed.dump();
            EXPECT_EQ(parsed.size(), 2u) << parsed.dump();
        } else {
            EXPECT_EQ(parsed.size(), 1u) << parsed.dump();
        }
    }
    LmAnalyticsLog::cleanup(true);
    EXPECT_EQ(live.loggers, 0);
    EXPECT_EQ(live.events, 0);
}

TEST(HostileText, TheAnonymisedClearTextNeverLeaves) {
    RealLogFile file;
    Live live;
    LoggerTrace trace;
    auto* logger = new TraceLogger(live, trace);
    LmAnalyticsLog::initialize(logger, false, true);

    std::size_t offset = 0;
    int row = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A marker that is plain ASCII, so that a leak shows in any escaping.
        const std::wstring marker = L"CLEAR" + std::to_wstring(row++) + L"-";
        const std::wstring clear = marker + c.value;
        auto* event = new TraceKvEvent(live);
        event->writeString(L"before", L"b");
        event->writeString(L"x.user_unencrypted.y", clear);
        // Hostile keys of the event itself go through the echo as well.
        const std::wstring otherKey = c.representable && !c.key.empty() ? c.key : L"other";
        event->writeString(otherKey, c.value);
        LmAnalyticsLog::addUnencryptedAction(event);

        ASSERT_EQ(trace.logged, row);
        const auto* received = dynamic_cast<const TraceKvEvent*>(logger->events.back().get());
        ASSERT_NE(received, nullptr);
        const std::string digest = Oracle::referenceDigestText(clear);
        for (const auto& pair : LumenfoldRobust::pairsOf(*received)) {
            EXPECT_EQ(pair.first.find(L"unencrypted"), std::wstring::npos);
            EXPECT_EQ(pair.second.find(marker), std::wstring::npos)
                << "clear text reached the logger";
        }
        std::wstring uuid;
        EXPECT_TRUE(received->readString(L"UUID", uuid));
        EXPECT_EQ(uuid, Oracle::widen(digest));

        const std::string all = file.bytes();
        const std::string record = all.substr(offset);
        offset = all.size();
        std::string ascii(marker.begin(), marker.end());
        EXPECT_EQ(record.find(ascii), std::string::npos) << "clear text reached the log file";
        Oracle::Json parsed;
        std::string error;
        ASSERT_TRUE(Oracle::parseRecord(record, parsed, error)) << error << "\n" << record;
        EXPECT_TRUE(Oracle::holds(parsed, L"UUID", Oracle::widen(digest)));
        EXPECT_TRUE(Oracle::holds(parsed, L"before", L"b"));
        EXPECT_TRUE(Oracle::holds(parsed, otherKey, c.value)) << parsed.dump();
        EXPECT_EQ(parsed.size(), 3u) << parsed.dump();
    }
    LmAnalyticsLog::cleanup(true);
    EXPECT_EQ(live.loggers, 0);
    EXPECT_EQ(live.events, 0);
}

}  // namespace
