// How the uploader judges a receiver's answer and how long it waits before
// it tries a batch again. Internal to the uploader (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Vantrel::Lumenfold::Upload {

// What became of one request, as the transport saw it.
struct LmHttpOutcome {
    enum class Transfer {
        Completed,    // an HTTP answer arrived (any status)
        TimedOut,     // the connect or the total timeout passed
        Broken,       // refused, reset or closed connection, nothing or half an answer
        Unreachable,  // the name did not resolve
        Refused       // the request cannot be made as configured (URL, TLS, protocol,
                      // a tunnel the proxy refuses with 401, 403 or 407)
    };
    Transfer transfer = Transfer::Completed;
    long status = 0;          // the HTTP status when Completed
    std::string body;         // the answer's body (bounded by the transport)
    std::string retryAfter;   // the Retry-After header's value, empty when absent
    std::string description;  // the transport's own text for a failed transfer
};

// The verdict on a batch.
enum class LmVerdict {
    Accepted,   // delivered: acknowledge it
    Transient,  // try the same batch again after a wait
    Permanent,  // the receiver refuses this data for good: set it aside
    Fatal       // the request itself is refused (address, credentials, table): stop, keep it
};

// OTLP/HTTP: 2xx accepted; 429, 502, 503, 504, timeouts and broken
// connections transient; 401, 403, 404, 405, 407 and transport
// configuration failures fatal (they refuse every batch alike); every other
// status permanent.
LmVerdict classifyOtlp(const LmHttpOutcome& outcome);

// ClickHouse's HTTP interface: the error code in the answer ("Code: N") is
// judged first (see clickHouseCodeVerdict); an answer without one is judged
// as OTLP's.
LmVerdict classifyClickHouse(const LmHttpOutcome& outcome);

// A ClickHouse error code's verdict: refusals of the data (parse and type
// errors) permanent, load (too many parts, memory, timeouts, too many
// queries, a read-only table) transient, configuration (unknown table or
// database, credentials, access) fatal, any other code permanent.
LmVerdict clickHouseCodeVerdict(int code);

// The code of a ClickHouse error answer ("Code: 27. DB::Exception..." or
// "Code: 27, e.displayText() = ..."); empty when the body holds none.
std::optional<int> clickHouseErrorCode(const std::string& body);

// The wait a Retry-After value asks for: delay-seconds or an HTTP date
// (against now); empty when the value is neither. A date in the past is 0.
std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value,
                                                         std::chrono::system_clock::time_point now);

// Exponential backoff with full jitter: the nth wait since the last success
// is uniform in [0, min(cap, initial * 2^n)], drawn from the injected
// random source. A Retry-After value replaces the draw, capped.
class LmBackoff final {
public:
    LmBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds cap,
              std::chrono::milliseconds retryAfterCap, std::function<std::uint64_t()> random);

    // The wait before the next try; retryAfter is the receiver's value, if any.
    std::chrono::milliseconds next(const std::optional<std::chrono::milliseconds>& retryAfter);
    // After a success: the next wait starts from initial again.
    void reset() noexcept { mAttempt = 0; }
    unsigned attempt() const noexcept { return mAttempt; }

private:
    std::chrono::milliseconds mInitial;
    std::chrono::milliseconds mCap;
    std::chrono::milliseconds mRetryAfterCap;
    std::function<std::uint64_t()> mRandom;
    unsigned mAttempt = 0;
};

}  // namespace Vantrel::Lumenfold::Upload
