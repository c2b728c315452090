/*
 * Supplies the process-wide default clock, whose readings and waits both use steady_clock's epoch,
 * so a deadline computed from nowMs() can be passed straight to waitUntil.
 */
#include "pipeline/LmPipelineClock.h"

#include <chrono>

namespace Vantrel::Lumenfold::Pipeline {

namespace {

class SteadyClock final : public LmPipelineClock {
public:
    std::int64_t nowMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::int64_t deadlineMs) override {
        using namespace std::chrono;
        // Handled apart because converting the largest int64 of milliseconds to a finer clock unit
        // would overflow.
        if (deadlineMs == kNoDeadline) {
            cv.wait(lock);
            return;
        }
        cv.wait_until(lock, steady_clock::time_point(milliseconds(deadlineMs)));
    }
};

}  // namespace

LmPipelineClock::~LmPipelineClock() = default;

LmPipelineClock& LmPipelineClock::steady() {
    // Never destroyed: a logger destroyed during exit may still wait on it.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

}  // namespace Vantrel::Lumenfold::Pipeline
