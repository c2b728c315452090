// The uploader's judgement of answers, its waits, its bodies and its
// settings, without a server.
#include "upload/LmRetryPolicy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <zlib.h>

#include "store/LmEventStore.h"
#include "store/LmStoreError.h"
#include "store/LmStoreId.h"
#include "store/StoreDoubles.h"
#include "storeexport/LmStoreExport.h"
#include "upload/LmHttpTransport.h"
#include "upload/LmStoreUploader.h"
#include "upload/LmUploadEncoding.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Upload::LmHttpOutcome;
using LF::Upload::LmVerdict;
using Transfer = LmHttpOutcome::Transfer;
using std::chrono::milliseconds;
using namespace LumenfoldStoreTest;

LmHttpOutcome answer(long status, std::string body = "") {
    LmHttpOutcome o;
    o.status = status;
    o.body = std::move(body);
    return o;
}

LmHttpOutcome failed(Transfer transfer) {
    LmHttpOutcome o;
    o.transfer = transfer;
    return o;
}

struct VerdictCase {
    const char* name;
    LmHttpOutcome outcome;
    LmVerdict otlp;
    LmVerdict clickHouse;
};

TEST(UploadVerdict, AnswersAndTransfersOfBothSinks) {
    const VerdictCase cases[] = {
        {"200", answer(200), LmVerdict::Accepted, LmVerdict::Accepted},
        {"204", answer(204), LmVerdict::Accepted, LmVerdict::Accepted},
        {"429", answer(429), LmVerdict::Transient, LmVerdict::Transient},
        {"502", answer(502), LmVerdict::Transient, LmVerdict::Transient},
        {"503", answer(503), LmVerdict::Transient, LmVerdict::Transient},
        {"504", answer(504), LmVerdict::Transient, LmVerdict::Transient},
        {"400", answer(400), LmVerdict::Permanent, LmVerdict::Permanent},
        {"413", answer(413), LmVerdict::Permanent, LmVerdict::Permanent},
        {"500 without a code", answer(500), LmVerdict::Permanent, LmVerdict::Permanent},
        {"401", answer(401), LmVerdict::Fatal, LmVerdict::Fatal},
        {"403", answer(403), LmVerdict::Fatal, LmVerdict::Fatal},
        {"404", answer(404), LmVerdict::Fatal, LmVerdict::Fatal},
        {"timeout", failed(Transfer::TimedOut), LmVerdict::Transient, LmVerdict::Transient},
        {"broken", failed(Transfer::Broken), LmVerdict::Transient, LmVerdict::Transient},
        {"unresolved", failed(Transfer::Unreachable), LmVerdict::Transient, LmVerdict::Transient},
        {"refused request", failed(Transfer::Refused), LmVerdict::Fatal, LmVerdict::Fatal},
        // ClickHouse's code decides over the status, for ClickHouse only.
        {"parse error as 500",
         answer(500, "Code: 27, e.displayText() = DB::Exception: Cannot parse input"),
         LmVerdict::Permanent, LmVerdict::Permanent},
        {"too many parts as 500", answer(500, "Code: 252. DB::Exception: Too many parts"),
         LmVerdict::Permanent, LmVerdict::Transient},
        {"memory limit as 500", answer(500, "Code: 241. DB::Exception: Memory limit"),
         LmVerdict::Permanent, LmVerdict::Transient},
        {"timeout as 500", answer(500, "Code: 159. DB::Exception: Timeout exceeded"),
         LmVerdict::Permanent, LmVerdict::Transient},
        {"type mismatch as 400", answer(400, "Code: 53. DB::Exception: Type mismatch"),
         LmVerdict::Permanent, LmVerdict::Permanent},
        {"unknown table as 404", answer(404, "Code: 60. DB::Exception: Table doesn't exist"),
         LmVerdict::Fatal, LmVerdict::Fatal},
        {"wrong password as 500", answer(500, "Code: 193. DB::Exception: Wrong password"),
         LmVerdict::Permanent, LmVerdict::Fatal},
        {"503 with a data code", answer(503, "Code: 27. DB::Exception: Cannot parse"),
         LmVerdict::Transient, LmVerdict::Permanent},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LF::Upload::classifyOtlp(c.outcome), c.otlp);
        EXPECT_EQ(LF::Upload::classifyClickHouse(c.outcome), c.clickHouse);
    }
}

TEST(UploadVerdict, ClickHouseErrorCodeIsReadOnlyWhereItOpensTheMessage) {
    const std::pair<const char*, int> found[] = {
        {"Code: 27, e.displayText() = DB::Exception: x", 27},
        {"Code: 252. DB::Exception: Too many parts (300)", 252},
        {"Code: 6\n", 6},
    };
    for (const auto& [body, code] : found) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(LF::Upload::clickHouseErrorCode(body).has_value());
        EXPECT_EQ(*LF::Upload::clickHouseErrorCode(body), code);
    }
    const char* none[] = {
        "",
        "Code:",
        "Code: x",
        "Code: 1234567",
        "Bad Gateway",
        "<html>a proxy page that quotes an error far into its text, Code: 27</html>"};
    for (const char* body : none) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(LF::Upload::clickHouseErrorCode(body).has_value());
    }
}

TEST(UploadRetryAfter, SecondsAndHttpDatesAgainstTheInjectedTime) {
    // Wed, 21 Oct 2015 07:28:00 GMT
    const auto now = std::chrono::system_clock::from_time_t(1445412480);
    struct Case {
        const char* value;
        bool valid;
        long long ms;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"5", true, 5000},
        {" 120 ", true, 120000},
        {"99999999", true, 24LL * 3600 * 1000},
        {"Wed, 21 Oct 2015 07:28:30 GMT", true, 30000},
        {"Wednesday, 21-Oct-15 07:29:00 GMT", true, 60000},
        {"Wed Oct 21 07:28:10 2015", true, 10000},
        {"Wed, 21 Oct 2015 07:00:00 GMT", true, 0},  // in the past
        {"", false, 0},
        {"soon", false, 0},
        {"-5", false, 0},
        {"1.5", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto wait = LF::Upload::parseRetryAfter(c.value, now);
        ASSERT_EQ(wait.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(wait->count(), c.ms);
        }
    }
}

TEST(UploadBackoff, FullJitterUnderADoublingCeilingThatIsCappedAndResetAfterSuccess) {
    std::uint64_t draw = 0;
    LF::Upload::LmBackoff backoff(milliseconds(100), milliseconds(1000), milliseconds(5000),
                                  [&draw] { return draw; });
    // A draw equal to the ceiling answers the ceiling (draw % (ceiling + 1)):
    // 100, 200, 400, 800, then the cap.
    const long long expected[] = {100, 200, 400, 800, 1000, 1000, 1000};
    for (long long ceiling : expected) {
        draw = static_cast<std::uint64_t>(ceiling);
        EXPECT_EQ(backoff.next(std::nullopt).count(), ceiling);
    }
    // Full jitter: any draw lands in [0, ceiling].
    backoff.reset();
    for (std::uint64_t d : {0ULL, 1ULL, 77ULL, 100ULL, 101ULL, 123456789ULL}) {
        draw = d;
        const long long wait = backoff.next(std::nullopt).count();
        EXPECT_GE(wait, 0);
        EXPECT_LE(wait, 1000);
    }
    backoff.reset();
    draw = 0;
    EXPECT_EQ(backoff.next(std::nullopt).count(), 0);
    draw = 100;
    EXPECT_EQ(backoff.next(std::nullopt).count(), 100);  // second ceiling 200: 100 % 201
    // Retry-After replaces the draw, capped, and still counts as an attempt.
    EXPECT_EQ(backoff.next(milliseconds(3000)).count(), 3000);
    EXPECT_EQ(backoff.next(milliseconds(600000)).count(), 5000);
    EXPECT_EQ(backoff.attempt(), 4u);
    backoff.reset();
    draw = 100;
    EXPECT_EQ(backoff.next(std::nullopt).count(), 100);
    // Hundreds of failures in a row neither overflow nor pass the cap.
    for (int i = 0; i < 500; ++i) {
        draw = std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i);
        EXPECT_LE(backoff.next(std::nullopt).count(), 1000);
    }
}

LmStoredEvent sampleEvent() {
    LmStoredEvent e;
    e.id = 42;
    e.loggedAtMicros = 1709802302000120;  // 2024-03-07T09:05:02.000120Z
    e.typeName = L"Screen\"View";
    e.fields = {textField(L"screen", L"a\"b\\c\u2028\U0001F600"),
                int32Field(L"n", -7),
                int64Field(L"big", 9007199254740993LL),
                doubleField(L"ratio", 0.1),
                doubleField(L"nan", std::nan("")),
                boolField(L"ok", true),
                textField(L"lone", std::wstring(1, static_cast<wchar_t>(0xD800)))};
    return e;
}

TEST(UploadEncoding, ClickHouseRowHoldsTheLayoutAndTheJsonLinesFieldsExactly) {
    const LmStoredEvent e = sampleEvent();
    std::string row;
    LF::Upload::appendClickHouseRow("0123456789abcdef0123456789abcdef", e, row);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.back(), '\n');
    EXPECT_EQ(row.find('\n'), row.size() - 1) << "one object a line";
    const nlohmann::json j = nlohmann::json::parse(row);
    EXPECT_EQ(j["store_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(j["event_id"], 42);
    EXPECT_EQ(j["event_date"], "2024-03-07");
    EXPECT_EQ(j["logged_at"], "1709802302");
    EXPECT_EQ(j["logged_at_micros"], 1709802302000120LL);
    EXPECT_EQ(j["type"], "Screen\"View");
    // The fields text is the JSON Lines line's "fields" member, byte for byte.
    std::string line;
    LF::StoreExport::appendJsonLine(e, line);
    const std::string fields = j["fields"];
    EXPECT_NE(line.find(",\"fields\":" + fields + "}\n"), std::string::npos) << fields;
    EXPECT_EQ(nlohmann::json::parse(line)["fields"], nlohmann::json::parse(fields));
    EXPECT_EQ(j["field_keys"],
              nlohmann::json::array({"screen", "n", "big", "ratio", "nan", "ok", "lone"}));
    EXPECT_EQ(j["field_values"],
              nlohmann::json::array({"a\"b\\c\u2028\U0001F600", "-7", "9007199254740993",
                                     "0.10000000000000001", "", "true", "\uFFFD"}));
}

TEST(UploadEncoding, ClickHouseTimeOutsideDateTimeIsWrittenAsItsBound) {
    LmStoredEvent e;
    e.id = 1;
    e.typeName = L"T";
    for (const auto& [micros, seconds, date] :
         {std::tuple<std::int64_t, const char*, const char*>{-1, "0", "1970-01-01"},
          {std::numeric_limits<std::int64_t>::min(), "0", "1970-01-01"},
          {std::numeric_limits<std::int64_t>::max(), "4294967295", "2106-02-07"}}) {
        e.loggedAtMicros = micros;
        std::string row;
        LF::Upload::appendClickHouseRow(std::string(32, 'a'), e, row);
        const nlohmann::json j = nlohmann::json::parse(row);
        EXPECT_EQ(j["logged_at"], seconds) << micros;
        EXPECT_EQ(j["event_date"], date) << micros;
        EXPECT_EQ(j["logged_at_micros"], micros);
    }
}

TEST(UploadEncoding, OtlpRecordsCarryTheStoreAndEventIdsFirst) {
    std::vector<LmStoredEvent> events = {sampleEvent(), sampleEvent()};
    events[1].id = 43;
    std::string body;
    LF::StoreExport::appendOtlpLine(events, 0, 2, "1.0.0", body, std::string(32, 'f'));
    const nlohmann::json j = nlohmann::json::parse(body);
    const auto& records = j["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& a = records[i]["attributes"];
        EXPECT_EQ(a[0]["key"], "lumenfold.store_id");
        EXPECT_EQ(a[0]["value"]["stringValue"], std::string(32, 'f'));
        EXPECT_EQ(a[1]["key"], "lumenfold.event_id");
        // OTLP/JSON: a 64-bit integer is a decimal text.
        EXPECT_EQ(a[1]["value"]["intValue"], std::to_string(events[i].id));
        EXPECT_EQ(a.size(), events[i].fields.size() + 2);
    }
    // Without a store id, the export's form is unchanged.
    std::string plain;
    LF::StoreExport::appendOtlpLine(events, 0, 2, "1.0.0", plain);
    EXPECT_EQ(plain.find("lumenfold.store_id"), std::string::npos);
}

TEST(UploadEncoding, NamesTheUploaderPutsIntoSqlAndIdsItSends) {
    const std::pair<const char*, bool> tables[] = {{"lumenfold_events", true},
                                                   {"analytics.lumenfold_events", true},
                                                   {"_t1", true},
                                                   {"", false},
                                                   {"1table", false},
                                                   {"a.b.c", false},
                                                   {"a.", false},
                                                   {".a", false},
                                                   {"events; DROP TABLE x", false},
                                                   {"ev`ents", false},
                                                   {"ev ents", false},
                                                   {"évènements", false}};
    for (const auto& [name, ok] : tables) {
        EXPECT_EQ(LF::Upload::isSafeTableName(name), ok) << name;
    }
    EXPECT_TRUE(LF::Store::Detail::isStoreId("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(LF::Store::Detail::isStoreId("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(LF::Store::Detail::isStoreId("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(LF::Store::Detail::isStoreId("0123456789abcdef0123456789abcde\""));
}

TEST(UploadTransport, MessagesNeverShowCredentialsOfTheUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8123/", "http://127.0.0.1:8123/"},
        {"https://user:s3cret@host:8443/path?x=1", "https://***@host:8443/path?..."},
        {"http://host/?user=u&password=s3cret", "http://host/?..."},
        {"http://tok@host", "http://***@host"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(LF::Upload::redactUrl(url), shown);
    }
}

TEST(UploadTransport, HeadersMustBeOneLineOfNameAndValueAndAreNeverNamedInTheRefusal) {
    const char* bad[] = {"NoColon", ": value", "Bad Name: v", "X-Token: abc\r\nX-Evil: 1",
                         "X-Token: abc\ndef"};
    for (const char* header : bad) {
        LF::Upload::LmTransportSettings s;
        s.headers = {header};
        try {
            LF::Upload::LmHttpTransport transport(s);
            ADD_FAILURE() << "accepted " << header;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
        }
    }
    LF::Upload::LmTransportSettings good;
    good.headers = {"Authorization: Bearer abc", "X-Empty:"};
    EXPECT_NO_THROW(LF::Upload::LmHttpTransport transport(good));
}

// A receiver may echo the request's headers in its answer, which the
// uploader shows and keeps as a refused row's reason.
TEST(UploadTransport, AnAnswerShowsNoValueOfTheHeadersSent) {
    const std::vector<std::string> headers = {"Authorization: Bearer tok-1234-abcd",
                                              "X-Api-Key:  key-5678  ", "X-Empty:"};
    struct Case {
        const char* answer;
        const char* shown;
    };
    const Case cases[] = {
        {"bad request", "bad request"},
        {R"({"authorization":"Bearer tok-1234-abcd"})", R"({"authorization":"***"})"},
        {"token tok-1234-abcd refused, again tok-1234-abcd", "token *** refused, again ***"},
        {"x-api-key: key-5678", "x-api-key: ***"},
        // Cut short by the answer's bound: the start of a value at its end.
        {"refused: Bearer tok-12", "refused: ***"},
        {"refused: key-", "refused: ***"},
        // Shorter starts name nothing; "Bearer" alone is no secret.
        {"refused: tok", "refused: tok"},
        {"Bearer is the scheme", "Bearer is the scheme"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LF::Upload::withoutHeaderValues(c.answer, headers), c.shown) << c.answer;
    }
    EXPECT_EQ(LF::Upload::withoutHeaderValues("tok-1234-abcd", {}), "tok-1234-abcd");
}

TEST(UploadTransport, GzipBodiesInflateBackToTheSameBytes) {
    std::string data;
    for (int i = 0; i < 10000; ++i) {
        data += "{\"key\":\"value " + std::to_string(i) + "\"}";
    }
    data.push_back('\0');
    std::string packed;
    LF::Upload::gzipCompress(data, packed);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_LT(packed.size(), data.size() / 4);
    // The gzip trailer holds the length of the data.
    const auto* t = reinterpret_cast<const unsigned char*>(packed.data() + packed.size() - 4);
    EXPECT_EQ(static_cast<std::size_t>(t[0] | t[1] << 8 | t[2] << 16 | t[3] << 24), data.size());
}

// zlib on its own, a stream of its own for each body: the reference.
std::string gzipAlone(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string gunzip(const char* data, std::size_t size) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out;
    char chunk[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    return out;
}

TEST(UploadTransport, AReusedGzipStreamGivesEachBodyTheBytesOfAFreshOne) {
    std::string large;
    for (int i = 0; i < 20000; ++i) {
        large += "{\"key\":\"value " + std::to_string(i * 7919 % 10007) + "\"}";
    }
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1664525u + 1013904223u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    // Larger and smaller in turn, so that the kept buffer is reused with
    // old bytes in it, and an empty body.
    const std::vector<std::string> bodies = {large,
                                             "{}",
                                             std::string(),
                                             noise,
                                             large.substr(0, 999),
                                             large + large,
                                             std::string(1, '\0')};
    LF::Upload::LmGzipStream stream;
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        stream.compress(body.data(), body.size());
        const std::string packed(stream.data(), stream.size());
        EXPECT_TRUE(packed == gzipAlone(body));
        EXPECT_TRUE(gunzip(stream.data(), stream.size()) == body);
        std::string once;
        LF::Upload::gzipCompress(body, once);
        EXPECT_TRUE(once == packed);
    }
}

TEST(UploadSettings, SettingsThatCannotWorkAreRefusedBeforeAnythingIsSent) {
    TempDir dir;
    {
        LF::Store::LmEventStore store(dir.file("s.db"));
        store.logEvent(sequenceEvent(1));
    }
    using S = LF::Upload::LmStoreUploader::Settings;
    auto base = [] {
        S s;
        s.endpoint = "http://127.0.0.1:1/v1/logs";
        return s;
    };
    std::vector<std::pair<const char*, S>> cases;
    {
        S s = base();
        s.endpoint.clear();
        cases.emplace_back("no endpoint", s);
    }
    {
        S s = base();
        s.batchEvents = 0;
        cases.emplace_back("empty batch", s);
    }
    {
        S s = base();
        s.sink = LF::Upload::LmStoreUploader::Sink::ClickHouse;
        s.table = "x; DROP TABLE y";
        cases.emplace_back("table", s);
    }
    {
        S s = base();
        s.headers = {"X-Key: secret\r\nX-Other: 1"};
        cases.emplace_back("header", s);
    }
    for (auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(LF::Upload::LmStoreUploader(dir.file("s.db"), s), std::invalid_argument);
    }
    EXPECT_THROW(LF::Upload::LmStoreUploader(dir.file("missing.db"), base()),
                 LF::Store::LmStoreError);
}

}  // namespace
