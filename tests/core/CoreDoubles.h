// Doubles of the core tests, beside the shared ones in support/Fixtures.h.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "io/LmKeyValueSink.h"
#include "support/Fixtures.h"

namespace LumenfoldTest {

// The exception an event's write throws on purpose.
struct EchoFailure : std::exception {
    explicit EchoFailure(int tag) : tag(tag) {}
    const char* what() const noexcept override { return "echo failed"; }
    int tag;
};

// While armed, every allocation of at least minBytes throws std::bad_alloc;
// 0 disarms. The test executable replaces the global operator new for this.
void failAllocationsFrom(std::size_t minBytes);

// Disarms the allocation failure when it goes.
struct AllocationFailureGuard {
    AllocationFailureGuard() = default;
    ~AllocationFailureGuard() { failAllocationsFrom(0); }
    AllocationFailureGuard(const AllocationFailureGuard&) = delete;
    AllocationFailureGuard& operator=(const AllocationFailureGuard&) = delete;
};

// An event with fixed string members, so that its echo is known exactly. It
// records "write" on each write; with throwTag set its write throws
// EchoFailure(throwTag) after writing its members, and with
// failAllocationsFrom set it arms the allocation failure at its end.
class FixedEvent : public TestEvent {
public:
    using Members = std::vector<std::pair<std::wstring, std::wstring>>;

    FixedEvent(Members members, LiveCount* live, CallLog* calls)
        : TestEvent(live, calls), mMembers(std::move(members)), mCalls(calls) {}

    std::vector<std::wstring> getKeys() const override {
        std::vector<std::wstring> keys;
        for (const auto& member : mMembers) {
            keys.push_back(member.first);
        }
        return keys;
    }

    void write(Vantrel::Lumenfold::IO::LmKeyValueSink& sink) const override {
        if (mCalls != nullptr) {
            mCalls->push_back("write");
        }
        for (const auto& member : mMembers) {
            sink.writeString(member.first, member.second);
        }
        if (throwTag != 0) {
            throw EchoFailure(throwTag);
        }
        if (armAllocationFailureFrom != 0) {
            failAllocationsFrom(armAllocationFailureFrom);
        }
    }

    int throwTag = 0;
    std::size_t armAllocationFailureFrom = 0;

private:
    Members mMembers;
    CallLog* mCalls;
};

}  // namespace LumenfoldTest
