// A store on a medium that cannot be written: the reader reads it (read
// only, or immutable when no -shm file can be made), says how it opened it,
// and refuses every operation that writes with ReadOnly.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StoreDoubles.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoreError;
using Access = LmEventStoreReader::Access;

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    ASSERT_TRUE(in.good()) << from;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_TRUE(out.good()) << to;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// A folder that the test fills and then makes read only: a tmpfs remounted
// read only when the test runs as root (for whom permissions stop no
// write), the permissions of the folder and its files otherwise.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& where) : mWhere(where) {
        ::mkdir(mWhere.c_str(), 0755);
        if (::geteuid() == 0) {
            mMounted = ::mount("tmpfs", mWhere.c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0;
            if (!mMounted) {
                mWhyNot = std::string("cannot mount a tmpfs as root here: ") + std::strerror(errno);
            }
        }
    }
    ~ReadOnlyFolder() {
        if (mMounted) {
            ::umount2(mWhere.c_str(), MNT_DETACH);
        } else {
            ::chmod(mWhere.c_str(), 0755);
        }
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Empty when the folder can be made read only.
    const std::string& whyNot() const { return mWhyNot; }
    std::string file(const std::string& name) const { return mWhere + "/" + name; }

    bool makeReadOnly() {
        if (mMounted) {
            return ::mount("tmpfs", mWhere.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=8m") ==
                   0;
        }
        // Its files too: a read-only medium writes none of them.
        if (DIR* d = ::opendir(mWhere.c_str())) {
            while (const dirent* entry = ::readdir(d)) {
                if (entry->d_name[0] != '.') {
                    ::chmod(file(entry->d_name).c_str(), 0444);
                }
            }
            ::closedir(d);
        }
        return ::chmod(mWhere.c_str(), 0555) == 0;
    }

private:
    std::string mWhere;
    bool mMounted = false;
    std::string mWhyNot;
};

struct Source {
    std::string path;
    std::int64_t rows;
};

// A store of n rows whose writer is still open: the rows are committed in
// its write-ahead log, beside its -shm file. copies() takes the files as a
// writer that died would have left them.
class LiveStore {
public:
    LiveStore(const std::string& path, int n) : mPath(path) {
        LmEventStore::Settings settings;
        settings.durability = LmEventStore::Durability::Normal;
        mStore = std::make_unique<LmEventStore>(path, settings);
        for (int i = 0; i < n; ++i) {
            mStore->logEvent(sequenceEvent(i));
        }
        mStore->flush();
    }
    void copy(const std::string& to, bool withWal, bool withShm) const {
        copyFile(mPath, to);
        if (withWal) {
            copyFile(mPath + "-wal", to + "-wal");
        }
        if (withShm) {
            copyFile(mPath + "-shm", to + "-shm");
        }
    }

private:
    std::string mPath;
    std::unique_ptr<LmEventStore> mStore;
};

TEST(StoreReadOnlyMedium, TheReaderReadsWhatTheMediumHoldsAndRefusesToWrite) {
    TempDir dir;
    ReadOnlyFolder folder(dir.file("ro"));
    if (!folder.whyNot().empty()) {
        GTEST_SKIP() << folder.whyNot();
    }
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::int64_t rows;  // -1: the reader refuses to open it
        Access access;
    };
    const std::string scratch = dir.file("live.db");
    LiveStore live(scratch, 40);
    const std::vector<Case> cases = {
        {"a store closed cleanly",
         [](const std::string& path) {
             LmEventStore store(path);
             for (int i = 0; i < 25; ++i) {
                 store.logEvent(sequenceEvent(i));
             }
         },
         25, Access::Immutable},
        {"a store left by a writer that died, with its -wal and -shm",
         [&live](const std::string& path) { live.copy(path, true, true); }, 40, Access::ReadOnly},
        // Immutable would read the database file alone, without the rows of
        // the log: refused rather than read short.
        {"a store with its -wal and without its -shm",
         [&live](const std::string& path) { live.copy(path, true, false); }, -1, Access::ReadWrite},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].make(folder.file("store" + std::to_string(i) + ".db"));
    }
    ASSERT_TRUE(folder.makeReadOnly()) << std::strerror(errno);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("store" + std::to_string(i) + ".db");
        // A writer is refused when it opens the store, not at its first event.
        try {
            LmEventStore writer(path);
            ADD_FAILURE() << "a writer opened it";
        } catch (const LmStoreError& e) {
            EXPECT_TRUE(e.kind() == LmStoreError::Kind::ReadOnly ||
                        e.kind() == LmStoreError::Kind::CannotOpen)
                << e.what();
        }
        if (c.rows < 0) {
            try {
                LmEventStoreReader reader(path);
                ADD_FAILURE() << "opened";
            } catch (const LmStoreError& e) {
                EXPECT_EQ(e.kind(), LmStoreError::Kind::CannotOpen);
                EXPECT_NE(e.message().find("write-ahead log holds rows"), std::string::npos)
                    << e.message();
            }
            continue;
        }
        LmEventStoreReader reader(path);
        EXPECT_EQ(reader.access(), c.access);
        const auto rows = readAll(reader);
        ASSERT_EQ(static_cast<std::int64_t>(rows.size()), c.rows);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_TRUE(sameFields(rows[r].fields, sequenceFields(static_cast<std::int64_t>(r))));
        }
        EXPECT_EQ(reader.stats().pendingRows, static_cast<std::uint64_t>(c.rows));
        EXPECT_TRUE(reader.check().empty());
        EXPECT_EQ(reader.storeId().size(), 32u);

        const std::vector<std::pair<const char*, std::function<void()>>> writes = {
            {"acknowledge", [&] { reader.acknowledge(3); }},
            {"set rows aside", [&] { reader.setAside(1, 2, "refused"); }},
            {"delete refused rows", [&] { reader.deleteRefused(1, 2); }},
            {"put refused rows back", [&] { reader.restoreRefused(1, 2); }},
        };
        for (const auto& write : writes) {
            SCOPED_TRACE(write.first);
            try {
                write.second();
                ADD_FAILURE() << "wrote";
            } catch (const LmStoreError& e) {
                EXPECT_EQ(e.kind(), LmStoreError::Kind::ReadOnly);
                EXPECT_EQ(e.message().rfind(std::string("cannot ") + write.first, 0), 0u)
                    << e.message();
            }
        }
        EXPECT_EQ(readAll(reader).size(), rows.size());
    }
    EXPECT_FALSE(exists(folder.file("store0.db-shm")));
}

TEST(StoreReadOnlyMedium, AWritableStoreIsOpenedReadWrite) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    {
        LmEventStore store(path);
        store.logEvent(sequenceEvent(1));
    }
    LmEventStoreReader reader(path);
    EXPECT_EQ(reader.access(), Access::ReadWrite);
    EXPECT_EQ(reader.acknowledge(1), 1u);
}

}  // namespace
