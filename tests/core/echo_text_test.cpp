#include "analytics/LmEchoText.h"

#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDoubles.h"
#include "host/LmString.h"

namespace {

using LumenfoldTest::allocationCount;
using LumenfoldTest::AllocationFailureGuard;
using LumenfoldTest::liveBytes;
using Vantrel::Lumenfold::Analytics::LmEchoText;

constexpr std::size_t kKept = LmEchoText::kKeptCharacters;

// A text of length characters that differs from place to place.
std::wstring textOf(std::size_t length, wchar_t first) {
    std::wstring text(length, L' ');
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = static_cast<wchar_t>(first + i % 23);
    }
    return text;
}

// One piece of text written either character by character (overflow) or in
// one write (xsputn).
struct Piece {
    std::size_t length;
    bool oneWrite;
};

struct WriteCase {
    const char* name;
    std::vector<Piece> pieces;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class EchoTextWriteTest : public ::testing::TestWithParam<WriteCase> {};

// The text reads back exactly as written, across every growth, and a clear
// starts the next text from nothing while the block is reused.
TEST_P(EchoTextWriteTest, ReadsBackWhatWasWritten) {
    LmEchoText buffer;
    std::wostream stream(&buffer);
    EXPECT_STREQ(buffer.terminated(), L"");
    for (int round = 0; round < 2; ++round) {
        buffer.clear();
        std::wstring expected;
        wchar_t first = round == 0 ? L'a' : L'A';
        for (const Piece& piece : GetParam().pieces) {
            const std::wstring text = textOf(piece.length, first++);
            if (piece.oneWrite) {
                stream.write(text.data(), static_cast<std::streamsize>(text.size()));
            } else {
                for (const wchar_t c : text) {
                    stream.put(c);
                }
            }
            expected += text;
        }
        ASSERT_TRUE(stream.good());
        EXPECT_EQ(buffer.size(), expected.size());
        EXPECT_EQ(std::wstring(buffer.terminated()), expected) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, EchoTextWriteTest,
    ::testing::Values(
        WriteCase{"nothing", {}}, WriteCase{"one character", {{1, false}}},
        WriteCase{"first block full by characters", {{511, false}}},
        WriteCase{"first block exceeded by characters", {{512, false}, {1, false}}},
        WriteCase{"first block exceeded by a write", {{300, false}, {300, true}}},
        WriteCase{"write filling the block exactly", {{1, false}, {510, true}}},
        WriteCase{"empty writes between", {{0, true}, {5, true}, {0, true}}},
        WriteCase{"around the kept size", {{kKept - 2, true}, {1, false}, {1, false}, {1, true}}},
        WriteCase{"long write after characters", {{40, false}, {100000, true}}},
        WriteCase{"characters after a long write", {{100000, true}, {3000, false}, {7, true}}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (c == ' ') {
                c = '_';
            }
        }
        return name;
    });

// A long value reaches the buffer as one write: it must cost one growth, not
// one per doubling of the block.
TEST(EchoTextTest, ALongWriteGrowsTheBlockOnce) {
    const std::wstring head = textOf(600, L'a');
    const std::wstring value = textOf(std::size_t{1} << 20, L'b');
    const std::wstring tail = textOf(LmEchoText::kRoomCharacters, L'c');
    LmEchoText buffer;
    std::wostream stream(&buffer);
    const unsigned long long before = allocationCount();
    for (const wchar_t c : head) {
        stream.put(c);
    }
    stream.write(value.data(), static_cast<std::streamsize>(value.size()));
    // What follows a long value (its closing quote and brackets) fits in the
    // room its growth leaves.
    stream.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    // The first block, its doubling at character 512, and one growth for the
    // value.
    EXPECT_EQ(allocationCount() - before, 3u);
    EXPECT_TRUE(std::wstring(buffer.terminated()) == head + value + tail);
}

struct KeepCase {
    const char* name;
    std::size_t length;
    bool oneWrite;
    bool kept;
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

class EchoTextReleaseTest : public ::testing::TestWithParam<KeepCase> {};

// release keeps a block of up to the kept size, so the next text of the same
// length allocates nothing, and gives a larger one back whole.
TEST_P(EchoTextReleaseTest, KeepsUpToTheBoundOnly) {
    const KeepCase& c = GetParam();
    const std::wstring text = textOf(c.length, L'k');
    LmEchoText buffer;
    std::wostream stream(&buffer);
    const long long before = liveBytes();
    const auto write = [&]() {
        if (c.oneWrite) {
            stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        } else {
            for (const wchar_t ch : text) {
                stream.put(ch);
            }
        }
    };
    write();
    buffer.release();
    EXPECT_EQ(buffer.size(), 0u);
    const long long held = liveBytes() - before;
    if (c.kept) {
        EXPECT_GT(held, 0);
        EXPECT_LE(held, static_cast<long long>(kKept * sizeof(wchar_t) + 64));
        const unsigned long long allocations = allocationCount();
        write();
        EXPECT_EQ(allocationCount(), allocations) << "the kept block was not reused";
        EXPECT_EQ(std::wstring(buffer.terminated()), text);
    } else {
        EXPECT_EQ(held, 0) << "bytes still held after the release";
        EXPECT_STREQ(buffer.terminated(), L"");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, EchoTextReleaseTest,
    ::testing::Values(KeepCase{"short", 100, false, true},
                      KeepCase{"largest kept, characters", kKept - 1, false, true},
                      KeepCase{"largest kept, one write", kKept - 1, true, true},
                      KeepCase{"smallest given back, characters", kKept, false, false},
                      KeepCase{"smallest given back, one write", kKept, true, false},
                      KeepCase{"long", std::size_t{4} << 20, true, false}),
    [](const ::testing::TestParamInfo<KeepCase>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (c == ' ' || c == ',') {
                c = '_';
            }
        }
        return name;
    });

class EchoTextMessageTest : public ::testing::TestWithParam<KeepCase> {};

// The host's string holds the text. A text in a kept block is copied, and the
// buffer keeps the text and the block; a larger one moves into it with its
// block: the text is allocated once, and once the message ends nothing is
// held.
TEST_P(EchoTextMessageTest, CopiesAKeptTextAndMovesALargerOne) {
    const KeepCase& c = GetParam();
    const std::wstring text = textOf(c.length, L'm');
    const long long before = liveBytes();
    LmEchoText buffer;
    std::wostream stream(&buffer);
    LumenfoldTest::countAllocationsFrom(c.length * sizeof(wchar_t));
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    bool same = false;
    bool kept = false;
    long long heldWithMessage = 0;
    {
        const Vantrel::Lumenfold::Common::LmString message = buffer.message();
        same = std::wstring_view(message.w_str(), message.length()) == text;
        kept = std::wstring_view(buffer.terminated(), buffer.size()) == text;
        heldWithMessage = liveBytes() - before;
    }
    const unsigned long long blocks = LumenfoldTest::countedAllocations();
    LumenfoldTest::countAllocationsFrom(0);
    const long long held = liveBytes() - before;
    EXPECT_TRUE(same) << "the message is not the text";
    EXPECT_EQ(kept, c.kept) << "the buffer's text after the message";
    if (c.kept) {
        EXPECT_EQ(blocks, 2u) << "the block and the copy";
        EXPECT_GT(held, 0);
        EXPECT_LE(held, static_cast<long long>(kKept * sizeof(wchar_t) + 64));
    } else {
        EXPECT_EQ(blocks, 1u) << "the text was copied";
        EXPECT_GT(heldWithMessage, static_cast<long long>(c.length * sizeof(wchar_t)));
        EXPECT_EQ(held, 0) << "bytes still held after the message";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, EchoTextMessageTest,
                         ::testing::Values(KeepCase{"short", 100, true, true},
                                           KeepCase{"largest kept", kKept - 1, true, true},
                                           KeepCase{"smallest moved", kKept, true, false},
                                           KeepCase{"long", std::size_t{4} << 20, true, false}),
                         [](const ::testing::TestParamInfo<KeepCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == ' ') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// A message that cannot be allocated leaves the text in the buffer, and a
// release then gives its block back.
TEST(EchoTextTest, AFailedMessageKeepsTheText) {
    const std::wstring text = textOf(kKept * 2, L'f');
    const long long before = liveBytes();
    LmEchoText buffer;
    std::wostream stream(&buffer);
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    {
        AllocationFailureGuard guard;
        LumenfoldTest::failAllocationsFrom(1);
        EXPECT_THROW(static_cast<void>(buffer.message()), std::bad_alloc);
    }
    EXPECT_EQ(std::wstring(buffer.terminated()), text);
    buffer.release();
    EXPECT_EQ(liveBytes(), before);
}

// A growth that cannot be allocated turns the stream bad and keeps what was
// written before; once memory is back, a cleared buffer and stream work.
TEST(EchoTextTest, AFailedGrowthKeepsTheTextWrittenBefore) {
    LmEchoText buffer;
    std::wostream stream(&buffer);
    stream << L"abc";
    const std::wstring value = textOf(1000, L'v');
    {
        AllocationFailureGuard guard;
        LumenfoldTest::failAllocationsFrom(1024);
        stream.write(value.data(), static_cast<std::streamsize>(value.size()));
    }
    EXPECT_TRUE(stream.bad());
    EXPECT_EQ(std::wstring(buffer.terminated()), L"abc");
    stream.clear();
    buffer.clear();
    stream.write(value.data(), static_cast<std::streamsize>(value.size()));
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(std::wstring(buffer.terminated()), value);
}

}  // namespace
