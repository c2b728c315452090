// The sample host's cost per line must stay linear in the number of keys: a
// check that scans the keys seen so far for every key turns a 1 MiB line into
// half a minute of work. The work is counted, never timed: the key
// comparisons, the allocations and the bytes allocated while a line is parsed,
// its members collected as the logger's record collects them and the line
// encoded, for 5,000 keys and for 20 times as many. Linear work grows about 20
// times, a check that scans grows 400 times; a bound of 60 times leaves room
// for n log n and still catches the scan. (The time per line is a benchmark.)
//
// Key comparisons are counted by the wmemcmp defined below: an equality test
// of two std::wstring of the same length calls it, and a definition in the
// program takes the place of the C library's for every caller. The program
// replaces the global operator new to count allocations, so it is an
// executable of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonLine.h"
#include "jsonlines/LmJsonLinesRecord.h"
#include "support/ReplacedAllocation.h"
#include "support/ScalingInputs.h"
#include "support/TestPlatform.h"

namespace {

// Plain globals: nothing here starts a thread.
bool gCounting = false;
long gComparisons = 0;
long gAllocations = 0;
unsigned long long gBytes = 0;

}  // namespace

#if LUMENFOLD_TEST_REPLACE_WMEMCMP
extern "C" int wmemcmp(const wchar_t* a, const wchar_t* b, std::size_t n) noexcept {
    if (gCounting) {
        ++gComparisons;
    }
    for (; n > 0; --n, ++a, ++b) {
        if (*a != *b) {
            return *a < *b ? -1 : 1;
        }
    }
    return 0;
}
#endif

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (gCounting) {
        ++gAllocations;
        gBytes += size;
    }
    return LumenfoldTest::plainAllocate(size, alignment, nothrow);
}

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::SampleHost::JsonMember;
using LF::SampleHost::JsonValue;
using LumenfoldScaling::lineOfKeys;

struct Work {
    long comparisons = 0;
    long allocations = 0;
    unsigned long long bytes = 0;
};

// Counts the work done between its construction and stop() into the given
// Work. Nothing that allocates for the test's own sake may run in between.
class Counting {
public:
    explicit Counting(Work& work) : mWork(work) {
        gComparisons = 0;
        gAllocations = 0;
        gBytes = 0;
        gCounting = true;
    }
    ~Counting() { stop(); }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;

    void stop() {
        if (gCounting) {
            gCounting = false;
            mWork = Work{gComparisons, gAllocations, gBytes};
        }
    }

private:
    Work& mWork;
};

// Parses the line, collects the members as the logger's record does, and
// encodes the line; answers the work of all three.
Work workOfALine(const std::string& line, std::size_t expectedMembers) {
    Work work;
    std::vector<JsonMember> members;
    LF::SampleHost::JsonLineError error;
    LF::JsonLines::LmJsonLinesRecord record;
    std::string out;
    bool parsed = false;
    {
        Counting counting(work);
        parsed = LF::SampleHost::parseJsonObjectLine(line, members, error);
        for (const JsonMember& m : members) {
            if (m.value.kind == JsonValue::Kind::Integer) {
                record.writeInt64(m.key, m.value.integer);
            } else {
                record.writeString(m.key, m.value.text);
            }
        }
        LF::JsonLines::appendJsonLine(L"KeyValueEvent", record.fields(), out);
    }
    EXPECT_TRUE(parsed) << error.message;
    EXPECT_EQ(members.size(), expectedMembers);
    EXPECT_EQ(record.fields().size(), expectedMembers);
    EXPECT_TRUE(out == "{\"type\":\"KeyValueEvent\",\"fields\":" + line + "}\n")
        << "the line was not encoded as it was read";
    return work;
}

constexpr double kBound = 60;

void expectLinear(const Work& small, const Work& large) {
    std::printf(
        "5,000 keys: %ld comparisons, %ld allocations, %llu bytes; "
        "100,000 keys: %ld comparisons, %ld allocations, %llu bytes\n",
        small.comparisons, small.allocations, small.bytes, large.comparisons, large.allocations,
        large.bytes);
#if LUMENFOLD_TEST_REPLACE_WMEMCMP
    EXPECT_LE(static_cast<double>(large.comparisons),
              kBound * static_cast<double>(small.comparisons))
        << "key comparisons";
#endif
    EXPECT_LE(static_cast<double>(large.allocations),
              kBound * static_cast<double>(small.allocations))
        << "allocations";
    EXPECT_LE(static_cast<double>(large.bytes), kBound * static_cast<double>(small.bytes))
        << "bytes allocated";
}

TEST(KeyCountCost, TwentyTimesTheKeysCostAtMostSixtyTimesTheWork) {
    const std::string small = lineOfKeys(5000);
    const std::string large = lineOfKeys(100000);
    expectLinear(workOfALine(small, 5001), workOfALine(large, 100001));
}

// What the bound is for, and that the counters see it: a duplicate check
// that compares each key with every key before it, counted the same way,
// grows 400 times for 20 times the keys.
TEST(KeyCountCost, AScanOfTheKeysSoFarExceedsTheBound) {
#if !LUMENFOLD_TEST_REPLACE_WMEMCMP
    GTEST_SKIP() << "the key comparisons cannot be counted here";
#endif
    const auto scanningCheck = [](const std::string& line) {
        std::vector<JsonMember> members;
        LF::SampleHost::JsonLineError error;
        EXPECT_TRUE(LF::SampleHost::parseJsonObjectLine(line, members, error)) << error.message;
        const std::vector<JsonMember>* volatile opaque = &members;
        Work work;
        bool duplicate = false;
        {
            Counting counting(work);
            const std::vector<JsonMember>& seen = *opaque;
            for (std::size_t i = 0; i < seen.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    duplicate = duplicate || seen[j].key == seen[i].key;
                }
            }
        }
        EXPECT_FALSE(duplicate);
        return work;
    };
    const Work small = scanningCheck(lineOfKeys(250));
    const Work large = scanningCheck(lineOfKeys(5000));
    std::printf("a scan: 250 keys, %ld comparisons; 5,000 keys, %ld comparisons\n",
                small.comparisons, large.comparisons);
    // Each pair of the keys of four characters ("id_unencrypted" is longer, so
    // its pairs end at the lengths).
    EXPECT_EQ(small.comparisons, 250L * 249 / 2);
    EXPECT_GT(static_cast<double>(large.comparisons),
              kBound * static_cast<double>(small.comparisons));
}

}  // namespace
