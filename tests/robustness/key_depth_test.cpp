// Keys around the echo's depth limit, submitted as a host thread with a small
// stack would submit them: the deepest accepted key echoes within the stack,
// a deeper one is refused with the documented exception before the JSON
// target touches its tree, and a key far beyond the limit costs no more to
// refuse than one just past it.
#include "support/ScalingInputs.h"
#include "support/TestPlatform.h"

#include <pthread.h>
#if LUMENFOLD_TEST_PAGE_PROTECTION
#include <signal.h>
#endif
#if LUMENFOLD_TEST_MINCORE || LUMENFOLD_TEST_PAGE_PROTECTION
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/exception.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "AllocInjector.h"
#include "JsonOracle.h"
#include "RobustDoubles.h"
#include "analytics/LmAnalyticsBaseAction.h"
#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "host/LmString.h"
#include "logging/LmJsonLogTarget.h"

namespace {

namespace LF = Vantrel::Lumenfold;
namespace pt = boost::property_tree;
namespace Alloc = LumenfoldRobust::Alloc;
namespace Oracle = LumenfoldTest::Oracle;
using LF::Analytics::LmAnalyticsLog;
using LF::Logging::LmJsonLogTarget;
using LumenfoldRobust::Live;
using LumenfoldRobust::LoggerTrace;
using LumenfoldRobust::PairsEvent;
using LumenfoldRobust::TapeLog;
using LumenfoldRobust::TraceKvEvent;
using LumenfoldRobust::TraceLogger;
using LumenfoldScaling::deepKey;

constexpr std::size_t kStackBytes = 256 * 1024;

// What the refusal names as its path: the key's first 65 segments.
std::string refusedPath(std::size_t segments) {
    std::string path = "s";
    for (std::size_t i = 1; i < std::min<std::size_t>(segments, 65); ++i) {
        path += ".s";
    }
    return path;
}

// Runs the body on a thread created with a stack of kStackBytes. Answers the
// bytes of that stack the body reached at most, to the page: the pages below
// the caller's frame are given back to the system first, and those resident
// afterwards are the ones the body touched (no byte of them is read, so this
// works under memory checkers too), or -1 where the platform cannot tell.
class SmallStack {
public:
    static long run(const std::function<void()>& body) {
        SmallStack job{&body};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kStackBytes);
        pthread_t thread;
        const int created = pthread_create(&thread, &attr, &SmallStack::main, &job);
        pthread_attr_destroy(&attr);
        if (created != 0) {
            ADD_FAILURE() << "pthread_create: " << std::strerror(created);
            return -1;
        }
        pthread_join(thread, nullptr);
        return job.mUsed;
    }

private:
    explicit SmallStack(const std::function<void()>* body) : mBody(body) {}

    static void* main(void* self) {
        auto& job = *static_cast<SmallStack*>(self);
        job.mUsed = job.measure();
        return nullptr;
    }

    [[gnu::noinline]] long measure() {
#if !LUMENFOLD_TEST_MINCORE
        (*mBody)();
        return -1;
#else
        pthread_attr_t attr;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) {
            (*mBody)();
            return -1;
        }
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<std::uintptr_t>(low);
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        // This frame's page and the one below it stay as they are.
        const std::uintptr_t top = (here & ~(page - 1)) - page;
        if (top <= base || madvise(low, top - base, MADV_DONTNEED) != 0) {
            (*mBody)();
            return -1;
        }
        (*mBody)();
        std::vector<unsigned char> resident((top - base) / page);
        if (mincore(low, top - base, resident.data()) != 0) {
            return -1;
        }
        const auto first = std::find_if(resident.begin(), resident.end(),
                                        [](unsigned char r) { return (r & 1) != 0; });
        const std::uintptr_t lowest =
            first == resident.end() ? top : base + page * (first - resident.begin());
        return static_cast<long>(here - lowest);
#endif
    }

    const std::function<void()>* mBody;
    long mUsed = -1;
};

// A facet that writes one key of its own (which the action prefixes with
// "deep_": no '.' is added, so the depth is the key's own).
class KeyFacet : public LF::Analytics::LmAnalyticsFacet {
public:
    KeyFacet(Live& live, std::wstring key) : mLive(live), mKey(std::move(key)) { ++mLive.facets; }
    ~KeyFacet() override { --mLive.facets; }
    void write(LF::IO::LmKeyValueSink& sink) const override { sink.writeString(mKey, L"v"); }
    std::wstring getName() const override { return L"deep"; }
    std::wstring getVersion() const override { return L"1"; }

private:
    Live& mLive;
    std::wstring mKey;
};

enum class Carrier { PlainEvent, KeyValueEvent, Facet };

const char* nameOf(Carrier c) {
    switch (c) {
        case Carrier::PlainEvent:
            return "plain event";
        case Carrier::KeyValueEvent:
            return "key-value event";
        case Carrier::Facet:
            break;
    }
    return "facet";
}

struct DepthCase {
    std::size_t segments;
    Carrier carrier;
};

void PrintTo(const DepthCase& c, std::ostream* os) {
    *os << c.segments << " segments, " << nameOf(c.carrier);
}

// The event of a case, with its deep key between two plain ones, and the key
// under which the echo holds the deep value.
LF::Logging::LmLoggableEvent* newEvent(Live& live, const DepthCase& c, std::wstring& echoedKey) {
    const std::wstring key = deepKey(c.segments);
    echoedKey = key;
    switch (c.carrier) {
        case Carrier::PlainEvent:
            return new PairsEvent(live, {{L"first", L"1"}, {key, L"v"}, {L"last", L"2"}});
        case Carrier::KeyValueEvent: {
            auto* e = new TraceKvEvent(live);
            e->writeString(L"first", L"1");
            e->writeString(key, L"v");
            e->writeString(L"last", L"2");
            return e;
        }
        case Carrier::Facet:
            break;
    }
    const LF::Common::LmString srv(L"srv"), id(L"id"), st(L"ok"), call(L"call"), svc(L"svc"),
        cat(L"cat");
    LF::Analytics::LmAnalyticsBaseAction* action =
        LmAnalyticsLog::createAction(srv, id, st, call, svc, cat);
    action->addFacet(new KeyFacet(live, key));
    echoedKey = L"deep_" + key;
    return action;
}

static_assert(std::is_base_of_v<pt::ptree_error, pt::ptree_bad_path> &&
                  std::is_base_of_v<std::runtime_error, pt::ptree_bad_path>,
              "the refusal is caught as a property tree error and a runtime error");

class KeyDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(KeyDepthTest, EchoesWithinTheLimitAndRefusesBeyondIt) {
    const DepthCase c = GetParam();
    const bool refused = c.segments > LmJsonLogTarget::kMaxKeySegments;
    Live live;
    TapeLog log;
    LoggerTrace trace;
    LmAnalyticsLog::initialize(new TraceLogger(live, trace), true, true);

    std::wstring echoedKey;
    bool threwBadPath = false;
    bool threwOther = false;
    std::string what;
    std::string path;
    bool derivesAsDocumented = false;
    const long used = SmallStack::run([&] {
        LF::Logging::LmLoggableEvent* event = newEvent(live, c, echoedKey);
        try {
            LmAnalyticsLog::addAction(event);
        } catch (const pt::ptree_bad_path& e) {
            threwBadPath = true;
            what = e.what();
            path = e.path<pt::wptree::path_type>().dump();
            // Thrown the way Boost throws, so that it carries boost::exception.
            derivesAsDocumented = dynamic_cast<const boost::exception*>(&e) != nullptr;
        } catch (...) {
            threwOther = true;
        }
    });
    EXPECT_FALSE(threwOther);
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
    if (refused) {
        ASSERT_TRUE(threwBadPath);
        const std::string expectedPath =
            (c.carrier == Carrier::Facet ? "deep_" : "") + refusedPath(c.segments);
        EXPECT_EQ(what, "key has more than 64 segments (" + expectedPath + ")");
        EXPECT_EQ(path, expectedPath);
        EXPECT_TRUE(derivesAsDocumented);
        EXPECT_EQ(log.messageCount(), 0u);
        EXPECT_EQ(trace.logged, 0);
        EXPECT_EQ(live.events, 0) << "the refused event was not deleted";
        EXPECT_EQ(live.facets, 0) << "the refused action's facet was not deleted";
    } else {
        EXPECT_FALSE(threwBadPath) << what;
        ASSERT_EQ(log.messageCount(), 1u);
        Oracle::Json record;
        std::string error;
        ASSERT_TRUE(Oracle::parseEchoText(log.message(0), record, error)) << error;
        EXPECT_TRUE(Oracle::holds(record, echoedKey, L"v"));
        EXPECT_EQ(trace.logged, 1);
        std::printf(
            "[ stack    ] %zu segments, %s: %ld KiB of the 256 KiB stack used; "
            "message %zu characters\n",
            c.segments, nameOf(c.carrier), (used + 1023) / 1024, log.message(0).size());
        // The deepest key leaves a quarter of the stack or more to the host's
        // own frames in every build (about 16 KiB are used in an optimised
        // build, 136 KiB in the unoptimised one under AddressSanitizer).
#if LUMENFOLD_TEST_MINCORE
        EXPECT_LT(used, static_cast<long>(kStackBytes / 4 * 3));
#endif
    }

    // The next echo starts clean: a record of the probe's own two keys.
    LmAnalyticsLog::addAction(new PairsEvent(live));
    ASSERT_EQ(log.messageCount(), refused ? 1u : 2u);
    Oracle::Json probe;
    std::string error;
    ASSERT_TRUE(Oracle::parseEchoText(log.message(log.messageCount() - 1), probe, error)) << error;
    EXPECT_EQ(probe.size(), 2u) << probe.dump();
    EXPECT_TRUE(probe.contains("timestamp") && probe.contains("threadId")) << probe.dump();
    LmAnalyticsLog::cleanup(false);
    EXPECT_EQ(live.events, 0);
    EXPECT_EQ(live.loggers, 0);
}

std::string caseName(const DepthCase& c) {
    const char* const carrier = c.carrier == Carrier::PlainEvent      ? "PlainEvent"
                                : c.carrier == Carrier::KeyValueEvent ? "KeyValueEvent"
                                                                      : "Facet";
    return carrier + std::string("Of") + std::to_string(c.segments) + "Segments";
}

std::vector<DepthCase> depthCases() {
    std::vector<DepthCase> cases;
    for (const Carrier carrier : {Carrier::PlainEvent, Carrier::KeyValueEvent, Carrier::Facet}) {
        for (const std::size_t segments : {1, 63, 64, 65}) {
            cases.push_back({segments, carrier});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AroundTheLimit, KeyDepthTest, ::testing::ValuesIn(depthCases()),
                         [](const ::testing::TestParamInfo<DepthCase>& info) {
                             return caseName(info.param);
                         });

#if LUMENFOLD_TEST_PAGE_PROTECTION
// The pages of a key's text from the first page boundary past a given
// character on, made unreadable while the object lives: each of them the
// code reads faults once, is counted and made readable again, and the read
// goes on. Only pages wholly inside the text are taken, so that nothing else
// shares them. One object at a time.
class ReadPages {
public:
    ReadPages(const std::wstring& text, std::size_t from) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(text.data() + from);
        const auto end = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
        sPage = page;
        sLow = (begin + page - 1) & ~(page - 1);
        sHigh = std::max(sLow, end & ~(page - 1));
        sRead = 0;
        struct sigaction action {};
        action.sa_sigaction = &ReadPages::onFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        mInstalled = sigaction(SIGSEGV, &action, &sPrevious) == 0;
        mProtected = mInstalled && sHigh > sLow &&
                     mprotect(reinterpret_cast<void*>(sLow), sHigh - sLow, PROT_NONE) == 0;
        mArmed = mProtected || (mInstalled && sHigh == sLow);
    }
    ~ReadPages() {
        if (mProtected) {
            mprotect(reinterpret_cast<void*>(sLow), sHigh - sLow, PROT_READ | PROT_WRITE);
        }
        if (mInstalled) {
            sigaction(SIGSEGV, &sPrevious, nullptr);
        }
    }
    ReadPages(const ReadPages&) = delete;
    ReadPages& operator=(const ReadPages&) = delete;

    // False when the pages could not be made unreadable (nothing is counted).
    bool armed() const { return mArmed; }
    std::size_t pages() const { return (sHigh - sLow) / sPage; }
    long read() const { return sRead; }

private:
    static void onFault(int, siginfo_t* info, void*) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (at >= sLow && at < sHigh) {
            const std::uintptr_t page = at & ~(sPage - 1);
            mprotect(reinterpret_cast<void*>(page), sPage, PROT_READ | PROT_WRITE);
            sRead = sRead + 1;
            return;
        }
        // Any other fault is a real one: it happens again, to the handler
        // that was in place before.
        sigaction(SIGSEGV, &sPrevious, nullptr);
    }

    static inline std::uintptr_t sPage = 0;
    static inline std::uintptr_t sLow = 0;
    static inline std::uintptr_t sHigh = 0;
    static inline volatile sig_atomic_t sRead = 0;
    static inline struct sigaction sPrevious {};
    bool mInstalled = false;
    bool mProtected = false;
    bool mArmed = false;
};

// Where the first separator past the limit is in deepKey's key: the 65th '.'.
constexpr std::size_t kFirstSeparatorPastTheLimit = 2 * LmJsonLogTarget::kMaxKeySegments - 1 + 2;
#endif

// The refusal reads the key only as far as the first separator past the
// limit: a key of 100 000 levels costs what one of 1 000 costs, in pages of
// the key read and in allocations, on the small stack as anywhere. (The time
// it takes is a benchmark.)
TEST(KeyDepth, AKeyFarBeyondTheLimitIsRefusedAtOnce) {
    struct Cost {
        long allocations = -1;
        long pagesRead = -1;
        std::size_t pagesAfterTheLimit = 0;
        bool refused = true;
    };
    const auto refuse = [](const std::wstring& key) {
        Cost cost;
        std::wostringstream out;
        LmJsonLogTarget target(out);
        target.beginRecord(L"");
        target.writeString(L"kept", L"1");
        {
#if LUMENFOLD_TEST_PAGE_PROTECTION
            // Past the separator the refusal stops at, and past what one
            // vector load at it reaches.
            ReadPages pages(key, kFirstSeparatorPastTheLimit + 1 + 64);
            EXPECT_TRUE(pages.armed()) << std::strerror(errno);
#endif
            for (int run = 0; run < 3; ++run) {
                Alloc::arm(std::numeric_limits<long>::max(), Alloc::Mode::Once);
                bool refused = false;
                try {
                    target.writeString(key, L"v");
                } catch (const pt::ptree_bad_path&) {
                    refused = true;
                }
                const long allocations = Alloc::seen();
                Alloc::disarm();
                cost.allocations = std::max(cost.allocations, allocations);
                cost.refused = cost.refused && refused;
            }
#if LUMENFOLD_TEST_PAGE_PROTECTION
            cost.pagesRead = pages.read();
            cost.pagesAfterTheLimit = pages.pages();
#endif
        }
        // The tree was not touched.
        target.endRecord(L"");
        EXPECT_EQ(out.str(), L"{\n    \"kept\": \"1\"\n}\n");
        return cost;
    };
    Cost near;
    Cost far;
    SmallStack::run([&] {
        near = refuse(deepKey(1000));
        far = refuse(deepKey(100000));
    });
    std::printf(
        "[ refusal  ] 1 000 levels: %ld allocations, %ld of %zu pages past the limit read; "
        "100 000 levels: %ld allocations, %ld of %zu pages read\n",
        near.allocations, near.pagesRead, near.pagesAfterTheLimit, far.allocations, far.pagesRead,
        far.pagesAfterTheLimit);
    EXPECT_TRUE(near.refused);
    EXPECT_TRUE(far.refused);
    EXPECT_EQ(far.allocations, near.allocations);
    EXPECT_LE(far.allocations, 16);
#if LUMENFOLD_TEST_PAGE_PROTECTION
    EXPECT_GT(far.pagesAfterTheLimit, 100u) << "the key does not reach far past the limit";
    EXPECT_EQ(near.pagesRead, 0);
    EXPECT_EQ(far.pagesRead, 0);
#endif
}

#if LUMENFOLD_TEST_PAGE_PROTECTION
// The pages counted are the pages read: a reader of the whole key, as the
// refusal would be if it counted every separator, reads each of them once.
TEST(KeyDepth, ReadPagesCountsEachPageReadOnce) {
    const std::wstring key = deepKey(100000);
    ReadPages pages(key, kFirstSeparatorPastTheLimit + 1 + 64);
    ASSERT_TRUE(pages.armed()) << std::strerror(errno);
    const std::wstring* volatile opaque = &key;
    std::size_t separators = 0;
    for (int run = 0; run < 2; ++run) {
        separators = static_cast<std::size_t>(std::count(opaque->begin(), opaque->end(), L'.'));
    }
    const long read = pages.read();
    EXPECT_EQ(separators, 99999u);
    EXPECT_EQ(read, static_cast<long>(pages.pages()));
}
#endif

// Submitted through the facade on the small stack, the same key is refused
// without harm to the thread or the library.
TEST(KeyDepth, AKeyFarBeyondTheLimitDoesNotHarmTheSubmittingThread) {
    Live live;
    TapeLog log;
    LoggerTrace trace;
    LmAnalyticsLog::initialize(new TraceLogger(live, trace), false, true);
    const std::wstring key = deepKey(100000);
    bool refused = false;
    SmallStack::run([&] {
        try {
            LmAnalyticsLog::addAction(new PairsEvent(live, {{key, L"v"}}));
        } catch (const pt::ptree_bad_path&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(live.events, 0);
    EXPECT_EQ(log.messageCount(), 0u);
    EXPECT_TRUE(LmAnalyticsLog::isInitialized());
    LmAnalyticsLog::cleanup(false);
}

}  // namespace
