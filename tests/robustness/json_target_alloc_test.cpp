// The JSON target under allocation failure: a write that fails part way must
// never leave a text in the tree that the writer would print clamped.
#include "logging/LmJsonLogTarget.h"

#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "AllocInjector.h"

namespace {

namespace Alloc = LumenfoldRobust::Alloc;
using Vantrel::Lumenfold::Logging::LmJsonLogTarget;

TEST(JsonTargetAllocationFailure, AFailedWriteNeverLeavesAClampedCharacter) {
    const std::wstring smiley = L"\U0001F600";  // a surrogate pair where wchar_t has 16 bits
    long points = 0;
    for (long n = 1;; ++n) {
        std::wostringstream out;
        LmJsonLogTarget target(out);
        target.beginRecord(L"");
        target.writeString(L"before", L"x");
        bool threw = false;
        Alloc::arm(n, Alloc::Mode::Once);
        try {
            target.writeString(L"key" + smiley, L"value" + smiley);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = Alloc::fired();
        Alloc::disarm();
        // The record is printed as it stands, without a new beginRecord.
        target.endRecord(L"");
        const std::wstring text = out.str();
        EXPECT_EQ(text.find(L"\\uFFFF"), std::wstring::npos) << "failing allocation " << n;
        EXPECT_NE(text.find(L"\"before\": \"x\""), std::wstring::npos)
            << "failing allocation " << n;
        if (!threw) {
            EXPECT_NE(text.find(L"\"key\\uD83D\\uDE00\": \"value\\uD83D\\uDE00\""),
                      std::wstring::npos);
            EXPECT_FALSE(fired) << "an injected failure was swallowed at allocation " << n;
            break;
        }
        ++points;
    }
    EXPECT_GT(points, 0);
}

// One write of a record: a text, or with number set an integer.
struct Write {
    std::wstring key;
    std::wstring text;
    bool number = false;
};
using Record = std::vector<Write>;

void writeRecord(LmJsonLogTarget& target, const Record& record) {
    target.beginRecord(L"");
    for (const Write& w : record) {
        if (w.number) {
            target.writeInt64(w.key, static_cast<std::int64_t>(w.text.size()) * 1000003);
        } else {
            target.writeString(w.key, w.text);
        }
    }
    target.endRecord(L"");
}

// A record that repeats the previous one's keys (its values replaced in the
// kept nodes) and one that departs from them part way, at every failing
// allocation: the exception is one the target documents, a failed write
// leaves no clamped character, and the next record prints as the cleared
// tree prints it.
TEST(JsonTargetAllocationFailure, AReplayedRecordRecoversAtEveryPoint) {
    const std::wstring smiley = L"\U0001F600";  // a surrogate pair where wchar_t has 16 bits
    const Record previous{{L"start_time", L"2024-03-07T09:05:02.000Z"},
                          {L"key" + smiley, L"value" + smiley},
                          {L"a.b", L"nested value"},
                          {L"duration", L"12345", true},
                          {L"x..y", L"in an array"}};
    Record repeated = previous;
    for (Write& w : repeated) {
        w.text += L" again, longer than before";
    }
    Record departing(repeated.begin(), repeated.begin() + 2);
    departing.push_back({L"a.c", L"departs" + smiley});
    departing.push_back({L"count", L"7", true});

    for (const Record* current : {&repeated, &departing}) {
        std::wostringstream reference;
        LmJsonLogTarget literal(reference, LmJsonLogTarget::NodeReuse::None);
        writeRecord(literal, *current);
        const std::wstring expected = reference.str();
        for (const Alloc::Mode mode : {Alloc::Mode::Once, Alloc::Mode::FromNOn}) {
            long points = 0;
            for (long n = 1;; ++n) {
                SCOPED_TRACE("failing allocation " + std::to_string(n));
                std::wostringstream out;
                LmJsonLogTarget target(out);
                writeRecord(target, previous);
                out.str(std::wstring());
                bool threw = false;
                std::string other;
                Alloc::arm(n, mode);
                try {
                    writeRecord(target, *current);
                } catch (const std::bad_alloc&) {
                    threw = true;
                } catch (const boost::property_tree::ptree_bad_data& e) {
                    // Memory exhaustion taken for a refused value.
                    threw = true;
                    other = e.what();
                } catch (const boost::property_tree::json_parser::json_parser_error& e) {
                    threw = true;
                    if (e.message() != "write error") {
                        other = e.what();
                    }
                } catch (const std::exception& e) {
                    threw = true;
                    other = e.what();
                }
                const bool fired = Alloc::fired();
                Alloc::disarm();
                EXPECT_EQ(other, "");
                if (!threw) {
                    EXPECT_EQ(out.str(), expected);
                    EXPECT_FALSE(fired) << "an injected failure was swallowed";
                    break;
                }
                ++points;
                // The tree as the failure left it prints without a clamped
                // character; then the next record prints whole.
                out.str(std::wstring());
                out.clear();
                try {
                    target.endRecord(L"");
                } catch (const boost::property_tree::json_parser::json_parser_error&) {
                }
                EXPECT_EQ(out.str().find(L"\\uFFFF"), std::wstring::npos);
                out.str(std::wstring());
                writeRecord(target, *current);
                EXPECT_EQ(out.str(), expected);
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
            EXPECT_GT(points, 0);
        }
    }
}

}  // namespace
