// Processes that die and processes that race: a writer killed with SIGKILL
// at a random moment loses nothing it flushed and leaves no partial row; a
// writer and a drainer at work together lose and duplicate nothing.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoreError;

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The size of a file in bytes, or -1.
long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::_exit(90);
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The writer of a crash round: logs sequence events for ever, commits
// after every k-th (by a flush, or by the commit policy of k events) and
// then reports the number committed on fd. Never returns.
[[noreturn]] void crashWriter(const std::string& path, int k, LmEventStore::Durability durability,
                              bool policy, int fd) {
    try {
        LmEventStore::Settings settings;
        settings.durability = durability;
        settings.commitEveryEvents = policy ? static_cast<std::uint64_t>(k) : 0;
        settings.commitEveryMs = 0;
        LmEventStore store(path, settings);
        for (std::int64_t seq = 0; seq < 10000000; ++seq) {
            store.logEvent(sequenceEvent(seq));
            if ((seq + 1) % k == 0) {
                if (!policy) {
                    store.flush();
                }
                const std::int64_t flushed = seq + 1;
                writeAll(fd, &flushed, sizeof flushed);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crash writer: %s\n", e.what());
        ::_exit(91);
    }
    ::_exit(92);
}

// Reads every report available on fd, after waiting for the first one when
// wait is set (until it comes or the writer has ended); answers the last one
// (or previous).
std::int64_t lastReport(int fd, std::int64_t previous, bool wait) {
    std::int64_t last = previous;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait ? -1 : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (p.revents & POLLIN) == 0) {
            return last;
        }
        std::int64_t value = 0;
        const ssize_t n = ::read(fd, &value, sizeof value);
        if (n != static_cast<ssize_t>(sizeof value)) {
            return last;
        }
        last = value;
        wait = false;
    }
}

TEST(StoreCrash, EveryEventCommittedBeforeASigkillSurvivesWholeAndInOrder) {
    const int rounds = envInt("LUMENFOLD_STORE_CRASH_ROUNDS", 24);
    const auto seed = static_cast<unsigned>(
        envInt("LUMENFOLD_STORE_CRASH_SEED",
               static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() &
                                0x7FFFFFFF)));
    std::printf("crash test: %d rounds, seed %u (LUMENFOLD_STORE_CRASH_SEED)\n", rounds, seed);
    std::mt19937 random(seed);
    int killedBeforeAFlush = 0;
    int killedAfterCommitBeforeReport = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed) +
                     (round % 2 == 1 ? ", commit policy" : ", flushes"));
        TempDir dir;
        const std::string path = dir.file("events.db");
        const int k = 1 + static_cast<int>(random() % 8);
        const auto durability =
            round % 3 == 2 ? LmEventStore::Durability::Normal : LmEventStore::Durability::Full;
        // One round in four is killed at any moment from the start, opening
        // and creating the store included; the others once a flush returned.
        const bool early = round % 4 == 0;
        // Every other round commits by the commit policy alone: a crash
        // loses at most its window of k events.
        const bool policy = round % 2 == 1;
        const auto delayUs = static_cast<int>(random() % (early ? 3000 : 25000));

        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            crashWriter(path, k, durability, policy, pipeFds[1]);
        }
        ::close(pipeFds[1]);
        std::int64_t flushed = 0;
        if (!early) {
            flushed = lastReport(pipeFds[0], 0, /*wait=*/true);
            ASSERT_GT(flushed, 0) << "the writer ended before its first commit";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        flushed = lastReport(pipeFds[0], flushed, false);
        ::close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended by itself, status " << status;

        // The writer reopens the store (recovering it), then the reader
        // checks every row.
        try {
            LmEventStore reopened(path);
        } catch (const LmStoreError& e) {
            FAIL() << "the store does not reopen: " << e.what();
        }
        LmEventStoreReader reader(path);
        const auto problems = reader.check();
        EXPECT_TRUE(problems.empty()) << problems.front();
        const auto rows = readAll(reader);
        const auto count = static_cast<std::int64_t>(rows.size());
        // Commits hold k events each, whole: the last one may have landed
        // after the last report.
        EXPECT_TRUE(count == flushed || count == flushed + k)
            << count << " rows, " << flushed << " reported flushed, k " << k;
        for (std::int64_t i = 0; i < count; ++i) {
            const LmStoredEvent& row = rows[static_cast<std::size_t>(i)];
            ASSERT_EQ(row.id, i + 1);
            ASSERT_TRUE(sameFields(row.fields, sequenceFields(i))) << "row " << row.id;
            ASSERT_EQ(row.typeName, L"SequenceEvent");
        }
        killedBeforeAFlush += count == 0 ? 1 : 0;
        killedAfterCommitBeforeReport += count == flushed + k ? 1 : 0;

        // And it goes on where it stopped.
        {
            LmEventStore store(path);
            store.logEvent(sequenceEvent(count));
        }
        const auto after = readAll(reader);
        ASSERT_EQ(static_cast<std::int64_t>(after.size()), count + 1);
        EXPECT_TRUE(sameFields(after.back().fields, sequenceFields(count)));
    }
    std::printf(
        "crash test: %d rounds killed before any flush, %d between a commit and its report\n",
        killedBeforeAFlush, killedAfterCommitBeforeReport);
}

// The drainer of the concurrency test: reads batches, records each row's
// sequence number on fd (-1 for a row whose fields are not intact), then
// acknowledges the batch; stops after a batch once stopFile exists.
[[noreturn]] void drainer(const std::string& path, const std::string& stopFile, int fd) {
    try {
        std::unique_ptr<LmEventStoreReader> reader;
        while (!reader) {
            try {
                reader = std::make_unique<LmEventStoreReader>(path);
            } catch (const LmStoreError&) {
                // The writer has not created the store yet.
                if (::access(stopFile.c_str(), F_OK) == 0) {
                    ::_exit(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::vector<LmStoredEvent> batch;
        std::int64_t last = 0;
        std::mt19937 random(11);
        while (::access(stopFile.c_str(), F_OK) != 0) {
            reader->readPending(last, 1 + random() % 64, batch);
            for (const LmStoredEvent& row : batch) {
                const std::int64_t seq = row.fields.empty() ? -1 : row.fields[0].integer;
                const bool intact = row.id > last && sameFields(row.fields, sequenceFields(seq));
                const std::int64_t reported = intact ? seq : -1;
                writeAll(fd, &reported, sizeof reported);
                last = row.id;
            }
            if (!batch.empty()) {
                for (;;) {
                    try {
                        reader->acknowledge(last);
                        break;
                    } catch (const LmStoreError& e) {
                        if (e.kind() != LmStoreError::Kind::Busy) {
                            throw;
                        }
                    }
                }
            }
        }
        reader.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drainer: %s\n", e.what());
        ::_exit(93);
    }
    ::_exit(0);
}

TEST(StoreConcurrency, AWriterAndADrainerTogetherLoseAndDuplicateNothing) {
    const std::int64_t events = envInt("LUMENFOLD_STORE_CONCURRENT_EVENTS", 3000);
    TempDir dir;
    const std::string path = dir.file("events.db");
    const std::string stopFile = dir.file("stop");
    const std::string exported = dir.file("exported.bin");
    const int exportedFd = ::open(exported.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(exportedFd, 0);

    std::fflush(nullptr);
    const pid_t drainPid = ::fork();
    ASSERT_GE(drainPid, 0);
    if (drainPid == 0) {
        drainer(path, stopFile, exportedFd);
    }
    const pid_t writePid = ::fork();
    ASSERT_GE(writePid, 0);
    if (writePid == 0) {
        int code = 0;
        try {
            LmEventStore store(path);
            for (std::int64_t seq = 0; seq < events; ++seq) {
                store.logEvent(sequenceEvent(seq));
                if (seq % 10 == 9) {
                    store.flush();
                }
            }
            store.flush();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer: %s\n", e.what());
            code = 94;
        }
        ::_exit(code);
    }
    ::close(exportedFd);
    int status = 0;
    ASSERT_EQ(::waitpid(writePid, &status, 0), writePid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    // The drainer stops once it has drained a row, wherever it is by then:
    // however the two were scheduled, it took part.
    bool drainerEnded = false;
    while (!drainerEnded && fileSize(exported) < static_cast<long>(sizeof(std::int64_t))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        drainerEnded = ::waitpid(drainPid, &status, WNOHANG) == drainPid;
    }
    {
        std::FILE* stop = std::fopen(stopFile.c_str(), "w");
        std::fclose(stop);
    }
    if (!drainerEnded) {
        ASSERT_EQ(::waitpid(drainPid, &status, 0), drainPid);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "drainer status " << status;

    std::vector<int> seen(static_cast<std::size_t>(events), 0);
    std::size_t drained = 0;
    {
        std::FILE* in = std::fopen(exported.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::int64_t seq = 0;
        while (std::fread(&seq, sizeof seq, 1, in) == 1) {
            ASSERT_GE(seq, 0) << "the drainer read a row that was not intact";
            ASSERT_LT(seq, events);
            ++seen[static_cast<std::size_t>(seq)];
            ++drained;
        }
        std::fclose(in);
    }
    const auto pending = readAll(path);
    for (const LmStoredEvent& row : pending) {
        ASSERT_TRUE(sameFields(row.fields, sequenceFields(row.fields.at(0).integer)));
        ++seen[static_cast<std::size_t>(row.fields[0].integer)];
    }
    for (std::int64_t seq = 0; seq < events; ++seq) {
        ASSERT_EQ(seen[static_cast<std::size_t>(seq)], 1) << "event " << seq;
    }
    std::printf("concurrency: %zu events drained while written, %zu still pending\n", drained,
                pending.size());
    EXPECT_GT(drained, 0u);
}

}  // namespace
