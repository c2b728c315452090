// The host's key-value event: its pairs, their order and their texts.
#include "host/LmKeyValueEvent.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "actions/ActionDoubles.h"
#include "logging/LmJsonLogTarget.h"

namespace {

using namespace LumenfoldTest;
using LF::Logging::LmKeyValueEvent;
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

TEST(KeyValueEvent, KeysKeepInsertionOrderAndAWriteReplacesInPlace) {
    LmKeyValueEvent event;
    event.writeString(L"b", L"1");
    event.writeString(L"a", L"2");
    event.writeString(L"c", L"3");
    // The second write to this key changes the value in its old place: the pairs stay b, a, c with
    // a now 4, and no fourth entry appears.
    event.writeString(L"a", L"4");
    const LF::Logging::LmLoggableEvent& loggable = event;
    EXPECT_EQ(loggable.getKeys(), (std::vector<std::wstring>{L"b", L"a", L"c"}));
    EXPECT_EQ(pairsOf(event), (Pairs{{L"b", L"1"}, {L"a", L"4"}, {L"c", L"3"}}));
}

TEST(KeyValueEvent, AKeyWithFullStopsIsOneChild) {
    LmKeyValueEvent event;
    event.writeString(L"user.name", L"x");
    event.writeString(L"user", L"y");
    const auto& tree = event.getValueTree();
    // In a property tree path a full stop separates levels, so an ordinary path put would store
    // user.name as name below user. Two top-level children, the first without children of its own,
    // show that the key is kept whole and does not clash with user.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.front().first, L"user.name");
    EXPECT_TRUE(tree.front().second.empty());
    std::wstring value;
    EXPECT_TRUE(event.readString(L"user.name", value));
    EXPECT_EQ(value, L"x");
    EXPECT_EQ(event.getKeys(), (std::vector<std::wstring>{L"user.name", L"user"}));
}

TEST(KeyValueEvent, TypedWritesAreStoredAsTheJsonTargetStoresThem) {
    struct Case {
        const char* name;
        std::function<void(LF::IO::LmKeyValueSink&)> write;
        const wchar_t* text;
    };
    // Each lambda runs against both the event and the JSON target, so one expected text covers the
    // two. Doubles keep 17 significant digits: 2.5 is exact and stays short, while 0.1 shows the
    // binary value nearest to it.
    const Case cases[] = {
        {"int", [](LF::IO::LmKeyValueSink& s) { s.writeInt(L"v", -5); }, L"-5"},
        {"int max",
         [](LF::IO::LmKeyValueSink& s) {
             s.writeInt(L"v", std::numeric_limits<std::int32_t>::max());
         },
         L"2147483647"},
        {"int64 min",
         [](LF::IO::LmKeyValueSink& s) {
             s.writeInt64(L"v", std::numeric_limits<std::int64_t>::min());
         },
         L"-9223372036854775808"},
        {"true", [](LF::IO::LmKeyValueSink& s) { s.writeBool(L"v", true); }, L"true"},
        {"false", [](LF::IO::LmKeyValueSink& s) { s.writeBool(L"v", false); }, L"false"},
        {"double", [](LF::IO::LmKeyValueSink& s) { s.writeDouble(L"v", 2.5); }, L"2.5"},
        {"double in full", [](LF::IO::LmKeyValueSink& s) { s.writeDouble(L"v", 0.1); },
         L"0.10000000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LmKeyValueEvent event;
        c.write(event);
        EXPECT_EQ(pairsOf(event), (Pairs{{L"v", c.text}}));

        std::wostringstream json;
        LF::Logging::LmJsonLogTarget target(json);
        target.beginRecord(L"");
        c.write(target);
        target.endRecord(L"");
        // Numbers and booleans are quoted as well, since both sides keep values as text.
        EXPECT_EQ(json.str(), L"{\n    \"v\": \"" + std::wstring(c.text) + L"\"\n}\n");
    }
}

TEST(KeyValueEvent, WordPairAndExtraOperationStoreNothing) {
    LmKeyValueEvent event;
    // Both calls are accepted silently; a caller that needs such a pair in the event has to write
    // it as one of the stored types.
    event.writeWordPair(L"w", 1, 2);
    event.extraOperation();
    EXPECT_TRUE(event.getKeys().empty());
}

TEST(KeyValueEvent, ReadsAnswerWhetherTheKeyIsThere) {
    LmKeyValueEvent event;
    event.writeString(L"name", L"Bob");
    event.writeInt64(L"count", 42);
    const LF::Logging::LmKeyValueSource& source = event;

    // A value that no read returns, so that a failed read can be seen to leave the output argument
    // alone. Name fails as well as absent, because keys are compared with their case.
    std::wstring text = L"keep";
    EXPECT_FALSE(source.readString(L"absent", text));
    EXPECT_EQ(text, L"keep");
    EXPECT_FALSE(source.readString(L"Name", text));
    EXPECT_EQ(text, L"keep");
    EXPECT_TRUE(source.readString(L"name", text));
    EXPECT_EQ(text, L"Bob");

    std::int64_t count = 0;
    EXPECT_TRUE(source.readInt64(L"count", count));
    EXPECT_EQ(count, 42);
    // The key exists but Bob does not parse as a number, so the read answers false and count keeps
    // 42. A caller cannot tell this from an absent key without hasKey.
    EXPECT_FALSE(source.readInt64(L"name", count));
    EXPECT_EQ(count, 42);
    EXPECT_TRUE(source.hasKey(L"count"));
    EXPECT_FALSE(source.hasKey(L"absent"));

    event.writeDouble(L"ratio", 2.5);
    event.writeBool(L"paired", true);
    double ratio = 0;
    EXPECT_TRUE(source.readDouble(L"ratio", ratio));
    EXPECT_EQ(ratio, 2.5);
    EXPECT_FALSE(source.readDouble(L"name", ratio));
    EXPECT_EQ(ratio, 2.5);
    bool paired = false;
    EXPECT_TRUE(source.readBool(L"paired", paired));
    EXPECT_TRUE(paired);
    EXPECT_FALSE(source.readBool(L"name", paired));
    EXPECT_TRUE(paired);
    EXPECT_FALSE(source.readBool(L"absent", paired));
    EXPECT_TRUE(paired);
}

TEST(KeyValueEvent, WriteHandsEveryPairToTheSinkInOrder) {
    LmKeyValueEvent event(L"Login");
    event.writeString(L"name", L"Bob");
    event.writeInt(L"age", 30);
    event.writeBool(L"admin", false);
    event.writeString(L"a.b", L"dotted");
    RecordingSink sink;
    static_cast<const LF::Logging::LmLoggableEvent&>(event).write(sink);
    // Values are stored as text, so each pair arrives as writeString, whatever type it was written
    // with: writeInt of 30 comes out as the string 30.
    EXPECT_EQ(sink.calls, (std::vector<SinkCall>{
                              {"writeString", L"name", L"Bob"},
                              {"writeString", L"age", L"30"},
                              {"writeString", L"admin", L"false"},
                              {"writeString", L"a.b", L"dotted"},
                          }));
    // The text given to the constructor comes back as the type name.
    EXPECT_EQ(event.getTypeName(), L"Login");
}

}  // namespace
