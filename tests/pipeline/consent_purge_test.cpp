// Revoking consent with purge erases what was recorded: events holding a
// unique marker text go through the consent gate, the background logger and
// the real event store (some committed, some not, one refused); after the
// purge the marker is in none of the store's files (the database, its
// write-ahead log and its shared-memory index). The echo is the host's log
// file: the marker is there until the host erases that file itself.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "../store/StoreDoubles.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmLog.h"
#include "pipeline/LmBackgroundLogger.h"
#include "pipeline/LmConsentGate.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Analytics::LmAnalyticsLog;
using LF::Pipeline::LmBackgroundLogger;
using LF::Pipeline::LmConsentGate;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The marker in each form a text may take on disk: UTF-8 and the wide
// characters' own bytes, little-endian, 16 and 32 bits.
std::vector<std::string> forms(const std::string& ascii) {
    std::string utf16;
    std::string utf32;
    for (const char c : ascii) {
        utf16 += c;
        utf16 += '\0';
        utf32 += c;
        utf32.append(3, '\0');
    }
    return {ascii, utf16, utf32};
}

int foundIn(const std::string& path, const std::string& marker) {
    const std::string bytes = fileBytes(path);
    int found = 0;
    for (const std::string& form : forms(marker)) {
        found += bytes.find(form) != std::string::npos ? 1 : 0;
    }
    return found;
}

std::string uniqueMarker() {
    std::random_device device;
    return "lm-marker-" + std::to_string(device()) + "-" + std::to_string(device());
}

FieldsEvent* markedEvent(const std::string& marker, int i) {
    const std::wstring text(marker.begin(), marker.end());
    return new FieldsEvent(L"Marked" + std::wstring(text.begin(), text.end()),
                           {textField(L"note", text + L" " + std::to_wstring(i)),
                            textField(text, L"value"), int64Field(L"i", i)});
}

TEST(ConsentPurge, LeavesTheMarkerInNoneOfTheStoresFiles) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    const std::string logPath = dir.file("host.log");
    const std::string marker = uniqueMarker();
    ASSERT_TRUE(LF::Utility::Log::LmLog::open(logPath));

    LmEventStore::Settings storeSettings;
    storeSettings.commitEveryEvents = 7;
    LmBackgroundLogger::Settings background;
    background.flushWaits = true;
    LmConsentGate::Settings granted;
    granted.initial = LmConsentGate::Consent::Granted;
    auto* gate = new LmConsentGate(
        new LmBackgroundLogger(new LmEventStore(path, storeSettings), background), granted);
    LmAnalyticsLog::initialize(gate, false, /*echoToLogFile=*/true);
    for (int i = 0; i < 40; ++i) {
        LmAnalyticsLog::addAction(markedEvent(marker, i));
    }
    gate->flush();
    {
        // One row refused by a receiver, kept in the refused set.
        LmEventStoreReader reader(path);
        std::vector<LmStoredEvent> rows;
        reader.readPending(0, 1, rows);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(reader.setAside(rows[0].id, rows[0].id, "refused " + marker), 1u);
    }
    for (int i = 40; i < 45; ++i) {
        LmAnalyticsLog::addAction(markedEvent(marker, i));  // not flushed
    }
    const std::vector<std::string> files = {path, path + "-wal", path + "-shm"};
    int before = 0;
    for (const std::string& f : files) {
        before += foundIn(f, marker);
    }
    ASSERT_GT(before, 0) << "the marker must be on disk before the purge";

    EXPECT_TRUE(gate->setConsent(LmConsentGate::Consent::Denied, /*purge=*/true));
    LmAnalyticsLog::addAction(markedEvent(marker, 99));  // denied: deleted
    for (const std::string& f : files) {
        EXPECT_EQ(foundIn(f, marker), 0) << f;
    }
    LmAnalyticsLog::cleanup(true);
    for (const std::string& f : files) {
        EXPECT_EQ(foundIn(f, marker), 0) << f << " after the store closed";
    }
    {
        LmEventStoreReader reader(path);
        EXPECT_EQ(reader.stats().pendingRows, 0u);
        EXPECT_TRUE(reader.check().empty());
    }

    // The echo went to the host's log file, which the library does not own:
    // the host erases it (here: closes, empties, reopens).
    LF::Utility::Log::LmLog::close();
    EXPECT_GT(foundIn(logPath, marker), 0);
    std::ofstream(logPath, std::ios::trunc).close();
    EXPECT_EQ(foundIn(logPath, marker), 0);
}

TEST(ConsentPurge, TheStoreGoesOnAfterAPurge) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    const std::string marker = uniqueMarker();
    LmEventStore store(path);
    for (int i = 0; i < 5; ++i) {
        store.logEvent(markedEvent(marker, i));
    }
    store.flush();
    EXPECT_TRUE(store.purge());
    store.logEvent(sequenceEvent(1));
    store.flush();
    const auto rows = readAll(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(sameFields(rows[0].fields, sequenceFields(1)));
    EXPECT_GT(rows[0].id, 5);  // ids are not reused
    EXPECT_EQ(foundIn(path, marker) + foundIn(path + "-wal", marker), 0);
}

}  // namespace
