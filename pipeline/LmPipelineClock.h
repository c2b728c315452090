// The clock of the pipeline's loggers: every deadline, interval and timed
// wait goes through one, so that a test can stand in for time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "pipeline/LmPipelineExport.h"

namespace Vantrel::Lumenfold::Pipeline {

// Milliseconds on a monotonic scale, and a wait on a condition variable until
// a point of that scale.
//
// Thread safety: the loggers call a clock from several threads at once (the
// host's and a background logger's own); an implementation must allow that.
class LM_PIPELINE_API LmPipelineClock {
public:
    virtual ~LmPipelineClock();

    LmPipelineClock(const LmPipelineClock&) = delete;
    LmPipelineClock& operator=(const LmPipelineClock&) = delete;

    // Never decreases.
    virtual std::int64_t nowMs() = 0;

    // No deadline: waitUntil returns only when cv is notified (or spuriously).
    static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

    // Called with lock held (the mutex cv is used with); returns with it held,
    // after cv was notified, nowMs() reached deadlineMs, or spuriously. The
    // caller checks its condition and the deadline again. deadlineMs may be
    // kNoDeadline.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::int64_t deadlineMs) = 0;

    // std::chrono::steady_clock and condition_variable::wait_until. Lives
    // as long as the process.
    static LmPipelineClock& steady();

protected:
    LmPipelineClock() = default;
};

}  // namespace Vantrel::Lumenfold::Pipeline
