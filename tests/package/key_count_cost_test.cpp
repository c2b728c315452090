// The sample host's cost per line must stay linear in the number of keys: a
// check that scans the keys seen so far for every key turns a 1 MiB line into
// half a minute of work. Measured as a ratio within one run (CPU time, best of
// a few repetitions), never as an absolute time.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonLine.h"
#include "jsonlines/LmJsonLinesRecord.h"
#include "support/TestPlatform.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::SampleHost::JsonMember;
using LF::SampleHost::JsonValue;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A key-value line of n short distinct keys, as the host's input has them.
std::string lineOfKeys(int n) {
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string line = "{\"id_unencrypted\":\"x\"";
    for (int i = 0; i < n; ++i) {
        line += ",\"";
        for (int v = i, d = 0; d < 4; ++d, v /= 36) {
            line.push_back(kDigits[v % 36]);
        }
        line += "\":1";
    }
    return line + "}";
}

// Best of three: parse, collect the members as the logger's record does, and
// encode the line.
double costOf(const std::string& line, std::size_t expectedMembers) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double start = cpuSeconds();
        std::vector<JsonMember> members;
        LF::SampleHost::JsonLineError error;
        EXPECT_TRUE(LF::SampleHost::parseJsonObjectLine(line, members, error)) << error.message;
        LF::JsonLines::LmJsonLinesRecord record;
        for (const JsonMember& m : members) {
            if (m.value.kind == JsonValue::Kind::Integer) {
                record.writeInt64(m.key, m.value.integer);
            } else {
                record.writeString(m.key, m.value.text);
            }
        }
        std::string out;
        LF::JsonLines::appendJsonLine(L"KeyValueEvent", record.fields(), out);
        best = std::min(best, cpuSeconds() - start);
        EXPECT_EQ(members.size(), expectedMembers);
        EXPECT_EQ(record.fields().size(), expectedMembers);
    }
    return best;
}

TEST(KeyCountCost, HundredThousandKeysCostAtMostTwentyTimesFiveThousand) {
    if (!LUMENFOLD_TEST_FINE_CPU_CLOCK) {
        GTEST_SKIP() << "the process CPU clock is too coarse on this platform";
    }
    const double small = costOf(lineOfKeys(5000), 5001);
    const double large = costOf(lineOfKeys(100000), 100001);
    std::printf("5,000 keys: %.6f s, 100,000 keys: %.6f s, ratio %.1f\n", small, large,
                large / small);
    EXPECT_LE(large, 20 * small) << "5,000 keys: " << small << " s, 100,000 keys: " << large
                                 << " s";
}

}  // namespace
