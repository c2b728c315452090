// Files the store must refuse or survive: each gives its documented error,
// never a crash, and a file that is not the store's is left as it was. And
// a disk that fills up: the documented error, and every committed row kept.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StoreDoubles.h"
#include "support/TestPlatform.h"
#if LUMENFOLD_TEST_TMPFS
#include <sys/mount.h>
#endif
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

namespace {

using namespace LumenfoldStoreTest;
using LF::Store::LmEventStore;
using LF::Store::LmEventStoreReader;
using LF::Store::LmStoreError;
using Kind = LmStoreError::Kind;

// The bytes of a regular file; empty for anything else.
std::string readFile(const std::string& path) {
    // The type is checked before opening, because opening a pipe for reading would block until
    // something writes to it. A missing path also ends here.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::string();
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content; the stream closes on return, so the next reader of the path sees the
// new bytes.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs SQL on the file through a connection of its own (as another
// application would).
void sql(const std::string& path, const char* statements) {
    // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    // SQLite allocates the error text, so SQLite must free it. On success it is null, and freeing
    // null does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
}

// A store of n sequence events, closed (so checkpointed into the one file).
void makeStore(const std::string& path, int n) {
    LmEventStore::Settings settings;
    settings.maxBytes = 0;
    LmEventStore store(path, settings);
    for (int i = 0; i < n; ++i) {
        // seq counts from 0 while the store's row ids count from 1, so row 2 holds seq 1. The pad
        // makes a few hundred rows span many pages, which the case that cuts a store in half
        // needs.
        store.logEvent(new FieldsEvent(
            L"Padded", {int64Field(L"seq", i), textField(L"pad", std::wstring(200, L'p'))}));
    }
}

// Names the kinds so that a failed comparison prints words instead of numbers. There is no default
// label, so a compiler that warns about unhandled enumerators can point here when a kind is added.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::CannotOpen:
            return "CannotOpen";
        case Kind::NotADatabase:
            return "NotADatabase";
        case Kind::Corrupt:
            return "Corrupt";
        case Kind::NotAStore:
            return "NotAStore";
        case Kind::NewerSchema:
            return "NewerSchema";
        case Kind::DiskFull:
            return "DiskFull";
        case Kind::Busy:
            return "Busy";
        case Kind::ReadOnly:
            return "ReadOnly";
        case Kind::Io:
            return "Io";
        case Kind::Other:
            return "Other";
        case Kind::IdsExhausted:
            return "IdsExhausted";
    }
    return "?";
}

// The kind of LmStoreError that the operation raises; nullopt when it raises
// nothing. Any other exception fails the test.
std::optional<Kind> raisedBy(const std::function<void()>& operation, const std::string& path,
                             std::string* message = nullptr) {
    // Each expected error also has its form checked here: it must carry the path it was raised
    // for, its what() must begin with that path and a colon, and its message must not be empty.
    // message is written only when an LmStoreError arrives, so a caller's string keeps its old
    // text otherwise.
    try {
        operation();
    } catch (const LmStoreError& e) {
        EXPECT_EQ(e.path(), path);
        EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
        EXPECT_FALSE(e.message().empty());
        if (message != nullptr) {
            *message = e.message();
        }
        return e.kind();
    } catch (const std::exception& e) {
        // ADD_FAILURE does not leave the function, so nullopt is returned next and the caller's
        // own comparison fails as well.
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    return std::nullopt;
}

// One refused path: make prepares it, and the rest says what the writer and then the reader must
// answer. untouched is false where there is no regular file, since readFile gives an empty string
// before and after and the comparison would prove nothing.
struct HostileCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    Kind writerError;
    Kind readerError;
    const char* messagePart;     // a part of the writer's message
    bool untouched;              // the writer leaves the file's bytes as they were
    const char* path = nullptr;  // instead of events.db in a fresh folder
};

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string& folder) {
    // The names include "." and "..", which does no harm because only two listings of the same
    // folder are compared. A folder that cannot be opened gives an empty list.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            names.emplace_back(entry->d_name);
        }
        ::closedir(d);
    }
    // readdir promises no order, and the listings are compared element by element.
    std::sort(names.begin(), names.end());
    return names;
}

// Which of the files SQLite makes beside a database exist beside path.
std::string besideFiles(const std::string& path) {
    // Joins the suffixes it finds in a fixed order, for instance "-wal-shm", so two states compare
    // as plain strings. It looks beside the path itself, which matters for a path outside the
    // test's folder, where listing() would see nothing.
    std::string found;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        if (::access((path + suffix).c_str(), F_OK) == 0) {
            found += suffix;
        }
    }
    return found;
}

std::vector<HostileCase> hostileCases() {
    return {
        {"random bytes",
         [](const std::string& path) {
             // The fixed seed gives the same bytes on each run, so the file cannot by chance start
             // like a real database.
             std::mt19937 random(7);
             std::string bytes(8192, '\0');
             for (char& b : bytes) {
                 b = static_cast<char>(random());
             }
             writeFile(path, bytes);
         },
         Kind::NotADatabase,
         Kind::NotADatabase,
         "file is not a database",
         true},
            {"a text file",
             [](const std::string& path) { writeFile(path, std::string(100, 'a') + "\n"); },
             Kind::NotADatabase,
             Kind::NotADatabase,
             "file is not a database",
             true},
            {"a database header cut short",
             [](const std::string& path) {
                 // SQLite's header is 100 bytes long. The first 60 keep the 16-byte mark at its
                 // start, so the file still claims to be a database, and Corrupt is expected where
                 // random bytes give NotADatabase.
                 makeStore(path, 3);
                 writeFile(path, readFile(path).substr(0, 60));
             },
             Kind::Corrupt,
             Kind::Corrupt,
             "malformed",
             true},
            {"a store cut to half its pages",
             [](const std::string& path) {
                 // The header survives the cut and still counts the pages of the whole file, so it
                 // no longer agrees with the file's size. The bytes are read into a string first,
                 // because writeFile empties the same path.
                 makeStore(path, 400);
                 const std::string bytes = readFile(path);
                 writeFile(path, bytes.substr(0, bytes.size() / 2));
             },
             Kind::Corrupt,
             Kind::Corrupt,
             "malformed",
             true},
            {"another application's database",
             [](const std::string& path) {
                 // A sound database whose application id was never set, so it keeps SQLite's
                 // default of 0.
                 sql(path,
                     "CREATE TABLE contacts (name TEXT, mail TEXT);"
                     "INSERT INTO contacts VALUES ('alice', 'alice@example.org');");
             },
             Kind::NotAStore,
             Kind::NotAStore,
             "another application's database",
             true},
            {"another application's marked database",
             [](const std::string& path) { sql(path, "PRAGMA application_id = 42;"); },
             Kind::NotAStore,
             Kind::NotAStore,
             "application id 0x0000002a",
             true},
            {"a store of a newer schema",
             [](const std::string& path) {
                 // Only the version is changed; tables and application id remain those of a real
                 // store, so the version alone must cause the refusal.
                 makeStore(path, 2);
                 sql(path, "PRAGMA user_version = 2;");
             },
             Kind::NewerSchema,
             Kind::NewerSchema,
             "schema version 2",
             true},
            {"a store without a schema version",
             [](const std::string& path) {
                 // 0 is what SQLite gives a database that never set a version. With the store's
                 // application id still in place, this is a damaged store, not a foreign file.
                 makeStore(path, 2);
                 sql(path, "PRAGMA user_version = 0;");
             },
             Kind::Corrupt,
             Kind::Corrupt,
             "without a schema version",
             true},
            {"a store missing its state table",
             [](const std::string& path) {
                 // Application id and version are still right, so the refusal has to come from
                 // looking at the tables.
                 makeStore(path, 2);
                 sql(path, "DROP TABLE store_state;");
             },
             Kind::Corrupt,
             Kind::Corrupt,
             "incomplete",
             true},
            // Its journal mode stays as it was (bytes 18 and 19 of the header).
            {"another application's database with the store's application id",
             [](const std::string& path) {
                 // Both header values match a store's, so only the tables can tell it apart, and
                 // that must happen before anything is written to it.
                 sql(path,
                     "PRAGMA application_id = 1282229622; PRAGMA user_version = 1;"
                     "CREATE TABLE contacts (name TEXT, mail TEXT);"
                     "INSERT INTO contacts VALUES ('alice', 'alice@example.org');");
             },
             Kind::Corrupt,
             Kind::Corrupt,
             "incomplete",
             true},
            {"a folder",
             [](const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); },
             Kind::CannotOpen,
             Kind::CannotOpen,
             "not a regular file but a folder",
             false},
#if LUMENFOLD_TEST_FIFO
            {"a pipe",
             [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
             Kind::CannotOpen,
             Kind::CannotOpen,
             "not a regular file",
             false},
            {"a device",       [](const std::string&) {}, Kind::CannotOpen,
             Kind::CannotOpen, "not a regular file",      false,
             "/dev/null"},
#endif
            {"in a folder that does not exist",
             [](const std::string&) {},
             Kind::CannotOpen,
             Kind::CannotOpen,
             "unable to open",
             false},
    };
}

TEST(StoreHostileFiles, EachGivesItsDocumentedErrorAndForeignFilesStayUntouched) {
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files left by one cannot show up in the listing of the
        // next.
        TempDir dir;
        std::string path = c.path != nullptr ? c.path : dir.file("events.db");
        // This path depends on the temporary folder's name, so it cannot stand in the table. It is
        // picked by the case's name: if the two texts differ, the path falls back to events.db in
        // a folder that exists, and the writer opens it.
        if (std::string(c.name) == "in a folder that does not exist") {
            path = dir.file("missing/events.db");
        }
        c.make(path);
        // Taken after make, so files that the preparation itself left behind count as part of the
        // state to keep.
        const std::string before = readFile(path);
        const std::vector<std::string> folderBefore = listing(dir.path());
        const std::string besideBefore = besideFiles(path);

        std::string message;
        const auto writer = raisedBy([&] { LmEventStore store(path); }, path, &message);
        // Fatal, because the kind is read from the optional next; one case that opens ends the
        // whole test.
        ASSERT_TRUE(writer.has_value()) << "the writer opened it";
        EXPECT_STREQ(kindName(*writer), kindName(c.writerError));
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        if (c.untouched) {
            // A plain true or false check keeps a failure from printing both files, which may be
            // thousands of binary bytes.
            EXPECT_TRUE(readFile(path) == before) << "the writer changed the file";
        }
        // The reader gets the same path after the writer, so it also meets whatever the writer's
        // refused attempt left there.
        const auto reader = raisedBy([&] { LmEventStoreReader reader(path); }, path);
        ASSERT_TRUE(reader.has_value()) << "the reader opened it";
        EXPECT_STREQ(kindName(*reader), kindName(c.readerError));
        // Nothing is left beside a refused path.
        EXPECT_EQ(listing(dir.path()), folderBefore);
        EXPECT_EQ(besideFiles(path), besideBefore);
    }
}

TEST(StoreHostileFiles, AnEmptyFileBecomesAStoreForTheWriterOnly) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    writeFile(path, "");
    // The reader has to come first: once the writer has opened the file, it is a store and the
    // reader would accept it.
    EXPECT_EQ(raisedBy([&] { LmEventStoreReader reader(path); }, path), Kind::NotAStore);
    {
        LmEventStore store(path);
        store.logEvent(sequenceEvent(1));
    }
    EXPECT_EQ(readAll(path).size(), 1u);
}

TEST(StoreHostileFiles, ARowThatDoesNotDecodeIsNamedAndTheOthersStayReadable) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    makeStore(path, 4);
    // Rows 2 and 3 are damaged in different columns, with sound rows on both sides, so the test
    // can tell stopping at a bad row from skipping it.
    sql(path,
        "UPDATE events SET fields = x'01ff' WHERE id = 2;"
        "UPDATE events SET type = x'414243' WHERE id = 3;");  // 3 bytes: no wide text

    LmEventStoreReader reader(path);
    std::vector<LmStoredEvent> rows;
    std::string message;
    // The first argument is the id to read after: 0 starts at row 1, 2 starts at row 3. A caller
    // gets past a damaged row by passing that row's id.
    EXPECT_EQ(raisedBy([&] { reader.readPending(0, 0, rows); }, path, &message), Kind::Corrupt);
    EXPECT_EQ(message, "row 2 does not decode");
    ASSERT_EQ(rows.size(), 1u);  // the rows before it, complete
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(raisedBy([&] { reader.readPending(2, 0, rows); }, path, &message), Kind::Corrupt);
    EXPECT_EQ(message, "row 3 does not decode");
    EXPECT_EQ(reader.readPending(3, 0, rows), 1u);
    // rows[0] is now row 4, so the call refills the vector and does not add to what the earlier
    // reads left in it.
    EXPECT_EQ(rows[0].id, 4);

    // Unlike readPending, check() does not stop at the first bad row but lists both.
    const auto problems = reader.check();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "row 2 does not decode");
    EXPECT_EQ(problems[1], "row 3 does not decode");

    // The writer goes on, and acknowledging the damaged rows mends the store.
    {
        // Opened while the reader is still open, so the reader must see the new row, the fifth,
        // without being opened again.
        LmEventStore store(path);
        store.logEvent(sequenceEvent(9));
    }
    // The count takes in the two rows that do not decode: 1, 2 and 3 go, and rows 4 and 5 are the
    // two left to read.
    EXPECT_EQ(reader.acknowledge(3), 3u);
    EXPECT_TRUE(reader.check().empty());
    EXPECT_EQ(readAll(reader).size(), 2u);
}

TEST(StoreHostileFiles, ALockedDatabaseIsBusyAfterTheTimeout) {
    TempDir dir;
    const std::string path = dir.file("events.db");
    makeStore(path, 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // In WAL mode BEGIN EXCLUSIVE alone would still let readers in; the exclusive locking mode
    // keeps them out too, so both the writer and the reader below find the database locked.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    LmEventStore::Settings quick;
    // Short, because the lock is held throughout and each attempt waits the timeout out in full.
    quick.busyTimeoutMs = 20;
    EXPECT_EQ(raisedBy([&] { LmEventStore store(path, quick); }, path), Kind::Busy);
    EXPECT_EQ(raisedBy([&] { LmEventStoreReader reader(path, 20); }, path), Kind::Busy);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    // In exclusive locking mode COMMIT does not give the file lock back, so the connection must be
    // closed before readAll can get in.
    sqlite3_close(other);
    EXPECT_EQ(readAll(path).size(), 1u);
}

// A tmpfs of its own, mounted for one test and unmounted with it. Mounting
// needs root (CAP_SYS_ADMIN); without it the tests that need one skip.
#if LUMENFOLD_TEST_TMPFS
class SmallDisk {
public:
    SmallDisk(const std::string& where, const std::string& options) : mWhere(where) {
        ::mkdir(mWhere.c_str(), 0755);
        // A failure is only remembered here. REQUIRE_MOUNTED prints errno, so it must follow the
        // constructor directly, before another call can change errno.
        mMounted = ::mount("tmpfs", mWhere.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    // MNT_DETACH takes the mount out of the tree even while a file on it is still open. The folder
    // can be removed only after that, as a mount point is busy.
    ~SmallDisk() {
        if (mMounted) {
            ::umount2(mWhere.c_str(), MNT_DETACH);
        }
        ::rmdir(mWhere.c_str());
    }
    // A copy would unmount and remove the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mMounted; }
    // MS_REMOUNT changes the options of the mounted file system and keeps its files, so a disk can
    // grow or turn read-only in the middle of a test.
    bool remount(const std::string& options) {
        return ::mount("tmpfs", mWhere.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::string mWhere;
    bool mMounted = false;
};

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself; in a
// helper, the test would go on without its disk.
#define REQUIRE_MOUNTED(disk)                                                               \
    if (!(disk).mounted()) {                                                                \
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno); \
    }
#else
// Has just what the test bodies use, so they still compile here; the macro below skips them before
// remount is reached.
class SmallDisk {
public:
    SmallDisk(const std::string&, const std::string&) {}
    bool remount(const std::string&) { return false; }
};

#define REQUIRE_MOUNTED(disk) \
    static_cast<void>(disk);  \
    GTEST_SKIP() << "no tmpfs to mount on this platform"
#endif

TEST(StoreHostileFiles, AReadOnlyFolderRefusesANewStoreAndAWriterOfAnOldOne) {
    TempDir dir;
    const std::string folder = dir.file("ro");
    // A read-only mount also binds root, whom a folder's mode bits would not stop, and root is
    // what mounting needs.
    SmallDisk disk(folder, "size=1m,mode=0755");
    REQUIRE_MOUNTED(disk);
    const std::string path = folder + "/events.db";
    // Made while the disk is still writable, so that there is an old store to reopen.
    makeStore(folder + "/old.db", 3);
    ASSERT_TRUE(disk.remount("ro,size=1m"));

    const auto created = raisedBy([&] { LmEventStore store(path); }, path);
    ASSERT_TRUE(created.has_value());
    // Either kind will do: SQLite may fail to open the file, or open it for reading only and fail
    // at the first write.
    EXPECT_TRUE(*created == Kind::CannotOpen || *created == Kind::ReadOnly) << kindName(*created);
    const std::string old = folder + "/old.db";
    const auto reopened = raisedBy([&] { LmEventStore store(old); }, old);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE(*reopened == Kind::CannotOpen || *reopened == Kind::ReadOnly)
        << kindName(*reopened);
    // Writable again before reading, because SQLite may have to create a -shm file beside a WAL
    // database even to read it.
    ASSERT_TRUE(disk.remount("rw,size=1m"));
    EXPECT_EQ(readAll(old).size(), 3u);
}

TEST(StoreFullDisk, RaisesDiskFullAndKeepsEveryCommittedRow) {
    TempDir dir;
    const std::string folder = dir.file("small");
    SmallDisk disk(folder, "size=384k");
    REQUIRE_MOUNTED(disk);
    const std::string path = folder + "/events.db";
    // 384 KiB is 393216 bytes, so fewer than 200 such rows fit and the loop's limit of 100000 is
    // never the reason it ends.
    const std::wstring pad(1000, L'\u00e9');  // 2000 bytes a row

    // Held by pointer so that the store can be closed in the middle of the test, while the disk is
    // still full.
    auto store = std::make_unique<LmEventStore>(path);
    LmEventStoreReader reader(path);  // opened while there is room for it
    std::int64_t committed = 0;
    std::int64_t logged = 0;
    std::optional<LmStoreError> failure;
    for (int i = 0; i < 100000 && !failure; ++i) {
        try {
            // seq is the number of rows logged so far, so in an undamaged store each row's seq
            // equals its position.
            store->logEvent(
                new FieldsEvent(L"Padded", {int64Field(L"seq", logged), textField(L"pad", pad)}));
            ++logged;
            if (logged % 5 == 0) {
                store->flush();
                // Reached only when flush returns. If the flush after row 10 throws, logged is 10
                // and committed stays at 5, the number the file must still hold.
                committed = logged;
            }
        } catch (const LmStoreError& e) {
            // Copied out of the handler so the checks below can use it; a set failure also ends
            // the loop.
            failure = e;
        }
    }
    ASSERT_TRUE(failure.has_value()) << "a 384 KiB disk took " << logged << " rows";
    EXPECT_STREQ(kindName(failure->kind()), kindName(Kind::DiskFull)) << failure->what();
    EXPECT_EQ(failure->path(), path);
    ASSERT_GT(committed, 0);

    // Every committed row, in order and whole; at most the rows of the
    // failed transaction besides, never a part of one.
    const auto checkCommitted = [&](LmEventStoreReader& r) {
        const auto rows = readAll(r);
        ASSERT_GE(static_cast<std::int64_t>(rows.size()), committed);
        // The extra one allows for an event whose logEvent threw before it was counted, or for the
        // single row added after the disk has grown.
        ASSERT_LE(static_cast<std::int64_t>(rows.size()), logged + 1);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].fields.size() == 1) {  // logged after the disk grew
                // A row with one field is the marker with seq -1, and it may stand only at the
                // very end.
                EXPECT_EQ(i + 1, rows.size());
                EXPECT_EQ(rows[i].fields[0].integer, -1);
                continue;
            }
            ASSERT_EQ(rows[i].fields.size(), 2u);
            // Comparing with the index proves order and completeness at once: a lost or repeated
            // row would shift those after it.
            EXPECT_EQ(rows[i].fields[0].integer, static_cast<std::int64_t>(i));
            EXPECT_TRUE(rows[i].fields[1].text == pad);
        }
    };
    // First through the reader opened before the disk filled, with the failed store still open.
    checkCommitted(reader);
    std::printf("full disk after %lld rows logged, %lld committed: %s (lost %zu)\n",
                static_cast<long long>(logged), static_cast<long long>(committed), failure->what(),
                failure->lostEvents());
    store.reset();  // its last commit may fail too; it must not throw

    // With room again, the store opens, passes its check and goes on.
    ASSERT_TRUE(disk.remount("size=4m"));
    {
        // The block closes this store before the new reader checks the file.
        LmEventStore again(path);
        again.logEvent(new FieldsEvent(L"Padded", {int64Field(L"seq", -1)}));
        again.flush();
    }
    LmEventStoreReader after(path);
    EXPECT_TRUE(after.check().empty());
    checkCommitted(after);
    EXPECT_EQ(readAll(after).back().fields[0].integer, -1);
}

TEST(StoreFullDisk, ASizeBoundBelowTheDiskDropsRowsInsteadOfFillingIt) {
    TempDir dir;
    const std::string folder = dir.file("small");
    SmallDisk disk(folder, "size=8m");
    REQUIRE_MOUNTED(disk);
    const std::string path = folder + "/events.db";
    LmEventStore::Settings settings;
    // At about 1000 bytes a row, the bound holds roughly 520 of the 4000 rows, so about 3480 must
    // be dropped; the limit of 3000 below leaves some margin.
    settings.maxBytes = 512 * 1024;
    const std::wstring pad(1000, L'x');
    std::uint64_t dropped = 0;
    {
        LmEventStore store(path, settings);
        for (std::int64_t seq = 0; seq < 4000; ++seq) {  // 4 MB of rows, on an 8 MiB disk
            store.logEvent(
                new FieldsEvent(L"Padded", {int64Field(L"seq", seq), textField(L"pad", pad)}));
            // Flushes after seq 49, 99 and so on up to 3999, so the last batch is flushed too and
            // the drop count read after the loop can be compared with the file's.
            if (seq % 50 == 49) {
                store.flush();
            }
        }
        dropped = store.droppedEvents();
    }
    LmEventStoreReader reader(path);
    const auto stats = reader.stats();
    EXPECT_GT(dropped, 3000u);
    EXPECT_EQ(stats.droppedRows, dropped);
    EXPECT_LE(stats.pendingBytes, settings.maxBytes);
    // Each logged row is either pending or counted as dropped, so none disappears unreported.
    EXPECT_EQ(stats.pendingRows + dropped, 4000u);
    // Looser than the bound on pending bytes, as the file also holds SQLite's own pages and space
    // freed by dropped rows.
    EXPECT_LT(stats.fileBytes, 2u * settings.maxBytes);
    const auto rows = readAll(reader);
    ASSERT_EQ(rows.size(), stats.pendingRows);
    EXPECT_EQ(rows.back().fields[0].integer, 3999);
    // Unbroken numbers up to 3999 show that the oldest rows were dropped first and that no gap was
    // left among those kept.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].fields[0].integer, rows[i - 1].fields[0].integer + 1);
    }
    EXPECT_TRUE(reader.check().empty());
}

}  // namespace
