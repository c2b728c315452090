// Facets of an analytics action: the facet list, the order of the calls, the
// prefixing of their keys, records passed through, ownership and failures.
#include "analytics/LmAnalyticsFacet.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actions/ActionDoubles.h"

namespace {

using namespace LumenfoldTest;
using LF::IO::LmKeyValueFormatter;
using LF::IO::LmKeyValueSink;

void writeOneString(LmKeyValueSink& sink) {
    sink.writeString(L"k", L"v");
}

// Every operation a facet can reach through its sink, in place order.
void writeEverything(LmKeyValueSink& sink) {
    // The cast to a reference throws std::bad_cast if the sink is not a formatter. The sink handed
    // to a facet therefore has to be a formatter even when the action writes to a PlainSink, or
    // the plain half of the prefixing test would end in an exception.
    auto& formatter = dynamic_cast<LmKeyValueFormatter&>(sink);
    formatter.beginRecord(L"inner");
    sink.writeWordPair(L"w", std::numeric_limits<std::uintptr_t>::max(), 0x1234);
    sink.writeInt(L"i", -7);
    sink.writeDouble(L"d", 2.5);
    sink.writeString(L"s", L"text");
    sink.writeBool(L"b", true);
    sink.writeInt64(L"l", std::numeric_limits<std::int64_t>::min());
    sink.extraOperation();
    formatter.endRecord(L"inner");
}

template <typename Sink>
std::vector<SinkCall> callsOf(const LmAnalyticsBaseAction& action) {
    // Each call records into a fresh sink, so the result holds the calls of a single write and two
    // results can be compared directly.
    Sink sink;
    action.write(sink);
    return sink.calls;
}

// The calls after the thirteen record calls.
std::vector<SinkCall> facetCalls(const std::vector<SinkCall>& calls) {
    // The size check comes first because begin() + 13 would lie past the end of a shorter list.
    // Thirteen calls or fewer give an empty list; fifteen give the last two.
    return calls.size() <= 13 ? std::vector<SinkCall>()
                              : std::vector<SinkCall>(calls.begin() + 13, calls.end());
}

// The interface's own defaults for the two operations the library never calls.
TEST(ActionFacets, DefaultTypeNameIsTheNameAndDefaultKeysAreEmpty) {
    // The facet stays on the stack and is not given to an action, which would delete it. No writer
    // is needed, since write is not called.
    const TestFacet facet(L"geo", L"2", nullptr);
    const LF::Analytics::LmAnalyticsFacet& asFacet = facet;
    EXPECT_EQ(asFacet.getTypeName(), L"geo");
    EXPECT_TRUE(asFacet.getKeys().empty());
}

TEST(ActionFacets, FacetListAndVersionKeys) {
    struct Case {
        const char* name;
        std::vector<std::wstring> facets;
        const wchar_t* list;
    };
    // The separator goes between positions, whatever the names hold: an empty first name still
    // gives ", net" and an empty last one "geo, ". A single empty name gives the same list text as
    // no facet at all, so the two differ only in the facet calls that follow.
    const Case cases[] = {
        {"none", {}, L""},
        {"one", {L"geo"}, L"geo"},
        {"two", {L"geo", L"net"}, L"geo, net"},
        {"empty name first", {L"", L"net"}, L", net"},
        {"empty name last", {L"geo", L""}, L"geo, "},
        {"empty name alone", {L""}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
        std::vector<SinkCall> expected;
        for (const std::wstring& name : c.facets) {
            ASSERT_TRUE(action->addFacet(new TestFacet(name, L"1." + name, writeOneString)));
            // For geo this expects geo_version with 1.geo, then geo_k with v. An empty name still
            // gets the underscore, giving _version and _k.
            expected.push_back({"writeString", name + L"_version", L"1." + name});
            expected.push_back({"writeString", name + L"_k", L"v"});
        }
        const std::vector<SinkCall> calls = callsOf<RecordingSink>(*action);
        // Guards the index below: the facet list is the last of the thirteen record calls, at
        // index 12.
        ASSERT_GE(calls.size(), 13u);
        EXPECT_EQ(calls[12], (SinkCall{"writeString", L"facets_included", c.list}));
        EXPECT_EQ(facetCalls(calls), expected);
        // The key list never grows with the facets.
        EXPECT_EQ(action->getKeys().size(), 13u);
    }
}

TEST(ActionFacets, EachFacetIsAskedForVersionThenNameAndWritesAfterTheRecord) {
    // Declared before the action so that it outlives it: the facets also log their own deletion
    // when the action goes away at the end of the test.
    CallLog log;
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    ASSERT_TRUE(action->addFacet(new TestFacet(L"a", L"1", writeOneString, &log)));
    ASSERT_TRUE(action->addFacet(new TestFacet(L"b", L"2", writeOneString, &log)));

    const std::vector<SinkCall> calls = callsOf<RecordingSink>(*action);
    // Both names are read for the list before either facet writes, since the list belongs to the
    // record. Each facet is then finished before the next one starts, so the calls of a and b do
    // not interleave.
    EXPECT_EQ(log, (CallLog{"getName a", "getName b",                             // list
                            "getVersion a", "getName a", "getName a", "write a",  // facet a
                            "getVersion b", "getName b", "getName b", "write b"}));
    EXPECT_EQ(facetCalls(calls), (std::vector<SinkCall>{
                                     {"writeString", L"a_version", L"1"},
                                     {"writeString", L"a_k", L"v"},
                                     {"writeString", L"b_version", L"2"},
                                     {"writeString", L"b_k", L"v"},
                                 }));
}

TEST(ActionFacets, EveryWriteIsPrefixedAndRecordsPassOnlyToAFormatter) {
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    ASSERT_TRUE(action->addFacet(new TestFacet(L"a", L"1", writeEverything)));

    // Expected texts in the form the recording sinks store them: the word pair as two decimal
    // numbers joined by a comma, the double through std::to_wstring, which gives 2.500000.
    const std::vector<SinkCall> prefixedWrites = {
        {"writeWordPair", L"a_w",
         std::to_wstring(std::numeric_limits<std::uintptr_t>::max()) + L"," +
             std::to_wstring(0x1234)},
        {"writeInt", L"a_i", L"-7"},
        {"writeDouble", L"a_d", std::to_wstring(2.5)},
        {"writeString", L"a_s", L"text"},
        {"writeBool", L"a_b", L"true"},
        {"writeInt64", L"a_l", L"-9223372036854775808"},
    };

    // A formatter receives beginRecord and endRecord with the name unchanged;
    // the eighth operation stops at the prefixer.
    std::vector<SinkCall> expected = {{"writeString", L"a_version", L"1"},
                                      {"beginRecord", L"inner", L""}};
    expected.insert(expected.end(), prefixedWrites.begin(), prefixedWrites.end());
    expected.push_back({"endRecord", L"inner", L""});
    const std::vector<SinkCall> formatted = callsOf<RecordingSink>(*action);
    EXPECT_EQ(facetCalls(formatted), expected);

    // A plain sink still receives every prefixed write; records have nowhere
    // to go.
    expected = {{"writeString", L"a_version", L"1"}};
    expected.insert(expected.end(), prefixedWrites.begin(), prefixedWrites.end());
    const std::vector<SinkCall> plain = callsOf<PlainSink>(*action);
    EXPECT_EQ(facetCalls(plain), expected);
    ASSERT_GE(plain.size(), 13u);
    EXPECT_EQ(std::vector<SinkCall>(plain.begin(), plain.begin() + 13),
              std::vector<SinkCall>(formatted.begin(), formatted.begin() + 13));
}

TEST(ActionFacets, WritingTwiceGivesTheSameCalls) {
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    ASSERT_TRUE(action->addFacet(new TestFacet(L"a", L"1", writeEverything)));
    ASSERT_TRUE(action->addFacet(new TestFacet(L"b", L"2", writeOneString)));
    const std::vector<SinkCall> first = callsOf<RecordingSink>(*action);
    // Thirteen record calls, then nine from a (version, beginRecord, six writes, endRecord) and
    // two from b (version and its pair), 24 in all.
    EXPECT_EQ(first.size(), 13u + 9u + 2u);
    EXPECT_EQ(callsOf<RecordingSink>(*action), first);
    EXPECT_EQ(callsOf<PlainSink>(*action), callsOf<PlainSink>(*action));
}

TEST(ActionFacets, DeletingTheActionDeletesEachFacetOnceInListOrder) {
    CallLog log;
    int live = 0;
    LmAnalyticsBaseAction* action = makeAction();
    for (const wchar_t* name : {L"a", L"b", L"c"}) {
        ASSERT_TRUE(action->addFacet(new TestFacet(name, L"1", writeOneString, &log, &live)));
    }
    ASSERT_EQ(live, 3);
    // Deleting through LmLoggableEvent needs that base to have a virtual destructor; without one
    // the deletion of the facets could not be relied on.
    delete static_cast<LF::Logging::LmLoggableEvent*>(action);
    EXPECT_EQ(live, 0);
    EXPECT_EQ(log, (CallLog{"delete a", "delete b", "delete c"}));
}

TEST(ActionFacets, AddFacetRefusesNullAndADuplicate) {
    CallLog log;
    int live = 0;
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    const std::vector<SinkCall> bare = callsOf<RecordingSink>(*action);
    EXPECT_FALSE(action->addFacet(nullptr));
    EXPECT_EQ(callsOf<RecordingSink>(*action), bare);

    auto* facet = new TestFacet(L"a", L"1", writeOneString, &log, &live);
    ASSERT_TRUE(action->addFacet(facet));
    const std::vector<SinkCall> withFacet = callsOf<RecordingSink>(*action);
    // The second call passes the same pointer. Storing it twice would make the action delete the
    // facet twice, so it is refused. The false does not give the facet back to the caller: the
    // action still owns it from the first call.
    EXPECT_FALSE(action->addFacet(facet));
    EXPECT_EQ(callsOf<RecordingSink>(*action), withFacet);
    EXPECT_EQ(valueOf(withFacet, L"facets_included"), L"a");
    EXPECT_EQ(facetCalls(withFacet).size(), 2u);

    log.clear();
    action.reset();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(log, (CallLog{"delete a"}));
}

TEST(ActionFacets, AThrowingFacetKeepsEarlierWritesAndLeavesTheActionReusable) {
    // Captured by reference so that the same facet can be switched from failing to working;
    // declared before the action so that it outlives the lambda.
    bool fail = true;
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    ASSERT_TRUE(action->addFacet(new TestFacet(L"a", L"1", [&fail](LmKeyValueSink& sink) {
        sink.writeString(L"k1", L"v1");
        if (fail) {
            throw std::runtime_error("facet failed");
        }
        sink.writeString(L"k2", L"v2");
    })));
    ASSERT_TRUE(action->addFacet(new TestFacet(L"b", L"2", writeOneString)));

    RecordingSink failed;
    EXPECT_THROW(action->write(failed), std::runtime_error);
    // Thirteen record calls plus a_version and a_k1. Nothing already written is taken back, and
    // facet b is not reached.
    ASSERT_EQ(failed.calls.size(), 15u);
    EXPECT_EQ(facetCalls(failed.calls), (std::vector<SinkCall>{
                                            {"writeString", L"a_version", L"1"},
                                            {"writeString", L"a_k1", L"v1"},
                                        }));

    RecordingSink again;
    EXPECT_THROW(action->write(again), std::runtime_error);
    EXPECT_EQ(again.calls, failed.calls);

    fail = false;
    const std::vector<SinkCall> complete = callsOf<RecordingSink>(*action);
    ASSERT_EQ(complete.size(), 18u);
    EXPECT_EQ(std::vector<SinkCall>(complete.begin(), complete.begin() + 15), failed.calls);
    EXPECT_EQ(facetCalls(complete), (std::vector<SinkCall>{
                                        {"writeString", L"a_version", L"1"},
                                        {"writeString", L"a_k1", L"v1"},
                                        {"writeString", L"a_k2", L"v2"},
                                        {"writeString", L"b_version", L"2"},
                                        {"writeString", L"b_k", L"v"},
                                    }));
}

TEST(ActionFacets, ASinkFailingInsideAFacetStopsTheWrite) {
    std::unique_ptr<LmAnalyticsBaseAction> action(makeAction());
    ASSERT_TRUE(action->addFacet(new TestFacet(L"a", L"1", writeEverything)));
    const std::vector<SinkCall> full = callsOf<RecordingSink>(*action);
    // Indexes count from zero over the whole write: 13 is a_version, 14 is beginRecord and 17 is
    // a_d. The failing call is not recorded, so at 17 the sink holds exactly the 17 calls before
    // it.
    for (const long at : {13L, 14L, 17L}) {
        SCOPED_TRACE(at);
        RecordingSink sink;
        sink.throwAt = at;
        EXPECT_THROW(action->write(sink), std::runtime_error);
        EXPECT_EQ(sink.calls, std::vector<SinkCall>(
                                  full.begin(), full.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    // After three broken writes the action still gives the complete output, so a failure leaves no
    // prefix or position behind.
    EXPECT_EQ(callsOf<RecordingSink>(*action), full);
}

}  // namespace
