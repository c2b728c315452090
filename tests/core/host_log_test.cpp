#include "host/LmLog.h"

#include "support/TestPlatform.h"

#include <fcntl.h>
#include <unistd.h>
#if LUMENFOLD_TEST_FORK
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#if LUMENFOLD_TEST_FILE_SIZE_LIMIT
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDoubles.h"
#include "host/LmString.h"

namespace {

using Vantrel::Lumenfold::Common::LmString;
using Vantrel::Lumenfold::Utility::Log::LmLog;

void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LmLog::getLogFile(), nullptr);
        static int counter = 0;
        const auto dir = std::filesystem::temp_directory_path();
        std::string stem =
            "lumenfold-log-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        // A death test's child that starts the program anew (every death test
        // on Windows) takes the parent's names, which it finds in the
        // environment the parent left it.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
            if (const char* parent = std::getenv("LUMENFOLD_TEST_LOG_STEM")) {
                stem = parent;
            }
        } else {
            setEnvironment("LUMENFOLD_TEST_LOG_STEM", stem);
        }
        path = (dir / (stem + ".log")).string();
        otherPath = (dir / (stem + "-other.log")).string();
    }

    void TearDown() override {
        LmLog::close();
        EXPECT_EQ(LmLog::getLogFile(), nullptr);
        std::filesystem::remove(path);
        std::filesystem::remove(otherPath);
    }

    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static void add(const std::wstring& text, bool verbatim = true) {
        LmLog* log = LmLog::getLogFile();
        ASSERT_NE(log, nullptr);
        log->addMessage(LmString(text.data(), text.size()), verbatim);
    }

    std::string path;
    std::string otherPath;
};

struct Utf8Case {
    const char* name;
    std::wstring text;
    std::string bytes;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class LogFileUtf8Test : public LogFileTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(LogFileUtf8Test, AppendsTheTextAsUtf8) {
    ASSERT_TRUE(LmLog::open(path));
    add(GetParam().text);
    LmLog::close();
    EXPECT_EQ(contents(path), GetParam().bytes);
}

const wchar_t kHigh = static_cast<wchar_t>(0xD83D);
const wchar_t kLow = static_cast<wchar_t>(0xDE00);

std::vector<Utf8Case> utf8Cases() {
    std::vector<Utf8Case> cases{
        Utf8Case{"Ascii", L"{\n    \"a\": \"x\"\n}\n", "{\n    \"a\": \"x\"\n}\n"},
        Utf8Case{"TwoBytes", L"\xe9", "\xC3\xA9"},
        Utf8Case{"ThreeBytes", L"\x20ac", "\xE2\x82\xAC"},
        Utf8Case{"FourBytes", L"\U0001F600", "\xF0\x9F\x98\x80"},
        Utf8Case{"SurrogatePairIsJoined", std::wstring{L'a', kHigh, kLow, L'b'},
                 "a\xF0\x9F\x98\x80"
                 "b"},
        Utf8Case{"LoneHighSurrogate", std::wstring{kHigh, L'x'},
                 "\xEF\xBF\xBD"
                 "x"},
        Utf8Case{"HighSurrogateAtTheEnd", std::wstring{L'x', kHigh}, "x\xEF\xBF\xBD"},
        Utf8Case{"LoneLowSurrogate", std::wstring{kLow, kHigh, kHigh, kLow},
                 "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    // Only a 32-bit wchar_t holds values that are no character.
    if (sizeof(wchar_t) == 4) {
        cases.push_back(Utf8Case{"BeyondUnicode", std::wstring(1, static_cast<wchar_t>(0x110000)),
                                 "\xEF\xBF\xBD"});
        cases.push_back(Utf8Case{"NegativeWideValue", std::wstring(1, static_cast<wchar_t>(-1)),
                                 "\xEF\xBF\xBD"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Characters, LogFileUtf8Test, ::testing::ValuesIn(utf8Cases()),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) {
                             return info.param.name;
                         });

// Runs of ASCII are tested and copied sixteen characters at a time: a
// character that is not ASCII, at any place of such a run, is converted on
// its own, including values that are negative as a signed wchar_t.
TEST_F(LogFileTest, ACharacterBeyondAsciiIsFoundAtEveryPlaceOfARun) {
    struct Odd {
        wchar_t c;
        const char* bytes;
    };
    std::vector<Odd> odds = {{static_cast<wchar_t>(0x80), "\xC2\x80"},
                             {static_cast<wchar_t>(0xFF), "\xC3\xBF"},
                             {static_cast<wchar_t>(0xFFFF), "\xEF\xBF\xBF"}};
    // Only a 32-bit wchar_t holds values that are no character.
    if (sizeof(wchar_t) == 4) {
        odds.push_back({static_cast<wchar_t>(0x110000), "\xEF\xBF\xBD"});
        odds.push_back({static_cast<wchar_t>(-1), "\xEF\xBF\xBD"});
        odds.push_back({static_cast<wchar_t>(0x7FFFFF80), "\xEF\xBF\xBD"});
    }
    ASSERT_TRUE(LmLog::open(path));
    std::string expected;
    for (const Odd& odd : odds) {
        for (std::size_t place = 0; place < 32; ++place) {
            std::wstring text(40, L'a');
            text[place] = odd.c;
            add(text, true);
            expected += std::string(place, 'a') + odd.bytes + std::string(39 - place, 'a');
        }
    }
    LmLog::close();
    EXPECT_EQ(contents(path), expected);
}

// Messages longer than the log file's conversion buffer, with multi-byte
// characters, a surrogate pair and the closing line feed at every position
// around the buffer's end: the bytes must be those of the message alone.
TEST_F(LogFileTest, LongMessagesAreConvertedWholeAcrossEveryBoundary) {
    ASSERT_TRUE(LmLog::open(path));
    std::string expected;
    for (std::size_t ascii = 4060; ascii <= 4110; ++ascii) {
        std::wstring text(ascii, L'a');
        text += std::wstring{L'\xe9', L'\x20ac', kHigh, kLow, L'b'};
        text += L"\U0001F600";  // a surrogate pair where wchar_t has 16 bits
        text += std::wstring(5000 + ascii % 17, L'z');
        const bool verbatim = ascii % 2 == 0;
        add(text, verbatim);
        expected += std::string(ascii, 'a');
        expected +=
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
            "b\xF0\x9F\x98\x80";
        expected += std::string(5000 + ascii % 17, 'z');
        if (!verbatim) {
            expected += '\n';
        }
        // A message ending exactly where the buffer ends, with and without the
        // line feed after it.
        add(std::wstring(ascii, L'q'), verbatim);
        expected += std::string(ascii, 'q');
        if (!verbatim) {
            expected += '\n';
        }
    }
    LmLog::close();
    EXPECT_EQ(contents(path), expected);
}

TEST_F(LogFileTest, VerbatimAddsNothingAndOtherwiseALineFeed) {
    ASSERT_TRUE(LmLog::open(path));
    add(L"a");
    add(L"b", false);
    add(L"c");
    add(L"", false);
    LmLog::close();
    EXPECT_EQ(contents(path), "ab\nc\n");
}

TEST_F(LogFileTest, FlushHandsTheTextOverAndCloseEndsTheLogFile) {
    std::ofstream(path, std::ios::binary) << "old;";
    ASSERT_TRUE(LmLog::open(path));
    LmLog* log = LmLog::getLogFile();
    ASSERT_NE(log, nullptr);
    add(L"one");
    EXPECT_TRUE(log->flush());
    EXPECT_EQ(contents(path), "old;one");
    EXPECT_TRUE(log->good());
    add(L"two");
    LmLog::close();
    EXPECT_EQ(LmLog::getLogFile(), nullptr);
    EXPECT_EQ(contents(path), "old;onetwo");
}

TEST_F(LogFileTest, NormalExitKeepsBufferedText) {
    EXPECT_EXIT(
        {
            if (!LmLog::open(path)) {
                std::_Exit(2);
            }
            LmLog::getLogFile()->addMessage(LmString(L"at exit"), true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(path), "at exit");
}

// A host's exit-time code that runs after the log file open() created has
// been closed finds no log file, not a destroyed one.
TEST_F(LogFileTest, NoLogFileIsLeftBehindByTheExitTimeClose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: open() not yet called
    EXPECT_EXIT(
        {
            // Registered before the first open(), so it runs after that log
            // file's exit-time close.
            std::atexit([] {
                if (LmLog::getLogFile() != nullptr) {
                    std::_Exit(3);
                }
            });
            if (!LmLog::open(LUMENFOLD_TEST_NULL_DEVICE)) {
                std::_Exit(2);
            }
            LmLog::getLogFile()->addMessage(LmString(L"before exit"), true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFileTest, FailedOpenKeepsTheCurrentLogFile) {
    ASSERT_TRUE(LmLog::open(path));
    LmLog* log = LmLog::getLogFile();
    EXPECT_FALSE(LmLog::open(path + ".missing-directory/x.log"));
    EXPECT_EQ(LmLog::getLogFile(), log);
    add(L"still here");
    LmLog::close();
    EXPECT_EQ(contents(path), "still here");
}

TEST_F(LogFileTest, FailedOpenWithoutALogFileLeavesNone) {
    errno = 0;
    EXPECT_FALSE(LmLog::open(path + ".missing-directory/x.log"));
    EXPECT_EQ(errno, ENOENT);  // says why
    EXPECT_EQ(LmLog::getLogFile(), nullptr);
}

// A name beyond ASCII, given as UTF-8, names the file it spells: on Windows
// through the wide-character API, whatever the ANSI code page.
TEST_F(LogFileTest, OpensAFileNamedBeyondAscii) {
    const std::string name =
        path + "-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE8\xA8\x98-\xF0\x9F\x93\x9D.log";
    const std::filesystem::path file = std::filesystem::u8path(name);
    ASSERT_TRUE(LmLog::open(name));
    add(L"named");
    LmLog::close();
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(file);
    EXPECT_EQ(text, "named");
}

#if defined(_WIN32)
// A name that is not UTF-8 names no file on Windows.
TEST_F(LogFileTest, RefusesANameThatIsNotUtf8) {
    errno = 0;
    EXPECT_FALSE(LmLog::open(path + "-\xE9.log"));
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(LmLog::getLogFile(), nullptr);
}
#endif

// Messages from several threads at once each reach the file whole: every line
// holds one thread's text and nothing else.
TEST_F(LogFileTest, ConcurrentMessagesStayWhole) {
    ASSERT_TRUE(LmLog::open(path));
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    constexpr std::size_t kLength = 10000;  // longer than the conversion buffer
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const LmString line(std::wstring(kLength, static_cast<wchar_t>(L'a' + t)).c_str());
            for (int i = 0; i < kMessages; ++i) {
                LmLog::getLogFile()->addMessage(line, false);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    LmLog::close();
    std::istringstream in(contents(path));
    std::string line;
    int lines = 0;
    int broken = 0;
    while (std::getline(in, line)) {
        ++lines;
        if (line.size() != kLength || line.find_first_not_of(line[0]) != std::string::npos) {
            ++broken;
        }
    }
    EXPECT_EQ(lines, kThreads * kMessages);
    EXPECT_EQ(broken, 0);
}

TEST_F(LogFileTest, OpeningAnotherFileClosesTheFirstWithItsText) {
    ASSERT_TRUE(LmLog::open(path));
    add(L"first");
    ASSERT_TRUE(LmLog::open(otherPath));
    EXPECT_EQ(contents(path), "first");
    add(L"second");
    LmLog::close();
    EXPECT_EQ(contents(path), "first");
    EXPECT_EQ(contents(otherPath), "second");
}

TEST_F(LogFileTest, WriteErrorDoesNotThrowAndIsRemembered) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    ASSERT_TRUE(LmLog::open("/dev/full"));
    LmLog* log = LmLog::getLogFile();
    ASSERT_NE(log, nullptr);
    EXPECT_NO_THROW(add(L"lost"));
    EXPECT_FALSE(log->flush());
    EXPECT_FALSE(log->good());
    // Longer than the log file's stdio buffer (64 KiB), so the write itself
    // fails.
    EXPECT_NO_THROW(add(std::wstring(1 << 17, L'x')));
    EXPECT_FALSE(log->flush());
    EXPECT_NO_THROW(LmLog::close());
}

#if LUMENFOLD_TEST_FILE_SIZE_LIMIT
// Limits the size of files this process may write to, and lifts it again.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        mPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &mPrevious);
        rlimit limit = mPrevious;
        limit.rlim_cur = bytes;
        mApplied = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    void lift() {
        if (mApplied) {
            ::setrlimit(RLIMIT_FSIZE, &mPrevious);
            std::signal(SIGXFSZ, mPreviousHandler);
            mApplied = false;
        }
    }
    bool applied() const { return mApplied; }

private:
    rlimit mPrevious{};
    void (*mPreviousHandler)(int);
    bool mApplied;
};

TEST_F(LogFileTest, MessagesAfterAWriteErrorAreStillWritten) {
    ASSERT_TRUE(LmLog::open(path));
    LmLog* log = LmLog::getLogFile();
    add(L"kept;");
    ASSERT_TRUE(log->flush());
    {
        FileSizeLimit full(5);
        ASSERT_TRUE(full.applied());
        add(L"refused");
        EXPECT_FALSE(log->flush());
    }
    EXPECT_FALSE(log->good());
    add(L"later");
    EXPECT_FALSE(log->flush());  // the error is remembered
    LmLog::close();
    const std::string text = contents(path);
    EXPECT_EQ(text.rfind("kept;", 0), 0u) << text;
    ASSERT_GE(text.size(), 5u);
    EXPECT_EQ(text.substr(text.size() - 5), "later") << text;
}
#endif

#if LUMENFOLD_TEST_FORK
// Runs body in a child made with fork() and answers the child's wait status.
// The child ends with _exit(0) if body returns. A child stuck on a lock it
// inherited never ends: the test's time limit in ctest ends the test.
int runInChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    if (pid < 0) {
        return -2;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -3;
        }
    }
    return status;
}

struct ForkCase {
    const char* name;
    std::function<void()> child;
    std::string contents;  // of the file, after the parent's "after;" and close
};

void PrintTo(const ForkCase& c, std::ostream* os) {
    *os << c.name;
}

class LogFileForkTest : public LogFileTest, public ::testing::WithParamInterface<ForkCase> {};

// A message still buffered when the process forks is written once, by the
// parent, however the child ends.
TEST_P(LogFileForkTest, BufferedTextIsWrittenOnce) {
    ASSERT_TRUE(LmLog::open(path));
    add(L"echo;");
    EXPECT_EQ(runInChild(GetParam().child), 0);
    add(L"after;");
    LmLog::close();
    EXPECT_EQ(contents(path), GetParam().contents);
}

INSTANTIATE_TEST_SUITE_P(
    Children, LogFileForkTest,
    ::testing::Values(ForkCase{"ExitsNormally", [] { std::exit(0); }, "echo;after;"},
                      ForkCase{"CallsUnderscoreExit", [] { ::_exit(0); }, "echo;after;"},
                      ForkCase{"WritesItsOwnMessage",
                               [] {
                                   LmLog::getLogFile()->addMessage(LmString(L"child;"), true);
                                   std::exit(0);
                               },
                               "echo;child;after;"}),
    [](const ::testing::TestParamInfo<ForkCase>& info) { return info.param.name; });

// A thread started with pthread_create and joined when it goes. Unlike
// std::thread it leaves nothing on the heap that only the thread refers to:
// a forked child has the memory but not the thread, and valgrind would report
// such memory as lost when the child ends.
class JoinedThread {
public:
    explicit JoinedThread(std::function<void()> body) : mBody(std::move(body)) {
        mRunning = ::pthread_create(&mThread, nullptr, &JoinedThread::run, this) == 0;
    }
    ~JoinedThread() { join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    bool running() const { return mRunning; }
    void join() {
        if (mRunning) {
            ::pthread_join(mThread, nullptr);
            mRunning = false;
        }
    }

private:
    static void* run(void* self) {
        static_cast<JoinedThread*>(self)->mBody();
        return nullptr;
    }

    std::function<void()> mBody;
    pthread_t mThread{};
    bool mRunning = false;
};

// A fork while another thread is inside addMessage: the child must not
// inherit the log file's lock held by a thread it does not have. The log file
// is a named pipe that nobody reads at first, so the other thread is held
// inside addMessage, with the lock, until a reader starts draining the pipe a
// while after the fork has begun.
TEST_F(LogFileTest, ForkWhileAnotherThreadIsInsideAddMessage) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_TRUE(LmLog::open(path));
    const int pipeSize = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(pipeSize, 0);
    // Longer than the pipe and the stdio buffer together.
    const std::size_t length = static_cast<std::size_t>(pipeSize) * 4;
    const LmString message(std::wstring(length, L'w').c_str());
    std::atomic<bool> written{false};
    JoinedThread writer([&message, &written] {
        LmLog::getLogFile()->addMessage(message, false);
        written = true;
    });
    ASSERT_TRUE(writer.running());
    // The pipe is full once the writer is blocked in addMessage. From here on
    // nothing returns early: the writer only ends once the pipe is drained.
    int queued = 0;
    while (queued < pipeSize && !written) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(::ioctl(reader, FIONREAD, &queued), 0);
    }
    EXPECT_GE(queued, pipeSize) << "the writer returned before it filled the pipe";
    std::string received;
    JoinedThread drainer([reader, &received] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::fcntl(reader, F_SETFL, 0);  // blocking reads from now on
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const int status = runInChild([] {
        LmLog* log = LmLog::getLogFile();
        log->addMessage(LmString(L"child"), false);
        ::_exit(log->flush() ? 0 : 3);
    });
    EXPECT_EQ(status, 0);
    writer.join();
    LmLog::close();  // the reader sees the end of the pipe
    drainer.join();
    ::close(reader);
    // The other thread's message whole, then the child's, once.
    EXPECT_EQ(received.find_first_not_of('w'), length);
    EXPECT_EQ(received.substr(std::min(length, received.size())), "\nchild\n");
}
#endif

#if LUMENFOLD_TEST_FORK
// Parent and child of a fork append to the one log file at once: every
// line must be one message, whole. Messages are
// "<P|C> <number> <length> <length characters> end".
TEST_F(LogFileTest, MessagesOfAParentAndItsChildNeverInterleave) {
    struct Case {
        const char* name;
        int messages;          // by each process
        std::size_t shortest;  // of the payload, in characters
        std::size_t longest;
        wchar_t filler;
    };
    const Case cases[] = {
        {"short messages", 20000, 20, 300, L'x'},
        {"messages of several kilobytes", 1500, 1000, 9000, L'x'},
        {"messages beyond ASCII", 1500, 1000, 9000, L'\u00e9'},
        {"messages longer than the buffer", 40, 70000, 140000, L'x'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        ASSERT_TRUE(LmLog::open(path));
        const auto writeAll = [&c](char who) {
            LmLog* log = LmLog::getLogFile();
            const std::size_t span = c.longest - c.shortest + 1;
            for (int i = 0; i < c.messages; ++i) {
                const std::size_t length =
                    c.shortest +
                    (static_cast<std::size_t>(i) * 7919 + (who == 'C' ? 13 : 0)) % span;
                std::wstring text;
                text += static_cast<wchar_t>(who);
                text += L' ' + std::to_wstring(i) + L' ' + std::to_wstring(length) + L' ';
                text.append(length, c.filler);
                text += L" end";
                log->addMessage(LmString(text.c_str()), false);
            }
        };
        const pid_t child = ::fork();
        if (child == 0) {
            writeAll('C');
            ::_exit(LmLog::getLogFile()->flush() ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        writeAll('P');
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        LmLog::close();

        const std::string filler = c.filler == L'x' ? "x" : "\xc3\xa9";
        std::istringstream lines(contents(path));
        std::string line;
        std::vector<int> seen[2] = {std::vector<int>(static_cast<std::size_t>(c.messages)),
                                    std::vector<int>(static_cast<std::size_t>(c.messages))};
        int broken = 0;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            char who = 0;
            int number = -1;
            std::size_t length = 0;
            std::string payload;
            std::string last;
            fields >> who >> number >> length >> payload >> last;
            std::string expected;
            for (std::size_t i = 0; i < length; ++i) {
                expected += filler;
            }
            const bool whole = (who == 'P' || who == 'C') && number >= 0 && number < c.messages &&
                               payload == expected && last == "end" &&
                               fields.peek() == std::char_traits<char>::eof();
            if (!whole) {
                ++broken;
                continue;
            }
            ++seen[who == 'C'][static_cast<std::size_t>(number)];
        }
        EXPECT_EQ(broken, 0) << "lines that are not one whole message";
        for (int who = 0; who < 2; ++who) {
            EXPECT_EQ(std::count(seen[who].begin(), seen[who].end(), 1), c.messages)
                << (who == 0 ? "the parent's" : "the child's") << " messages, each once";
        }
    }
}
#endif

// A message longer than the buffer: written whole after what was buffered,
// through memory of its own, or, when none can be had, in pieces that keep
// every character (a surrogate pair across a piece's end included).
TEST_F(LogFileTest, MessagesLongerThanTheBufferAreWrittenWholeWithOrWithoutMemory) {
    struct Case {
        const char* name;
        bool memory;
        std::wstring text;
        std::string utf8;
    };
    const std::wstring pairs = [] {
        std::wstring t = L"a";
        for (int i = 0; i < 40000; ++i) {
            t += L"\xD83D\xDE00";  // U+1F600 as a surrogate pair
        }
        return t;
    }();
    std::string pairsUtf8 = "a";
    for (int i = 0; i < 40000; ++i) {
        pairsUtf8 += "\xF0\x9F\x98\x80";
    }
    const Case cases[] = {
        {"ASCII", true, std::wstring(200000, L'x'), std::string(200000, 'x')},
        {"ASCII without memory", false, std::wstring(200000, L'x'), std::string(200000, 'x')},
        {"surrogate pairs", true, pairs, pairsUtf8},
        {"surrogate pairs without memory", false, pairs, pairsUtf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        ASSERT_TRUE(LmLog::open(path));
        const LmString message(c.text.c_str());
        add(L"before;");
        {
            LumenfoldTest::AllocationFailureGuard guard;
            if (!c.memory) {
                LumenfoldTest::failAllocationsFrom(4096);
            }
            LmLog::getLogFile()->addMessage(message, false);
        }
        add(L"after;");
        EXPECT_TRUE(LmLog::getLogFile()->flush());
        LmLog::close();
        EXPECT_TRUE(contents(path) == "before;" + c.utf8 + "\nafter;");
    }
}

TEST(StringTest, NullTerminatedTextIsCopied) {
    wchar_t text[] = L"abc";
    const LmString copy(text);
    text[0] = L'z';
    EXPECT_EQ(std::wstring(copy.w_str()), L"abc");
    EXPECT_EQ(copy.length(), 3u);
}

TEST(StringTest, CountedTextKeepsEmbeddedNulls) {
    const std::wstring text(L"ab\0cd", 5);
    const LmString counted(text.data(), text.size());
    EXPECT_EQ(counted.length(), 5u);
    EXPECT_EQ(std::wstring(counted.w_str(), counted.length()), text);
    EXPECT_EQ(std::wstring(counted.w_str()), L"ab");
    EXPECT_EQ(counted.w_str()[5], L'\0');
    LmString assigned(L"other");
    assigned = counted;
    const LmString copied(counted);
    EXPECT_EQ(std::wstring(assigned.w_str(), assigned.length()), text);
    EXPECT_EQ(std::wstring(copied.w_str(), copied.length()), text);
}

// A moved text keeps its block: the string reads the very characters the text
// held, embedded null characters included, and the text is left empty. A
// failure to allocate the string leaves the text as it was.
TEST(StringTest, MovedTextIsTakenOverWithoutACopy) {
    std::wstring text(10000, L't');
    text[5] = L'\0';
    const std::wstring original = text;
    const wchar_t* const characters = text.data();
    {
        LumenfoldTest::AllocationFailureGuard guard;
        LumenfoldTest::failAllocationsFrom(1);
        EXPECT_THROW(LmString{std::move(text)}, std::bad_alloc);
    }
    EXPECT_TRUE(text == original);
    EXPECT_EQ(text.data(), characters);
    const unsigned long long allocations = LumenfoldTest::allocationCount();
    const LmString taken(std::move(text));
    EXPECT_EQ(LumenfoldTest::allocationCount() - allocations, 1u) << "the string's own state only";
    EXPECT_EQ(taken.w_str(), characters);
    EXPECT_EQ(taken.length(), original.size());
    EXPECT_TRUE(std::wstring(taken.w_str(), taken.length()) == original);
    EXPECT_TRUE(text.empty());
}

TEST(StringTest, NullPointerGivesTheEmptyString) {
    const LmString plain(nullptr);
    const LmString counted(nullptr, 4);
    EXPECT_EQ(plain.length(), 0u);
    EXPECT_EQ(plain.w_str()[0], L'\0');
    EXPECT_EQ(counted.length(), 0u);
    EXPECT_EQ(counted.w_str()[0], L'\0');
}

}  // namespace
