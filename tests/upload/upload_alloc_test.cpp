// Allocation failure at every point of one upload pass, once and from then
// on: the pass throws std::bad_alloc or ends, nothing crashes, and every row
// that left the store was accepted by the receiver; a pass without failures
// then delivers all of it.
#include <gtest/gtest.h>

#include <new>
#include <set>

#include "UploadServers.h"
#include "robustness/AllocInjector.h"
#include "store/LmEventStoreReader.h"
#include "upload/LmStoreUploader.h"

namespace {

namespace LF = Vantrel::Lumenfold;
namespace Alloc = LumenfoldRobust::Alloc;
using LF::Upload::LmStoreUploader;
using namespace LumenfoldUploadTest;
using LumenfoldStoreTest::TempDir;

// With batches of four, a full pass has three batches, so failures can land before, between and
// after deliveries.
constexpr std::int64_t kEvents = 12;

// Each round restores the same store, arms a failure at allocation n and runs one pass, then
// compares the store with the receiver. n grows by one until a pass ends without the failure
// having fired, which means n lies past the pass's last allocation.
TEST(UploadAlloc, EveryAllocationOfAPassFailsOnceAndFromThenOn) {
    if (!OtlpReceiver::available()) {
        GTEST_SKIP() << "no OTLP receiver (run through tests/upload/with-servers.sh --otlp)";
    }
    TempDir dir;
    const std::string rdir = dir.file("receiver");
    ::mkdir(rdir.c_str(), 0700);
    OtlpReceiver receiver(rdir, "");
    const std::string original = dir.file("original.db");
    logSequence(original, 0, kEvents);
    const std::string storeId = storeIdOf(original);
    // The store's bytes are kept so that each round starts from identical rows and the same store
    // id.
    const std::string image = readFile(original);
    std::streamoff offset = 0;

    for (const Alloc::Mode mode : {Alloc::Mode::Once, Alloc::Mode::FromNOn}) {
        bool completed = false;
        long n = 1;
        for (; !completed && n < 100000; ++n) {
            // The side files of the previous round have to go before the image is written back:
            // SQLite would otherwise pair a stale log with the fresh database.
            const std::string store = dir.file("s.db");
            ::unlink((store + "-wal").c_str());
            ::unlink((store + "-shm").c_str());
            std::ofstream(store, std::ios::binary | std::ios::trunc) << image;
            bool threw = false;
            LF::Upload::LmUploadResult r;
            {
                LmStoreUploader::Settings s;
                s.endpoint = receiver.url();
                s.batchEvents = 4;
                // Waits between retries return at once, which keeps the many rounds short.
                s.sleep = [](std::chrono::milliseconds) {};
                LmStoreUploader uploader(store, s);
                // Armed after the uploader is built, so n counts from the start of the pass and
                // not from the constructor.
                Alloc::arm(n, mode);
                try {
                    r = uploader.uploadPending(std::chrono::steady_clock::now() +
                                               std::chrono::minutes(1));
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                // Read before disarming. A pass can absorb the failure and return normally, so the
                // absence of an exception doesn't show that n was past the end.
                const bool fired = Alloc::fired();
                Alloc::disarm();
                completed = !fired;
                if (completed) {
                    EXPECT_FALSE(threw);
                    EXPECT_TRUE(r.drained) << r.error;
                }
            }
            // What this pass delivered covers every row no longer pending.
            std::set<std::int64_t> delivered;
            for (const auto& [id, event] : receiver.receivedFrom(offset)) {
                ASSERT_EQ(id, storeId);
                delivered.insert(event);
            }
            std::set<std::int64_t> pending;
            {
                LF::Store::LmEventStoreReader reader(store);
                for (const auto& e : LumenfoldStoreTest::readAll(reader)) {
                    pending.insert(e.id);
                }
                // A row set aside as refused would be neither pending nor delivered, so a failed
                // allocation must not be taken for a refusal.
                ASSERT_EQ(reader.stats().refusedRows, 0u) << "n " << n;
            }
            // A row may be in both sets, when it was accepted but the pass broke off before the
            // store recorded it. Being in neither means it was lost.
            for (std::int64_t id = 1; id <= kEvents; ++id) {
                ASSERT_TRUE(pending.count(id) == 1 || delivered.count(id) == 1)
                    << "row " << id << " left the store undelivered at n " << n;
            }
            // Then without failures: everything arrives.
            if (!completed) {
                LmStoreUploader::Settings s;
                s.endpoint = receiver.url();
                LmStoreUploader uploader(store, s);
                const auto clean = uploader.uploadPending(std::chrono::steady_clock::now() +
                                                          std::chrono::minutes(1));
                ASSERT_TRUE(clean.drained) << clean.error << " after n " << n;
                // Starts from the rows already delivered, since those gone from the store aren't
                // sent again; the set absorbs any that are.
                std::set<std::int64_t> all(delivered);
                for (const auto& pair : receiver.receivedFrom(offset)) {
                    all.insert(pair.second);
                }
                ASSERT_EQ(all.size(), static_cast<std::size_t>(kEvents)) << "n " << n;
            }
        }
        EXPECT_TRUE(completed);
        // The loop's increment still runs after the completing pass, hence n - 1.
        std::printf("%s: a pass completed at n = %ld\n",
                    mode == Alloc::Mode::Once ? "once" : "from n on", n - 1);
    }
    EXPECT_TRUE(receiver.refused().empty());
}

}  // namespace
