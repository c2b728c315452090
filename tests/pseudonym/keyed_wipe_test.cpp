// What the heap holds when the library frees it: this executable's operator
// delete looks into every block freed while a needle is set and counts the
// blocks that still hold it. The key's copy must be wiped when the
// pseudonymiser goes, and the library's copies of the clear text (the text
// read, the digest's bytes) before they are freed.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(address, size) static_cast<void>(0)
#endif

#include "actions/ActionDoubles.h"
#include "pseudonym/LmKeyedPseudonymiser.h"

namespace {

// Plain globals: the tests start no threads.
const void* gNeedle = nullptr;
std::size_t gNeedleSize = 0;
long gFreed = 0;
long gFreedHolding = 0;

void inspect(void* block) {
    if (gNeedle == nullptr || block == nullptr) {
        return;
    }
#if defined(_WIN32)
    const std::size_t size = _msize(block);
#else
    const std::size_t size = malloc_usable_size(block);
#endif
    // Unwritten bytes of a block are searched too; memcheck would report the
    // search as a use of undefined values.
    VALGRIND_MAKE_MEM_DEFINED(block, size);
    ++gFreed;
    const auto* const bytes = static_cast<const unsigned char*>(block);
    const auto* const needle = static_cast<const unsigned char*>(gNeedle);
    if (std::search(bytes, bytes + size, needle, needle + gNeedleSize) != bytes + size) {
        ++gFreedHolding;
    }
}

void* allocate(std::size_t size, bool nothrow) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr && !nothrow) {
        throw std::bad_alloc();
    }
    return block;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size, false);
}
void* operator new[](std::size_t size) {
    return allocate(size, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, true);
}
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    inspect(block);
    std::free(block);
}

namespace {

using namespace LumenfoldTest;
using LF::Privacy::LmKeyedPseudonymiser;

// Counts, from construction to destruction, the freed blocks that still hold
// the needle.
class Watch {
public:
    Watch(const void* needle, std::size_t size) {
        gFreed = 0;
        gFreedHolding = 0;
        gNeedleSize = size;
        gNeedle = needle;
    }
    ~Watch() { gNeedle = nullptr; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    long freed() const { return gFreed; }
    long holding() const { return gFreedHolding; }
};

const unsigned char kKey[16] = {0xd4, 0x1e, 0x8c, 0x77, 0x02, 0xb3, 0x5f, 0xe9,
                                0x6a, 0x30, 0xc5, 0x18, 0x9d, 0x44, 0xf1, 0x2b};

// A host event that keeps its values masked and unmasks them as it reads
// them out, so that the clear text exists only in the text the library reads
// into.
class MaskingEvent : public LF::Logging::LmKeyValueEvent {
public:
    static std::wstring mask(std::wstring text) {
        for (wchar_t& c : text) {
            c ^= 0x5A;
        }
        return text;
    }
    bool readString(const std::wstring& key, std::wstring& value) const override {
        const bool found = LmKeyValueEvent::readString(key, value);
        for (wchar_t& c : value) {
            c ^= 0x5A;
        }
        return found;
    }
};

// Frees a heap copy of the bytes, unwiped, and answers how many freed blocks
// the watch saw holding them. The allocation functions are called by name: a
// new-expression's allocation may be elided.
long holdingAfterFreeingACopy(const void* bytes, std::size_t size) {
    Watch watch(bytes, size);
    void* copy = ::operator new(size);
    std::memcpy(copy, bytes, size);
    ::operator delete(copy);
    EXPECT_EQ(watch.freed(), 1);
    return watch.holding();
}

// The watch finds what it is after.
TEST(KeyedWipe, TheWatchSeesAFreedCopy) {
    EXPECT_EQ(holdingAfterFreeingACopy(kKey, sizeof kKey), 1);
}

TEST(KeyedWipe, TheKeyIsWipedWhenThePseudonymiserGoes) {
    RecordingLogger* logger = new RecordingLogger;
    LmAnalyticsLog::initialize(logger, false, false);
    auto* event = new ProbeEvent;
    event->writeString(L"user_unencrypted", L"jdoe-4711");
    {
        Watch watch(kKey, sizeof kKey);
        {
            const LmKeyedPseudonymiser keyed(kKey);
            keyed.addUnencryptedAction(event);
        }
        EXPECT_GE(watch.freed(), 1) << "the key's copy was not freed";
        EXPECT_EQ(watch.holding(), 0) << "a freed block still held the key";
    }
    EXPECT_EQ(logger->events.size(), 1u);
    LmAnalyticsLog::cleanup(false);
}

TEST(KeyedWipe, TheLibrarysCopiesOfTheClearTextAreWiped) {
    // Long enough that the text read and the digest's bytes are on the heap.
    std::wstring clear;
    for (int i = 0; i < 300; ++i) {
        clear += static_cast<wchar_t>(L'a' + i % 26);
    }
    std::string asUtf16le;
    for (const wchar_t c : clear) {
        asUtf16le += static_cast<char>(c);
        asUtf16le += '\0';
    }
    const LmKeyedPseudonymiser keyed(kKey);
    RecordingLogger* logger = new RecordingLogger;
    LmAnalyticsLog::initialize(logger, false, false);
    struct Form {
        const char* name;
        const void* bytes;
        std::size_t size;
    };
    const Form forms[] = {
        {"the text read", clear.data(), clear.size() * sizeof(wchar_t)},
        {"the digest's bytes", asUtf16le.data(), asUtf16le.size()},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        auto* event = new MaskingEvent;
        event->writeString(L"user_unencrypted", MaskingEvent::mask(clear));
        event->writeString(L"name", L"x");
        {
            Watch watch(form.bytes, form.size);
            keyed.addUnencryptedAction(event);
            EXPECT_GE(watch.freed(), 2);
            EXPECT_EQ(watch.holding(), 0) << "a freed block still held the clear text";
        }
        ASSERT_EQ(logger->events.size(), 1u);
        logger->events.clear();
    }
    // The control: unwiped, each form is found.
    for (const Form& form : forms) {
        EXPECT_EQ(holdingAfterFreeingACopy(form.bytes, form.size), 1) << form.name;
    }
    LmAnalyticsLog::cleanup(false);
}

}  // namespace
