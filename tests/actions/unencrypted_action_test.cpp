// Anonymised submission of key-value events: which key is replaced, what the
// echo and the logger see, who owns the event, and what a failure leaves.
#include "analytics/LmAnalyticsLog.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "actions/ActionDoubles.h"

namespace {

using namespace LumenfoldTest;
using LF::Logging::LmKeyValueEvent;
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Computes the expected digest text apart from the code under test: the value's UTF-16LE bytes are
// digested and printed as 16 hex digits. Each wchar_t is narrowed to one char16_t, so where
// wchar_t is wider, values must stay within U+FFFF.
std::wstring expectedUuid(const std::wstring& value) {
    return hex16(referenceDigest(utf16le(std::u16string(value.begin(), value.end()))));
}

// Recording goes on only after the writes, so an expected call list starts with the submission's
// own getKeys and not with this setup.
void fill(ProbeEvent& event, const Pairs& pairs) {
    for (const auto& pair : pairs) {
        event.writeString(pair.first, pair.second);
    }
    event.recording = true;
}

// The call log and the live counts are fixture members because loggers and events still report to
// them while TearDown deletes them.
class UnencryptedAction : public ::testing::Test {
protected:
    // Ends the state even when an ASSERT has left the test early. The state is global, and a later
    // test may require that none exists.
    void TearDown() override { LmAnalyticsLog::cleanup(false); }

    // Initialised with the echo on; the logger shares the call log.
    RecordingLogger* start() {
        // The state owns the logger, so the returned pointer is good only until the next cleanup.
        // Flushing after each action is off, which is why no expected list holds "flush".
        auto* logger = new RecordingLogger(&calls);
        LmAnalyticsLog::initialize(logger, false, true);
        return logger;
    }

    CallLog calls;
    LiveCount live;
};

// A key matches when it contains "unencrypted" in exactly that letter case, anywhere in the key.
// Only the first match in key order is replaced; in "first of two", unencrypted_id keeps its value
// xyz.
TEST_F(UnencryptedAction, OnlyTheFirstMatchingKeyIsAnonymised) {
    struct Case {
        const char* name;
        Pairs pairs;
        int matched;  // index into pairs, or -1
    };
    const Case cases[] = {
        {"no match", {{L"name", L"Bob"}, {L"user_id", L"42"}}, -1},
        {"empty key list", {}, -1},
        {"first of two",
         {{L"name", L"Bob"}, {L"user_unencrypted", L"abc"}, {L"unencrypted_id", L"xyz"}},
         1},
        {"other letter cases", {{L"Unencrypted_id", L"p"}, {L"UNENCRYPTED", L"q"}}, -1},
        {"the word itself",
         {{L"Unencrypted_id", L"p"}, {L"UNENCRYPTED", L"q"}, {L"unencrypted", L"r"}},
         2},
        {"inside a longer key", {{L"xunencryptedx", L"s"}}, 0},
        {"one letter short", {{L"unencrypte", L"t"}}, -1},
        {"key with a full stop", {{L"a", L"1"}, {L"user.unencrypted", L"dot"}}, 1},
        {"earlier UUID replaced in place",
         {{L"UUID", L"old"}, {L"n", L"1"}, {L"unencrypted", L"abc"}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a match leaves the loop body early with its logger still installed.
        // Ending that state before the log is cleared keeps the old logger's "flush" and "delete
        // logger" out of this case's calls.
        LmAnalyticsLog::cleanup(false);
        calls.clear();
        CapturingLog log(&calls);
        RecordingLogger* logger = start();
        auto* event = new ProbeEvent(&live, &calls);
        fill(*event, c.pairs);

        LmAnalyticsLog::addUnencryptedAction(event);

        if (c.matched < 0) {
            // Taken over and deleted without any change, echo or hand-over.
            EXPECT_EQ(calls, (CallLog{"getKeys", "delete event"}));
            EXPECT_EQ(live.events, 0);
            EXPECT_TRUE(logger->events.empty());
            EXPECT_TRUE(log.messages.empty());
            continue;
        }
        const auto& match = c.pairs[static_cast<std::size_t>(c.matched)];
        const std::wstring uuid = expectedUuid(match.second);
        // The order matters: the value is read before its key is erased through the tree, and the
        // UUID is written before the echo and the hand-over. The single readString shows that no
        // other value is read.
        EXPECT_EQ(calls,
                  (CallLog{"getKeys", "readString " + narrow(match.first), "getValueTree",
                           "writeString UUID=" + narrow(uuid), "write", "message", "logEvent"}));
        ASSERT_EQ(logger->events.size(), 1u);
        EXPECT_EQ(logger->events[0].get(), event);

        Pairs expected;
        bool uuidSeen = false;
        // Builds the expected pairs in order. For {UUID=old, n=1, unencrypted=abc} with match 2,
        // UUID takes the digest at index 0, n is kept and index 2 is dropped, which leaves two
        // pairs and nothing to append.
        for (std::size_t i = 0; i < c.pairs.size(); ++i) {
            if (static_cast<int>(i) == c.matched) {
                continue;
            }
            uuidSeen = uuidSeen || c.pairs[i].first == L"UUID";
            expected.push_back(c.pairs[i].first == L"UUID" ? std::make_pair(c.pairs[i].first, uuid)
                                                           : c.pairs[i]);
        }
        if (!uuidSeen) {
            expected.emplace_back(L"UUID", uuid);
        }
        EXPECT_EQ(pairsOf(*event), expected);
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_NE(log.messages[0].find(L"\"UUID\": \"" + uuid + L"\""), std::wstring::npos);
        // The quotes restrict the search to the whole key, so a remaining longer key that merely
        // contains it would not count.
        EXPECT_EQ(log.messages[0].find(L"\"" + match.first + L"\""), std::wstring::npos);
        // Deletes the logger together with the event it holds; both raw pointers dangle from here
        // on.
        LmAnalyticsLog::cleanup(false);
        EXPECT_EQ(live.events, 0);
    }
}

// The digest is a literal here, so a change made alike in the helper and in the library still
// shows. The input is the six bytes 61 00 62 00 63 00.
TEST_F(UnencryptedAction, AbcIsSubmittedAsItsWorkedDigest) {
    CapturingLog log;
    RecordingLogger* logger = start();
    auto* event = new ProbeEvent(&live);
    fill(*event, {{L"name", L"Bob"}, {L"user_unencrypted", L"abc"}});

    LmAnalyticsLog::addUnencryptedAction(event);

    ASSERT_EQ(logger->events.size(), 1u);
    EXPECT_EQ(pairsOf(*event), (Pairs{{L"name", L"Bob"}, {L"UUID", L"cec64e159fd76c48"}}));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0],
              L"{\n    \"name\": \"Bob\",\n    \"UUID\": \"cec64e159fd76c48\"\n}\n");
}

TEST_F(UnencryptedAction, NeitherTheEchoNorTheLoggedEventHoldsTheClearText) {
    CapturingLog log;
    RecordingLogger* logger = start();
    auto* event = new ProbeEvent(&live);
    fill(*event, {{L"session", L"s-1"}, {L"user_unencrypted", L"jdoe-4711"}});

    LmAnalyticsLog::addUnencryptedAction(event);

    ASSERT_EQ(log.messages.size(), 1u);
    // Searches for a fragment of the value, so that a partly kept value is found too.
    EXPECT_EQ(log.messages[0].find(L"jdoe"), std::wstring::npos) << narrow(log.messages[0]);
    EXPECT_EQ(log.messages[0].find(L"user_unencrypted"), std::wstring::npos);

    ASSERT_EQ(logger->events.size(), 1u);
    RecordingSink sink;
    logger->events[0]->write(sink);
    // This loop would also pass if nothing had been written; the UUID check after it rules that
    // out.
    for (const SinkCall& c : sink.calls) {
        EXPECT_EQ(c.key.find(L"unencrypted"), std::wstring::npos);
        EXPECT_EQ(c.value.find(L"jdoe"), std::wstring::npos);
    }
    EXPECT_EQ(valueOf(sink.calls, L"UUID"), expectedUuid(L"jdoe-4711"));
    std::wstring text;
    // The logger keeps the event alive, so it can still be asked for the old key, which must be
    // gone from the event itself and not just from its output.
    event->recording = false;
    EXPECT_FALSE(event->readString(L"user_unencrypted", text));
}

// The key list decides whether there is a match, not the text read. With no text the key is still
// erased, and the digest of zero bytes is submitted.
TEST_F(UnencryptedAction, AValueTheReaderLeavesEmptyGivesTheEmptyDigest) {
    CapturingLog log;
    RecordingLogger* logger = start();
    auto* event = new ProbeEvent(&live);
    fill(*event, {{L"user_unencrypted", L"abc"}});
    event->readLeavesEmpty = true;

    LmAnalyticsLog::addUnencryptedAction(event);

    ASSERT_EQ(logger->events.size(), 1u);
    EXPECT_EQ(pairsOf(*event), (Pairs{{L"UUID", L"cbf29ce44fd0bfc1"}}));
}

// Anonymising comes before the check for a state, so the event is changed first and then deleted,
// without being written or echoed.
TEST_F(UnencryptedAction, WithoutAStateTheEventIsAnonymisedThenDeleted) {
    CapturingLog log(&calls);
    ASSERT_FALSE(LmAnalyticsLog::isInitialized());
    auto* event = new ProbeEvent(&live, &calls);
    fill(*event, {{L"user_unencrypted", L"abc"}});

    LmAnalyticsLog::addUnencryptedAction(event);

    EXPECT_EQ(calls, (CallLog{"getKeys", "readString user_unencrypted", "getValueTree",
                              "writeString UUID=cec64e159fd76c48", "delete event"}));
    EXPECT_EQ(live.events, 0);
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(UnencryptedAction, ANullEventDoesNothing) {
    CapturingLog log(&calls);
    RecordingLogger* logger = start();
    LmAnalyticsLog::addUnencryptedAction(nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logger->events.empty());
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
}

// Ownership passes only when the call succeeds. After an exception the caller still has to delete
// the event, and changes already made are not rolled back.
TEST_F(UnencryptedAction, AFailingEventStaysWithTheCallerInTheStateReached) {
    using Fail = ProbeEvent::Fail;
    const Pairs pairs = {{L"name", L"Bob"}, {L"user_unencrypted", L"abc"}};
    struct Case {
        const char* name;
        Fail fail;
        Pairs left;
    };
    const Case cases[] = {
        {"key list", Fail::GetKeys, pairs},
        {"reader", Fail::ReadString, pairs},
        {"value tree", Fail::ValueTree, pairs},
        {"writer", Fail::WriteString, {{L"name", L"Bob"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log;
        RecordingLogger* logger = start();
        std::unique_ptr<ProbeEvent> event(new ProbeEvent(&live));
        fill(*event, pairs);
        // Set after fill, whose own writes have to succeed.
        event->fail = c.fail;

        EXPECT_THROW(LmAnalyticsLog::addUnencryptedAction(event.get()), std::runtime_error);

        // A count of 0 here would mean that the call had deleted an event the unique_ptr still
        // owns.
        EXPECT_EQ(live.events, 1);
        event->recording = false;
        EXPECT_EQ(pairsOf(*event), c.left);
        EXPECT_TRUE(logger->events.empty());
        EXPECT_TRUE(log.messages.empty());
        event.reset();
        EXPECT_EQ(live.events, 0);
        LmAnalyticsLog::cleanup(false);
    }
}

TEST_F(UnencryptedAction, EveryRootChildWithTheMatchedKeyIsErased) {
    CapturingLog log;
    RecordingLogger* logger = start();
    auto* event = new ProbeEvent(&live);
    fill(*event, {{L"name", L"Bob"}, {L"user_unencrypted", L"first"}});
    event->recording = false;
    boost::property_tree::wptree& tree = event->getValueTree();
    // push_back adds a second child under the same key, where put would overwrite the first one.
    tree.push_back({L"user_unencrypted", boost::property_tree::wptree(L"second")});
    tree.push_back({L"user_unencrypted_2", boost::property_tree::wptree(L"third")});
    boost::property_tree::wptree nested(L"fourth");
    nested.push_back({L"inner", boost::property_tree::wptree(L"deep")});
    tree.push_back({L"user_unencrypted", nested});
    event->recording = true;

    LmAnalyticsLog::addUnencryptedAction(event);

    ASSERT_EQ(logger->events.size(), 1u);
    // The digest comes from the first value, while the erasure takes all root children with
    // exactly that key, including the nested one and its subtree. The key ending in _2 differs, so
    // its pair stays.
    EXPECT_EQ(pairsOf(*event), (Pairs{{L"name", L"Bob"},
                                      {L"user_unencrypted_2", L"third"},
                                      {L"UUID", expectedUuid(L"first")}}));
    ASSERT_EQ(log.messages.size(), 1u);
    // "third" is not in this list because its pair stays in the event.
    for (const wchar_t* clear : {L"first", L"second", L"fourth", L"deep"}) {
        EXPECT_EQ(log.messages[0].find(clear), std::wstring::npos) << narrow(clear);
    }
}

}  // namespace
