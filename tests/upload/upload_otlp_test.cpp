// The uploader against the OTLP receiver stand-in: planned faults, refusals,
// deadlines on an injected clock, the background thread. Every request is
// decoded strictly by the receiver.
#include "upload/LmStoreUploader.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "UploadServers.h"
#include "store/LmEventStoreReader.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using LF::Upload::LmStoreUploader;
using LF::Upload::LmUploadResult;
using std::chrono::milliseconds;
using namespace LumenfoldUploadTest;
using LumenfoldStoreTest::TempDir;

// An injected clock that only the uploader's waits move.
struct FakeTime {
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::vector<long long> waits;
};

LmStoreUploader::Settings settingsFor(const std::string& url, FakeTime* time,
                                      std::uint64_t draw = 7777) {
    LmStoreUploader::Settings s;
    s.endpoint = url;
    s.batchEvents = 100;
    s.requestTimeout = milliseconds(1000);
    s.backoffInitial = milliseconds(500);
    s.backoffCap = milliseconds(30000);
    if (time != nullptr) {
        s.clock = [time] { return time->now; };
        s.sleep = [time](milliseconds d) {
            time->waits.push_back(d.count());
            time->now += d;
        };
        s.random = [draw] { return draw; };
    }
    return s;
}

std::set<std::int64_t> idsOf(const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                             const std::string& storeId) {
    std::set<std::int64_t> ids;
    for (const auto& [store, id] : pairs) {
        EXPECT_EQ(store, storeId);
        ids.insert(id);
    }
    return ids;
}

std::set<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::set<std::int64_t> ids;
    for (std::int64_t i = first; i <= last; ++i) {
        ids.insert(i);
    }
    return ids;
}

class UploadOtlp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OtlpReceiver::available()) {
            GTEST_SKIP() << "no OTLP receiver (run through tests/upload/with-servers.sh --otlp)";
        }
    }
    std::string receiverDir(const char* name) {
        const std::string d = mDir.file(name);
        ::mkdir(d.c_str(), 0700);
        return d;
    }
    TempDir mDir;
};

TEST_F(UploadOtlp, RetriesThroughRetryAfterTooManyRequestsADropAndATimeoutThenDrains) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 250);
    // libcurl sends a request again by itself once when a connection it
    // reused closes without an answer: the second drop, on a new
    // connection, is the uploader's to handle.
    OtlpReceiver receiver(receiverDir("r"), "503:ra=1,429,drop,drop,slow=1500,ok,503,ok");
    FakeTime time;
    LmStoreUploader uploader(store, settingsFor(receiver.url(), &time));
    const LmUploadResult r = uploader.uploadPending(time.now + std::chrono::hours(1));

    EXPECT_TRUE(r.drained) << r.error;
    EXPECT_EQ(r.eventsSent, 250u);
    EXPECT_EQ(r.retries, 5u);
    EXPECT_EQ(r.requests, 8u);
    EXPECT_EQ(r.refusedEvents, 0u);
    EXPECT_EQ(r.firstId, 1);
    EXPECT_EQ(r.lastAcknowledgedId, 250);
    // Retry-After 1 s, then full jitter (7777 mod ceiling + 1) under ceilings
    // 1000, 2000, 4000 ms; after the success the backoff starts again at 500.
    EXPECT_EQ(time.waits,
              (std::vector<long long>{1000, 7777 % 1001, 7777 % 2001, 7777 % 4001, 7777 % 501}));
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 0u);
    EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), range(1, 250));
    // The slow answer came after the client gave up: nothing twice.
    EXPECT_EQ(receiver.received().size(), 250u);
    EXPECT_TRUE(receiver.refused().empty()) << receiver.refused().front();
    // A new connection only after each drop and after the timeout.
    EXPECT_EQ(receiver.connections(), 4);
    EXPECT_EQ(receiver.requests().size(), 9u);
}

TEST_F(UploadOtlp, OneConnectionCarriesEveryBatchGzippedOrNot) {
    for (const bool gzip : {true, false}) {
        SCOPED_TRACE(gzip);
        TempDir dir;
        const std::string store = dir.file("s.db");
        logSequence(store, 0, 1000);
        OtlpReceiver receiver(receiverDir(gzip ? "gz" : "plain"), "");
        LmStoreUploader::Settings s = settingsFor(receiver.url(), nullptr);
        s.gzip = gzip;
        LmStoreUploader uploader(store, s);
        const LmUploadResult r =
            uploader.uploadPending(std::chrono::steady_clock::now() + std::chrono::minutes(5));
        EXPECT_TRUE(r.drained) << r.error;
        EXPECT_EQ(r.requests, 10u);
        EXPECT_EQ(receiver.connections(), 1);
        const std::vector<std::string> requests = receiver.requests();
        ASSERT_EQ(requests.size(), 10u);
        for (const std::string& line : requests) {
            EXPECT_NE(line.find(gzip ? " gzip " : " identity "), std::string::npos) << line;
        }
        EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), range(1, 1000));
        EXPECT_TRUE(receiver.refused().empty());
    }
}

TEST_F(UploadOtlp, BatchesStopAtTheByteBoundAndAnEventLargerThanItGoesAlone) {
    const std::string store = mDir.file("s.db");
    {
        LF::Store::LmEventStore writer(store);
        for (int i = 0; i < 20; ++i) {
            const std::size_t size = i == 7 ? 300000 : 1000;
            writer.logEvent(new LumenfoldStoreTest::FieldsEvent(
                L"Big", {LumenfoldStoreTest::textField(L"v", std::wstring(size, L'x'))}));
        }
    }
    OtlpReceiver receiver(receiverDir("r"), "");
    LmStoreUploader::Settings s = settingsFor(receiver.url(), nullptr);
    s.batchBytes = 10000;
    s.gzip = false;
    LmStoreUploader uploader(store, s);
    const LmUploadResult r =
        uploader.uploadPending(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    EXPECT_TRUE(r.drained) << r.error;
    EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), range(1, 20));
    for (const std::string& line : receiver.requests()) {
        const long long bytes = std::stoll(line.substr(line.rfind(' ') + 1));
        // One large event alone; otherwise at most the bound.
        EXPECT_TRUE(bytes <= 10000 || bytes > 300000) << line;
    }
    EXPECT_GE(r.requests, 4u);
}

TEST_F(UploadOtlp, APermanentRefusalSetsItsBatchAsideAndTheOthersArrive) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 300);
    OtlpReceiver receiver(receiverDir("r"), "ok,400,ok");
    FakeTime time;
    LmStoreUploader uploader(store, settingsFor(receiver.url(), &time));
    const LmUploadResult r = uploader.uploadPending(time.now + std::chrono::hours(1));
    EXPECT_TRUE(r.drained) << r.error;
    EXPECT_EQ(r.eventsSent, 200u);
    EXPECT_EQ(r.refusedEvents, 100u);
    EXPECT_EQ(r.retries, 0u);
    EXPECT_TRUE(time.waits.empty());

    LF::Store::LmEventStoreReader reader(store);
    const auto stats = reader.stats();
    EXPECT_EQ(stats.pendingRows, 0u);
    EXPECT_EQ(stats.refusedRows, 100u);
    std::vector<LF::Store::LmRefusedEvent> refused;
    reader.readRefused(0, 0, refused);
    ASSERT_EQ(refused.size(), 100u);
    EXPECT_EQ(refused.front().event.id, 101);
    EXPECT_EQ(refused.back().event.id, 200);
    EXPECT_EQ(refused.front().reason.rfind("HTTP 400", 0), 0u) << refused.front().reason;
    std::set<std::int64_t> expected = range(1, 100);
    for (std::int64_t id = 201; id <= 300; ++id) {
        expected.insert(id);
    }
    EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), expected);
}

TEST_F(UploadOtlp, PartialSuccessIsCountedAndReportedAndTheBatchAcknowledged) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 150);
    OtlpReceiver receiver(receiverDir("r"), "partial=3,ok");
    FakeTime time;
    LmStoreUploader uploader(store, settingsFor(receiver.url(), &time));
    const LmUploadResult r = uploader.uploadPending(time.now + std::chrono::hours(1));
    EXPECT_TRUE(r.drained);
    EXPECT_EQ(r.eventsSent, 150u);
    EXPECT_EQ(r.rejectedRecords, 3u);
    EXPECT_NE(r.error.find("rejected 3 records"), std::string::npos) << r.error;
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 0u);
}

TEST_F(UploadOtlp, TheDeadlineOnTheInjectedClockEndsThePassWithNothingAcknowledged) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 50);
    std::string faults;
    for (int i = 0; i < 50; ++i) {
        faults += i == 0 ? "503" : ",503";
    }
    OtlpReceiver receiver(receiverDir("r"), faults);
    FakeTime time;
    // The largest draws: waits of 500, 1000, 2000, 4000 ms (7.5 s); the next
    // one (8 s) would pass the 10 s deadline.
    LmStoreUploader::Settings s = settingsFor(receiver.url(), &time);
    std::uint64_t draws = 0;
    s.random = [&draws] {
        ++draws;
        // draw % (ceiling + 1) == ceiling for the ceilings 500 * 2^n.
        static const std::uint64_t ceilings[] = {500, 1000, 2000, 4000, 8000, 16000};
        return ceilings[std::min<std::uint64_t>(draws - 1, 5)];
    };
    LmStoreUploader fixed(store, s);
    const LmUploadResult r = fixed.uploadPending(time.now + std::chrono::seconds(10));
    EXPECT_FALSE(r.drained);
    EXPECT_EQ(r.eventsSent, 0u);
    EXPECT_EQ(r.requests, 5u);
    EXPECT_EQ(r.retries, 4u);
    EXPECT_EQ(time.waits, (std::vector<long long>{500, 1000, 2000, 4000}));
    EXPECT_NE(r.error.find("deadline"), std::string::npos) << r.error;
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 50u);
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().refusedRows, 0u);
}

TEST_F(UploadOtlp, AFatalRefusalStopsThePassKeepsEverythingAndNeverShowsAHeaderValue) {
    const std::string secret = "tok-9f2c41d0e7a3";
    for (const char* fault : {"401", "403", "404"}) {
        SCOPED_TRACE(fault);
        TempDir dir;
        const std::string store = dir.file("s.db");
        logSequence(store, 0, 120);
        OtlpReceiver receiver(receiverDir(fault), fault);
        FakeTime time;
        LmStoreUploader::Settings s = settingsFor(receiver.url(), &time);
        s.headers = {"Authorization: Bearer " + secret, "X-Api-Key: " + secret};
        std::vector<std::string> progress;
        s.onRequest = [&progress](const LmUploadResult& p) { progress.push_back(p.error); };
        LmStoreUploader uploader(store, s);
        const LmUploadResult r = uploader.uploadPending(time.now + std::chrono::hours(1));
        EXPECT_FALSE(r.drained);
        EXPECT_EQ(r.requests, 1u);
        EXPECT_NE(r.error.find(std::string("HTTP ") + fault), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find(secret), std::string::npos);
        for (const std::string& p : progress) {
            EXPECT_EQ(p.find(secret), std::string::npos);
        }
        const auto stats = LF::Store::LmEventStoreReader(store).stats();
        EXPECT_EQ(stats.pendingRows, 120u);
        EXPECT_EQ(stats.refusedRows, 0u);
    }
}

TEST_F(UploadOtlp, TheBackgroundThreadUploadsBesideTheLoggingAndDrainsOnStop) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 1);
    OtlpReceiver receiver(receiverDir("r"), "503,ok,429");
    LmStoreUploader::Settings s = settingsFor(receiver.url(), nullptr);
    s.pollInterval = milliseconds(20);
    s.backoffInitial = milliseconds(10);
    LmStoreUploader uploader(store, s);
    uploader.start();
    uploader.start();  // a second start does nothing
    {
        LF::Store::LmEventStore::Settings ws;
        ws.commitEveryEvents = 50;
        LF::Store::LmEventStore writer(store, ws);
        for (int i = 1; i < 2000; ++i) {
            writer.logEvent(LumenfoldStoreTest::sequenceEvent(i));
        }
    }
    EXPECT_TRUE(uploader.stop(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
    const LmUploadResult total = uploader.totals();
    EXPECT_EQ(total.eventsSent, 2000u) << total.error;
    EXPECT_GE(total.retries, 2u);
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 0u);
    EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), range(1, 2000));
    // A pass after stop() runs on the caller's thread again.
    logSequence(store, 5000, 10);
    EXPECT_TRUE(
        uploader.uploadPending(std::chrono::steady_clock::now() + std::chrono::minutes(1)).drained);
}

TEST_F(UploadOtlp, StopWithAPassedDeadlineAcknowledgesNothingThatWasNotAccepted) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 300);
    std::string faults = "ok";
    for (int i = 0; i < 200; ++i) {
        faults += ",503";
    }
    OtlpReceiver receiver(receiverDir("r"), faults);
    LmStoreUploader::Settings s = settingsFor(receiver.url(), nullptr);
    s.backoffInitial = milliseconds(5);
    s.backoffCap = milliseconds(20);
    LmStoreUploader uploader(store, s);
    uploader.start();
    // Until the first batch is in.
    for (int i = 0; i < 4000 && uploader.totals().eventsSent == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(uploader.stop(std::chrono::steady_clock::now()));
    const auto stats = LF::Store::LmEventStoreReader(store).stats();
    EXPECT_EQ(stats.pendingRows, 200u);
    EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), range(1, 100));
}

TEST_F(UploadOtlp, CertificatesAreAlwaysVerifiedAndACaFileAddsAnAuthority) {
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, 150);
    OtlpReceiver receiver(receiverDir("tls"), "", /*tls=*/true);
    ASSERT_EQ(receiver.url().rfind("https://", 0), 0u);
    FakeTime time;
    {
        // The test's authority is not the system's: refused, nothing set aside.
        LmStoreUploader uploader(store, settingsFor(receiver.url(), &time));
        const LmUploadResult r = uploader.uploadPending(time.now + std::chrono::hours(1));
        EXPECT_FALSE(r.drained);
        EXPECT_EQ(r.requests, 1u);
        EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
        const auto stats = LF::Store::LmEventStoreReader(store).stats();
        EXPECT_EQ(stats.pendingRows, 150u);
        EXPECT_EQ(stats.refusedRows, 0u);
    }
    {
        LmStoreUploader::Settings s = settingsFor(receiver.url(), &time);
        s.caFile = OtlpReceiver::tlsFile("ca.pem");
        LmStoreUploader uploader(store, s);
        const LmUploadResult r = uploader.uploadPending(time.now + std::chrono::hours(1));
        EXPECT_TRUE(r.drained) << r.error;
        EXPECT_EQ(r.eventsSent, 150u);
    }
    EXPECT_EQ(idsOf(receiver.received(), storeIdOf(store)), range(1, 150));
    EXPECT_TRUE(receiver.refused().empty());
}

}  // namespace
