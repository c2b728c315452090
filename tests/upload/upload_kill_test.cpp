// The uploader stopped with SIGKILL at random moments, then run to the end:
// ClickHouse holds every event once under FINAL, the OTLP receiver every
// (store id, event id), duplicates only of the batches in flight.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <random>
#include <set>

#include "UploadServers.h"
#include "store/LmEventStoreReader.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using namespace LumenfoldUploadTest;
using LumenfoldStoreTest::TempDir;

constexpr int kRounds = 20;
constexpr std::int64_t kEvents = 20000;
constexpr std::int64_t kBatch = 50;  // the driver's

class UploadKill : public ::testing::Test {
protected:
    // Kills the driver kRounds times at random moments, then lets it finish.
    void killAndFinish(const std::vector<std::string>& args, const std::string& store) {
        const unsigned seed = std::random_device{}();
        std::printf("kill rounds: seed %u\n", seed);
        RecordProperty("seed", static_cast<int>(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delayMs(0, 80);
        const auto pendingNow = [&store] {
            return LF::Store::LmEventStoreReader(store).stats().pendingRows;
        };
        for (int round = 0; round < kRounds; ++round) {
            const pid_t pid = spawn(args);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
            // The first round is killed only once the driver has delivered a
            // batch, so that the kills come with work done however slowly the
            // driver starts (a sanitizer build on a busy machine can take
            // longer than any of the random delays to start at all).
            int status = -1;
            while (round == 0 && pendingNow() == static_cast<std::uint64_t>(kEvents)) {
                int raw = 0;
                if (::waitpid(pid, &raw, WNOHANG) == pid) {
                    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (status == -1) {
                ::kill(pid, SIGKILL);
                status = waitExit(pid);
            }
            // Killed, or done before the kill came.
            EXPECT_TRUE(status == 128 + SIGKILL || status == 0)
                << "round " << round << ": " << status;
        }
        // The kills came while there was still work: else they proved nothing.
        const std::uint64_t left = LF::Store::LmEventStoreReader(store).stats().pendingRows;
        std::printf("pending after the kills: %llu of %lld\n",
                    static_cast<unsigned long long>(left), static_cast<long long>(kEvents));
        EXPECT_GT(left, 0u);
        EXPECT_LT(left, static_cast<std::uint64_t>(kEvents));
        EXPECT_EQ(waitExit(spawn(args)), 0) << "seed " << seed;
    }
    TempDir mDir;
};

TEST_F(UploadKill, ClickHouseCountsEveryEventOnceAfterTwentyKills) {
    if (clickHouseDir() == nullptr) {
        GTEST_SKIP() << "no ClickHouse (run through tests/upload/with-servers.sh --clickhouse)";
    }
    ClickHouse ch(clickHouseDir());
    ch.query("DROP TABLE IF EXISTS lumenfold_events");
    ch.query(eventsTableSql());
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, kEvents);
    const std::string headers = mDir.file("headers");
    {
        std::ofstream out(headers);
        for (const std::string& h : ch.authHeaders()) {
            out << h << "\n";
        }
    }
    killAndFinish({LUMENFOLD_UPLOAD_DRIVER, store, "clickhouse", ch.url(), headers}, store);
    EXPECT_EQ(trim(ch.query("SELECT count() FROM lumenfold_events FINAL")),
              std::to_string(kEvents));
    EXPECT_EQ(trim(ch.query("SELECT uniqExact(event_id), min(event_id), max(event_id) FROM "
                            "lumenfold_events WHERE store_id = '" +
                            storeIdOf(store) + "' FORMAT TSV")),
              std::to_string(kEvents) + "\t1\t" + std::to_string(kEvents));
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 0u);
}

TEST_F(UploadKill, TheOtlpReceiverHasEveryEventAfterTwentyKills) {
    if (!OtlpReceiver::available()) {
        GTEST_SKIP() << "no OTLP receiver (run through tests/upload/with-servers.sh --otlp)";
    }
    const std::string rdir = mDir.file("receiver");
    ::mkdir(rdir.c_str(), 0700);
    OtlpReceiver receiver(rdir, "");
    const std::string store = mDir.file("s.db");
    logSequence(store, 0, kEvents);
    killAndFinish({LUMENFOLD_UPLOAD_DRIVER, store, "otlp", receiver.url()}, store);
    const std::string id = storeIdOf(store);
    std::set<std::int64_t> ids;
    const auto received = receiver.received();
    for (const auto& [s, e] : received) {
        EXPECT_EQ(s, id);
        ids.insert(e);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), kEvents);
    // A kill can repeat at most the batch in flight.
    EXPECT_LE(received.size(), static_cast<std::size_t>(kEvents + kRounds * kBatch));
    EXPECT_TRUE(receiver.refused().empty());
    EXPECT_EQ(LF::Store::LmEventStoreReader(store).stats().pendingRows, 0u);
}

}  // namespace
