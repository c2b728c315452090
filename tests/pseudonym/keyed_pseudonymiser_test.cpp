// Keyed pseudonyms of key-value events: the digest each submission carries,
// the bytes it takes, which events are refused or deleted, who owns the event
// after a failure, and that the key shows up nowhere.
#include "pseudonym/LmKeyedPseudonymiser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "actions/ActionDoubles.h"
#include "host/LmLog.h"
#include "pseudonym/KeyedReference.h"

namespace {

using namespace LumenfoldTest;
using LF::Privacy::LmKeyedPseudonymiser;
using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Fixed, so that a test can work out the UUID it expects with referenceKeyedDigest instead of
// asking the class under test.
const unsigned char kKey[16] = {0x9f, 0x01, 0x7a, 0x44, 0xe2, 0x5b, 0xc8, 0x13,
                                0x60, 0xdd, 0x2e, 0x97, 0x35, 0xb1, 0x0c, 0xfa};

// The expected UUID, built apart from the library: code units to UTF-16LE bytes, the reference
// digest of those, then its sixteen hexadecimal digits.
std::wstring keyedUuid(const unsigned char* key, const std::u16string& units) {
    return hex16(referenceKeyedDigest(key, utf16le(units)));
}

// Copies each wchar_t into one char16_t, so it holds only for text up to U+FFFF. With a 32-bit
// wchar_t, 0x1F600 would be cut to 0xF600; such texts need the overload above with their units
// spelled out.
std::wstring keyedUuid(const unsigned char* key, const std::wstring& text) {
    return keyedUuid(key, std::u16string(text.begin(), text.end()));
}

void fill(ProbeEvent& event, const Pairs& pairs) {
    for (const auto& pair : pairs) {
        event.writeString(pair.first, pair.second);
    }
    // Switched on only after the writes, so that the call log begins with what the submission does
    // to the event and not with this set-up.
    event.recording = true;
}

class KeyedPseudonymiser : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed. The logger and the events it holds point at
    // calls and live, so they have to be deleted while those still exist.
    void TearDown() override { LmAnalyticsLog::cleanup(false); }

    // Initialised with the echo on; the logger shares the call log.
    RecordingLogger* start() {
        // Lets a test call start once per case: the earlier logger goes together with its events,
        // and the new one begins with an empty list. Pointers to the earlier logger or its events
        // are dangling from here on.
        LmAnalyticsLog::cleanup(false);
        auto* logger = new RecordingLogger(&calls);
        // The logger belongs to LmAnalyticsLog from here on and is deleted by cleanup; the pointer
        // returned is only for looking at it.
        LmAnalyticsLog::initialize(logger, false, true);
        return logger;
    }

    // The UUID that submitting an event holding value under
    // "user_unencrypted" through submit leaves in the logged event.
    template <typename Submit>
    std::wstring uuidOf(const std::wstring& value, Submit submit) {
        // A fresh logger for each call, so the size check below counts this submission alone. The
        // event of the previous call is deleted here, which is why the UUID is returned as a copy.
        RecordingLogger* logger = start();
        auto* event = new ProbeEvent(&live);
        fill(*event, {{L"user_unencrypted", value}});
        submit(event);
        // An event that was not logged may already have been deleted, so it must not be read. The
        // text returned instead is no digest, so the caller's comparison with one fails as well.
        if (logger->events.size() != 1u) {
            ADD_FAILURE() << "the event was not logged";
            return L"<not logged>";
        }
        // The logger still holds the event, so the pointer is valid; recording goes off to keep
        // this read out of the call log.
        event->recording = false;
        std::wstring uuid;
        EXPECT_TRUE(event->readString(L"UUID", uuid));
        return uuid;
    }

    // One list shared by event, logger and log file double, which is what lets a test check the
    // order of calls across the three.
    CallLog calls;
    // Counts the events alive, so a test can tell a deleted event from a kept one without touching
    // the pointer.
    LiveCount live;
    const LmKeyedPseudonymiser pseudonymiser{kKey};
};

TEST_F(KeyedPseudonymiser, SubmitsTheOneMatchingKeyAsItsDigest) {
    struct Case {
        const char* name;
        Pairs pairs;
        int matched;  // index into pairs, or -1
    };
    // The match is a case-sensitive search for "unencrypted" anywhere in the key: "xunencryptedx"
    // matches, "Unencrypted_id" does not. The full stop matters because a property tree reads it
    // as a path separator by default, and "user.unencrypted" has to be found and erased as one
    // key.
    const Case cases[] = {
        {"no match", {{L"name", L"Bob"}, {L"user_id", L"42"}}, -1},
        {"empty key list", {}, -1},
        {"other letter cases", {{L"Unencrypted_id", L"p"}, {L"UNENCRYPTED", L"q"}}, -1},
        {"one letter short", {{L"unencrypte", L"t"}}, -1},
        {"the word itself", {{L"Unencrypted_id", L"p"}, {L"unencrypted", L"r"}}, 1},
        {"inside a longer key", {{L"xunencryptedx", L"s"}}, 0},
        {"key with a full stop", {{L"a", L"1"}, {L"user.unencrypted", L"dot"}}, 1},
        {"earlier UUID replaced in place",
         {{L"UUID", L"old"}, {L"n", L"1"}, {L"unencrypted", L"abc"}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        CapturingLog log(&calls);
        RecordingLogger* logger = start();
        // Cleared a second time because start deletes the event logged in the previous round, and
        // that "delete event" would otherwise stand at the head of this round's calls.
        calls.clear();
        auto* event = new ProbeEvent(&live, &calls);
        fill(*event, c.pairs);

        pseudonymiser.addUnencryptedAction(event);

        if (c.matched < 0) {
            // Taken over and deleted without any change, echo or hand-over.
            EXPECT_EQ(calls, (CallLog{"getKeys", "delete event"}));
            EXPECT_EQ(live.events, 0);
            EXPECT_TRUE(logger->events.empty());
            EXPECT_TRUE(log.messages.empty());
            continue;
        }
        const auto& match = c.pairs[static_cast<std::size_t>(c.matched)];
        const std::wstring uuid = keyedUuid(kKey, match.second);
        // The order is part of the check. The clear text is read first, its key is erased through
        // the value tree, and only then is the UUID written; the echo ("write", "message") comes
        // before the hand-over to the logger. No "delete event" follows, since the logger keeps
        // the event.
        EXPECT_EQ(calls,
                  (CallLog{"getKeys", "readString " + narrow(match.first), "getValueTree",
                           "writeString UUID=" + narrow(uuid), "write", "message", "logEvent"}));
        ASSERT_EQ(logger->events.size(), 1u);
        // Rebuilds the pairs the event should end with: the matched one is dropped, a "UUID"
        // already there keeps its place with the new value, otherwise one is appended. So
        // UUID=old, n=1, unencrypted=abc becomes UUID=digest, n=1, while a=1, user.unencrypted=dot
        // becomes a=1, UUID=digest.
        Pairs expected;
        bool uuidSeen = false;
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
        // With its quotes the search is for the whole key, so a longer key containing the same
        // word would not be taken for it.
        EXPECT_EQ(log.messages[0].find(L"\"" + match.first + L"\""), std::wstring::npos);
    }
}

// Under the published vectors' key, a text whose UTF-16LE bytes are a
// vector's message is echoed as that vector's output read as a little-endian
// integer.
TEST_F(KeyedPseudonymiser, EchoesThePublishedVectorsAsLittleEndianIntegers) {
    struct Case {
        std::wstring value;  // UTF-16LE bytes 00 01 .. n-1
        const wchar_t* uuid;
    };
    // The first output byte is the least significant, so the digits show the bytes in reverse: 62
    // 24 .. f5 93 becomes 93f5 .. 2462. The expected texts are literals, so a mistake shared by
    // the library and the reference helpers would still show.
    const Case cases[] = {
        {L"", L"726fdb47dd0e0e31"},                          // 31 0e 0e dd 47 db 6f 72
        {L"\u0100", L"0d6c8009d9a94f5a"},                    // 5a 4f a9 d9 09 80 6c 0d
        {L"\u0100\u0302\u0504\u0706", L"93f5f5799a932462"},  // 62 24 93 9a 79 f5 f5 93
    };
    const LmKeyedPseudonymiser vectorKeyed(kVectorKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.uuid));
        CapturingLog log;
        RecordingLogger* logger = start();
        auto* event = new ProbeEvent(&live);
        fill(*event, {{L"name", L"Bob"}, {L"user_unencrypted", c.value}});

        vectorKeyed.addUnencryptedAction(event);

        ASSERT_EQ(logger->events.size(), 1u);
        ASSERT_EQ(log.messages.size(), 1u);
        // Compares the whole echo, which also fixes the indentation and the place of "UUID" after
        // the keys that stay.
        EXPECT_EQ(log.messages[0], L"{\n    \"name\": \"Bob\",\n    \"UUID\": \"" +
                                       std::wstring(c.uuid) + L"\"\n}\n");
    }
}

// Both submissions take exactly the UTF-16LE bytes of the listed code units:
// the facade's UUID is their FNV-1a digest, the keyed one their SipHash-2-4,
// each computed here from the bytes.
TEST_F(KeyedPseudonymiser, HashesTheBytesTheFacadeHashes) {
    // The units are written out by hand beside the text, so the expected bytes do not depend on a
    // conversion from wchar_t.
    struct Case {
        const char* name;
        std::wstring text;
        std::u16string units;
    };
    // One character as wchar_t holds it: a surrogate pair above U+FFFF where
    // wchar_t has 16 bits.
    const auto character = [](char32_t c) {
        // For 0x1F600, subtracting 0x10000 leaves 0xF600; its upper bits 0x3D give 0xD83D and its
        // lower ten bits 0x200 give 0xDE00.
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            return std::wstring{static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)),
                                static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
        }
        return std::wstring(1, static_cast<wchar_t>(c));
    };
    std::wstring astral;
    std::u16string astralUnits;
    // Each character is two code units, so the loop yields 256 units or 512 bytes, whatever the
    // width of wchar_t.
    for (int i = 0; i < 128; ++i) {
        astral += character(0x1F600);
        astralUnits += u"\xD83D\xDE00";
    }
    // Surrogates that form no pair are expected to be hashed as they stand, not replaced. Literals
    // such as u"\xD800" u"a" are split because the hexadecimal escape would otherwise take the "a"
    // as a further digit. The text with a NUL is given its length, since the constructor would
    // stop at the NUL without it.
    std::vector<Case> cases = {
        {"empty", L"", u""},
        {"ASCII", L"jane.doe@example.org", u"jane.doe@example.org"},
        {"BMP", L"\u00e9\u20ac\u4e2d\uffff", u"\u00e9\u20ac\u4e2d\uffff"},
        {"astral", character(0x1F600) + L"x", u"\xD83D\xDE00x"},
        {"highest character", character(0x10FFFF), u"\xDBFF\xDFFF"},
        {"lone high surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a",
         u"\xD800"
         u"a"},
        {"lone low surrogate", L"a" + std::wstring(1, static_cast<wchar_t>(0xDFFF)), u"a\xDFFF"},
        {"reversed pair", std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)},
         u"\xDE00\xD83D"},
        {"NUL inside", std::wstring(L"a\0b", 3), std::u16string(u"a\0b", 3)},
        // 128 astral characters fill the digest's stack buffer exactly; one
        // more needs the heap.
        {"128 astral", astral, astralUnits},
        {"129 astral", astral + character(0x1F600), astralUnits + u"\xD83D\xDE00"},
        {"long ASCII", std::wstring(5000, L'z'), std::u16string(5000, u'z')},
    };
    // Values no character has: only a 32-bit wchar_t holds them.
    if (sizeof(wchar_t) == 4) {
        // A value beyond the last code point counts as the single unit U+FFFD and leaves its
        // neighbours alone. In 16 bits the cast would turn 0x110000 into 0, a different text,
        // hence the check of the width.
        cases.push_back({"above U+10FFFF", std::wstring{L'a', static_cast<wchar_t>(0x110000), L'b'},
                         u"a\xFFFD"
                         u"b"});
        cases.push_back({"negative wchar_t", std::wstring(1, static_cast<wchar_t>(-1)), u"\xFFFD"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = utf16le(c.units);
        CapturingLog log;
        // Both submissions are held to the same byte vector, so a difference in how either one
        // encodes the text shows up as a wrong digest.
        EXPECT_EQ(uuidOf(c.text, [](ProbeEvent* e) { LmAnalyticsLog::addUnencryptedAction(e); }),
                  hex16(referenceDigest(bytes)));
        EXPECT_EQ(uuidOf(c.text, [this](ProbeEvent* e) { pseudonymiser.addUnencryptedAction(e); }),
                  hex16(referenceKeyedDigest(kKey, bytes)));
    }
}

TEST_F(KeyedPseudonymiser, OneKeyGivesOneDigestAndAnotherKeyAnother) {
    unsigned char oneBitOff[16];
    std::copy(std::begin(kKey), std::end(kKey), oneBitOff);
    // The smallest change, in the last byte, so a digest that left out the end of the key would
    // fail below.
    oneBitOff[15] ^= 0x01;
    const LmKeyedPseudonymiser other(oneBitOff);
    // Uses the constructor that takes a pointer and a size; it must give the same digests as the
    // one that takes the array.
    const LmKeyedPseudonymiser sameKeyAgain(kKey, sizeof kKey);
    CapturingLog log;
    std::vector<std::wstring> seen;
    for (const std::wstring value : {L"", L"1", L"2", L"jane.doe@example.org", L"4711"}) {
        SCOPED_TRACE(narrow(value));
        // Wraps uuidOf so that the same value can go through each pseudonymiser in turn; every
        // call starts a new logger.
        const auto submit = [value, this](const LmKeyedPseudonymiser& p) {
            return uuidOf(value, [&p](ProbeEvent* e) { p.addUnencryptedAction(e); });
        };
        const std::wstring first = submit(pseudonymiser);
        EXPECT_EQ(first.size(), 16u);
        EXPECT_EQ(submit(pseudonymiser), first);
        EXPECT_EQ(submit(sameKeyAgain), first);
        EXPECT_NE(submit(other), first);
        EXPECT_NE(first,
                  hex16(referenceDigest(utf16le(std::u16string(value.begin(), value.end())))))
            << "the keyed digest is the FNV-1a one";
        // Compares with every digest before it, so the five values are checked pairwise, in ten
        // comparisons.
        for (const std::wstring& earlier : seen) {
            EXPECT_NE(first, earlier);
        }
        seen.push_back(first);
    }
}

TEST_F(KeyedPseudonymiser, RefusesMoreThanOneMatchingKeyLeavingTheEventUntouched) {
    struct Case {
        const char* name;
        Pairs pairs;
        Pairs duplicates;  // pushed into the value tree, keys already present
    };
    // The last case holds the same key twice, which shows that entries are counted and not
    // distinct names.
    const Case cases[] = {
        {"two names", {{L"user_unencrypted", L"clear-1"}, {L"unencrypted_id", L"clear-2"}}, {}},
        {"three names, UUID present",
         {{L"UUID", L"uuid-0"},
          {L"a_unencrypted", L"clear-1"},
          {L"n", L"other-1"},
          {L"b_unencrypted", L"clear-2"},
          {L"unencrypted", L"clear-3"}},
         {}},
        {"one name twice",
         {{L"name", L"Bob"}, {L"user_unencrypted", L"clear-1"}},
         {{L"user_unencrypted", L"clear-2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog log(&calls);
        RecordingLogger* logger = start();
        calls.clear();
        // A refused event stays with the caller, so the test owns it and deletes it at the end of
        // each round.
        std::unique_ptr<ProbeEvent> event(new ProbeEvent(&live, &calls));
        fill(*event, c.pairs);
        event->recording = false;
        // Pushed straight into the tree because writeString replaces the value of a key already
        // present. Recording is off meanwhile, so this getValueTree does not show up among the
        // calls checked below.
        for (const auto& pair : c.duplicates) {
            event->getValueTree().push_back(
                {pair.first, boost::property_tree::wptree(pair.second)});
        }
        // A copy of the whole tree, so the comparison after the refusal covers order and
        // duplicates as well as values.
        const boost::property_tree::wptree before = event->getValueTree();
        event->recording = true;

        std::string message;
        try {
            pseudonymiser.addUnencryptedAction(event.get());
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            message = e.what();
        }

        // The refusal is decided from the key list alone, before a value is read or the tree is
        // touched.
        EXPECT_EQ(calls, (CallLog{"getKeys"})) << "read, changed or deleted before the refusal";
        event->recording = false;
        EXPECT_TRUE(event->getValueTree() == before);
        EXPECT_EQ(live.events, 1);
        EXPECT_TRUE(logger->events.empty());
        EXPECT_TRUE(log.messages.empty());
        EXPECT_NE(message.find("more than one key"), std::string::npos) << message;
        // The message must not quote a value from the event, neither the clear texts nor the
        // harmless ones.
        for (const Pairs* pairs : {&c.pairs, &c.duplicates}) {
            for (const auto& pair : *pairs) {
                EXPECT_EQ(message.find(narrow(pair.second)), std::string::npos) << message;
            }
        }
    }
}

TEST_F(KeyedPseudonymiser, AFailingEventStaysWithTheCallerWithoutTheClearTextLost) {
    using Fail = ProbeEvent::Fail;
    const Pairs pairs = {{L"name", L"Bob"}, {L"user_unencrypted", L"abc"}};
    struct Case {
        const char* name;
        Fail fail;
        Pairs left;
    };
    // The first three steps fail before anything is changed. When the writer fails, the matching
    // key has already been erased and no UUID written, so only the name is left.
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
        // Set after fill, so that the writes of the set-up go through and only the submission
        // meets the failure.
        event->fail = c.fail;

        // The event's own exception reaches the caller, who keeps the event; the unique_ptr
        // deletes it.
        EXPECT_THROW(pseudonymiser.addUnencryptedAction(event.get()), std::runtime_error);

        EXPECT_EQ(live.events, 1);
        event->recording = false;
        EXPECT_EQ(pairsOf(*event), c.left);
        EXPECT_TRUE(logger->events.empty());
        EXPECT_TRUE(log.messages.empty());
    }
}

TEST_F(KeyedPseudonymiser, WithoutAStateTheEventIsPseudonymisedThenDeleted) {
    CapturingLog log(&calls);
    // The test calls no start, so the library has no logger; this checks that nothing was left
    // initialised by an earlier test.
    ASSERT_FALSE(LmAnalyticsLog::isInitialized());
    auto* event = new ProbeEvent(&live, &calls);
    fill(*event, {{L"user_unencrypted", L"abc"}});

    pseudonymiser.addUnencryptedAction(event);

    // The event is changed just as with a logger, but "write", "message" and "logEvent" are
    // missing: it is deleted without an echo.
    EXPECT_EQ(calls,
              (CallLog{"getKeys", "readString user_unencrypted", "getValueTree",
                       "writeString UUID=" + narrow(keyedUuid(kKey, L"abc")), "delete event"}));
    EXPECT_EQ(live.events, 0);
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(KeyedPseudonymiser, ANullEventDoesNothing) {
    CapturingLog log(&calls);
    RecordingLogger* logger = start();
    calls.clear();
    pseudonymiser.addUnencryptedAction(nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logger->events.empty());
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
}

TEST_F(KeyedPseudonymiser, RefusesKeysThatAreNotSixteenFilledBytes) {
    const unsigned char zeros[16] = {};
    const unsigned char seventeen[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    struct Case {
        const char* name;
        const unsigned char* key;
        std::size_t size;
    };
    // The short sizes come with a valid key, so the size alone is the reason for refusal; the
    // seventeen bytes are a real array, so pointer and size agree there too.
    const Case cases[] = {
        {"null", nullptr, 16},
        {"empty", kKey, 0},
        {"15 bytes", kKey, 15},
        {"17 bytes", seventeen, 17},
        {"sixteen zero bytes", zeros, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(LmKeyedPseudonymiser(c.key, c.size), std::invalid_argument);
    }
    // The braces are needed: with parentheses this statement would declare a variable named zeros
    // instead of constructing from the array.
    EXPECT_THROW(LmKeyedPseudonymiser{zeros}, std::invalid_argument);
    // One non-zero byte is a key.
    unsigned char lastByteSet[16] = {};
    // The byte set is the last one, so a check for zeros that stopped early would refuse this key.
    lastByteSet[15] = 1;
    EXPECT_NO_THROW(LmKeyedPseudonymiser{lastByteSet});
}

// The host's log file on a temporary file, the current log file while it
// lives; the previous one is put back when it goes.
class TempLogFile {
public:
    // The current log file is noted before open replaces it. The path is a writable array because
    // mkstemp puts the real name over the X's; its descriptor is closed at once, as the log opens
    // the file by name.
    TempLogFile() : mPrevious(LF::Utility::Log::LmLog::getLogFile()) {
        char path[] = "/tmp/lumenfold-pseudonym-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            close(fd);
        }
        mPath = path;
        mOpened = LF::Utility::Log::LmLog::open(mPath);
    }
    // The temporary log is closed while it is still the current one; after the previous log is put
    // back, close would act on that instead.
    ~TempLogFile() {
        LF::Utility::Log::LmLog::close();
        LF::Utility::Log::LmLog::setLogFile(mPrevious);
        std::remove(mPath.c_str());
    }
    std::string bytes() const {
        // Flushed first, because the file is read through a second stream that sees only what has
        // been written out. The text returned on failure has no "UUID" in it, so the key test
        // stops there instead of searching an empty file.
        if (!mOpened || !LF::Utility::Log::LmLog::getLogFile()->flush()) {
            return "<the log file failed>";
        }
        std::ifstream in(mPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    LF::Utility::Log::LmLog* mPrevious;
    std::string mPath;
    bool mOpened = false;
};

// The forms in which a key could leak into a text: its raw bytes, its bytes in
// hexadecimal (either case), and its two halves as the 64-bit integers SipHash
// reads them as, in the digest's own format.
std::vector<std::string> keyForms(const unsigned char (&key)[16]) {
    std::vector<std::string> forms;
    // The length is given because a key may hold zero bytes, at which a plain C string would end.
    forms.emplace_back(reinterpret_cast<const char*>(key), 16);
    for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
        std::string hex;
        for (const unsigned char b : key) {
            hex += digits[b >> 4];
            hex += digits[b & 0xF];
        }
        forms.push_back(hex);
    }
    // Byte 7 of each half goes in first and ends up highest, a little-endian reading. The half
    // "K3y!pSeu", bytes 4b 33 79 21 70 53 65 75, gives 756553702179334b.
    for (int half = 0; half < 2; ++half) {
        std::uint64_t word = 0;
        for (int i = 7; i >= 0; --i) {
            word = (word << 8) | key[half * 8 + i];
        }
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(word));
        forms.emplace_back(text);
    }
    return forms;
}

// Keeps the low byte of each character. That is exact up to 0xFF, so a key copied byte by byte
// into a wide text comes out as its raw form again.
std::string bytesOf(const std::wstring& text) {
    std::string bytes;
    for (const wchar_t c : text) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

TEST_F(KeyedPseudonymiser, TheKeyAppearsInNoOutputOrMessage) {
    // Printable, so that a raw copy in the UTF-8 log file or a wide text is
    // found too.
    const unsigned char key[16] = {'K', '3', 'y', '!', 'p', 'S', 'e', 'u',
                                   'd', '0', '#', 'n', 'y', 'm', 'Q', 'z'};
    const LmKeyedPseudonymiser keyed(key);
    // Opened before the submission, so that the echo goes into this file.
    TempLogFile file;
    RecordingLogger* logger = start();
    auto* event = new ProbeEvent(&live);
    fill(*event, {{L"name", L"Bob"}, {L"user_unencrypted", L"jdoe-4711"}});
    keyed.addUnencryptedAction(event);
    ASSERT_EQ(logger->events.size(), 1u);

    std::vector<std::pair<std::string, std::string>> outputs;  // where, what
    outputs.emplace_back("log file", file.bytes());
    // Proves that the echo reached the file; without it the search for the key would pass on an
    // empty text.
    ASSERT_NE(outputs.back().second.find("\"UUID\""), std::string::npos) << "nothing echoed";
    RecordingSink sink;
    // Writes the logged event into a sink, so the search covers every key and value it hands out
    // and not only the echo.
    logger->events[0]->write(sink);
    std::string logged;
    for (const SinkCall& call : sink.calls) {
        logged += bytesOf(call.key) + "=" + bytesOf(call.value) + "\n";
    }
    outputs.emplace_back("logged event", logged);

    auto* twoKeys = new ProbeEvent(&live);
    // The refusal leaves the event with the caller, so it is owned here while the raw pointer is
    // submitted.
    std::unique_ptr<ProbeEvent> refused(twoKeys);
    fill(*twoKeys, {{L"a_unencrypted", L"1"}, {L"b_unencrypted", L"2"}});
    const unsigned char zeros[16] = {};
    const auto messageOf = [](const auto& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("<nothing thrown>");
    };
    outputs.emplace_back("refusal", messageOf([&] { keyed.addUnencryptedAction(twoKeys); }));
    outputs.emplace_back("short key", messageOf([&] { LmKeyedPseudonymiser(key, 15); }));
    outputs.emplace_back("long key", messageOf([&] { LmKeyedPseudonymiser(key, 17); }));
    outputs.emplace_back("zero key", messageOf([&] { LmKeyedPseudonymiser{zeros}; }));

    for (const auto& output : outputs) {
        SCOPED_TRACE(output.first);
        EXPECT_NE(output.second.find_first_not_of(' '), std::string::npos) << "nothing to search";
        // Each of the six outputs is searched for five forms: the raw bytes, two spellings in
        // hexadecimal and the two halves as integers.
        for (const std::string& form : keyForms(key)) {
            EXPECT_EQ(output.second.find(form), std::string::npos) << form << " in\n"
                                                                   << output.second;
        }
    }
}

}  // namespace
