/*
 * Judges one HTTP outcome as a verdict on its batch and works out the wait before another try.
 * Both classify functions end in transferVerdict(); ClickHouse's first looks for an error code in
 * the body of an answer outside 2xx. parseRetryAfter() turns the header's text into a duration,
 * which LmBackoff::next() takes in place of its random draw. The backoff's attempt count is the
 * only state kept between calls.
 */
#include "upload/LmRetryPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace Vantrel::Lumenfold::Upload {

namespace {

bool isTransientStatus(long status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
}

// Fatal leaves the batch pending. Were 404 Permanent, a mistyped address would have the uploader
// set aside one batch after another.
bool isFatalStatus(long status) {
    return status == 401 || status == 403 || status == 404 || status == 405 || status == 407;
}

// The status counts only for a completed transfer. Whatever no group names ends as Permanent: 400
// and 500 do, and so does 302.
LmVerdict transferVerdict(const LmHttpOutcome& outcome) {
    switch (outcome.transfer) {
        case LmHttpOutcome::Transfer::Completed:
            break;
        case LmHttpOutcome::Transfer::TimedOut:
        case LmHttpOutcome::Transfer::Broken:
        case LmHttpOutcome::Transfer::Unreachable:
            return LmVerdict::Transient;
        case LmHttpOutcome::Transfer::Refused:
            return LmVerdict::Fatal;
    }
    if (outcome.status >= 200 && outcome.status < 300) {
        return LmVerdict::Accepted;
    }
    if (isTransientStatus(outcome.status)) {
        return LmVerdict::Transient;
    }
    if (isFatalStatus(outcome.status)) {
        return LmVerdict::Fatal;
    }
    return LmVerdict::Permanent;
}

}  // namespace

LmVerdict classifyOtlp(const LmHttpOutcome& outcome) {
    return transferVerdict(outcome);
}

LmVerdict classifyClickHouse(const LmHttpOutcome& outcome) {
    // The code outranks the status: a 404 whose body opens with "Code: 241" is Transient, though
    // 404 alone is Fatal. A 2xx answer is accepted without a look at its body.
    if (outcome.transfer == LmHttpOutcome::Transfer::Completed &&
        (outcome.status < 200 || outcome.status >= 300)) {
        if (const std::optional<int> code = clickHouseErrorCode(outcome.body)) {
            return clickHouseCodeVerdict(*code);
        }
    }
    return transferVerdict(outcome);
}

LmVerdict clickHouseCodeVerdict(int code) {
    switch (code) {
        // Load and passing conditions of the server: the same data will do later.
        case 159:  // TIMEOUT_EXCEEDED
        case 160:  // TOO_SLOW
        case 173:  // CANNOT_ALLOCATE_MEMORY
        case 201:  // QUOTA_EXPIRED
        case 202:  // TOO_MANY_SIMULTANEOUS_QUERIES
        case 203:  // NO_FREE_CONNECTION
        case 209:  // SOCKET_TIMEOUT
        case 210:  // NETWORK_ERROR
        case 241:  // MEMORY_LIMIT_EXCEEDED
        case 242:  // TABLE_IS_READ_ONLY
        case 243:  // NOT_ENOUGH_SPACE
        case 252:  // TOO_MANY_PARTS
        case 279:  // ALL_CONNECTION_TRIES_FAILED
        case 285:  // TOO_FEW_LIVE_REPLICAS
        case 319:  // UNKNOWN_STATUS_OF_INSERT
        case 364:  // RECEIVED_ERROR_TOO_MANY_REQUESTS
            return LmVerdict::Transient;
        // The request as configured: every batch would fail alike.
        case 16:   // NO_SUCH_COLUMN_IN_TABLE
        case 60:   // UNKNOWN_TABLE
        case 62:   // SYNTAX_ERROR
        case 81:   // UNKNOWN_DATABASE
        case 164:  // READONLY
        case 192:  // UNKNOWN_USER
        case 193:  // WRONG_PASSWORD
        case 194:  // REQUIRED_PASSWORD
        case 195:  // IP_ADDRESS_NOT_ALLOWED
        case 291:  // DATABASE_ACCESS_DENIED
        case 497:  // ACCESS_DENIED
        case 516:  // AUTHENTICATION_FAILED
            return LmVerdict::Fatal;
        // Refusals of the data (CANNOT_PARSE_TEXT 6, CANNOT_PARSE_ESCAPE_SEQUENCE 25,
        // CANNOT_PARSE_QUOTED_STRING 26, CANNOT_PARSE_INPUT_ASSERTION_FAILED 27,
        // CANNOT_PARSE_DATE 38, CANNOT_PARSE_DATETIME 41, TYPE_MISMATCH 53,
        // CANNOT_CONVERT_TYPE 70, CANNOT_PARSE_NUMBER 72, INCORRECT_DATA 117,
        // CANNOT_READ_ARRAY_FROM_TEXT 130, TOO_LARGE_STRING_SIZE 131, ...) and
        // every code not named above.
        default:
            return LmVerdict::Permanent;
    }
}

std::optional<int> clickHouseErrorCode(const std::string& body) {
    static const char prefix[] = "Code: ";
    const std::size_t at = body.find(prefix);
    // The code opens the message; a "Code: " further on quotes something else.
    if (at == std::string::npos || at > 16) {
        return std::nullopt;
    }
    // sizeof counts the closing null, so 6 is added and i stands on the first digit.
    std::size_t i = at + sizeof prefix - 1;
    long value = 0;
    std::size_t digits = 0;
    // Six digits at most keep the value within an int. A seventh makes the check below give
    // nothing rather than a cut number: "Code: 27." yields 27, "Code: 1234567" yields none.
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) && digits < 6) {
        value = value * 10 + (body[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<std::chrono::milliseconds> parseRetryAfter(
    const std::string& value, std::chrono::system_clock::time_point now) {
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(value[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(value[end - 1]))) {
        --end;
    }
    if (begin == end) {
        return std::nullopt;
    }
    const std::string text = value.substr(begin, end - begin);
    // all_of is true for an empty range and stol throws on empty text, so the return for a blank
    // value must come first.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        // Seconds; anything past a day is as good as a day (the cap is lower).
        if (text.size() > 6) {
            return std::chrono::milliseconds(std::chrono::hours(24));
        }
        // At most 999999 * 1000 = 999,999,000, which fits even a 32-bit long.
        return std::chrono::milliseconds(std::stol(text) * 1000);
    }
    // An HTTP date (IMF-fixdate, or the two obsolete forms): libcurl's parser.
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    const auto when = std::chrono::system_clock::from_time_t(at);
    if (when <= now) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
}

LmBackoff::LmBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds cap,
                     std::chrono::milliseconds retryAfterCap, std::function<std::uint64_t()> random)
    : mInitial(initial), mCap(cap), mRetryAfterCap(retryAfterCap), mRandom(std::move(random)) {}

std::chrono::milliseconds LmBackoff::next(
    const std::optional<std::chrono::milliseconds>& retryAfter) {
    // The count before the increment is the exponent, so the first wait after a reset draws from
    // [0, initial] if the cap allows it.
    const unsigned attempt = mAttempt;
    if (mAttempt < 63) {
        ++mAttempt;
    }
    // The receiver's wait has a cap of its own and may exceed mCap. It still counts as an attempt,
    // so a later draw has a higher ceiling.
    if (retryAfter) {
        return std::min(*retryAfter, mRetryAfterCap);
    }
    // initial * 2^attempt without overflow, then capped.
    std::int64_t ceiling = mInitial.count();
    // Doubling stops once the cap is reached. With initial 500 and cap 30000, attempt 6 runs 500,
    // 1000, ... 16000, 32000 and is then cut to 30000.
    for (unsigned i = 0; i < attempt && ceiling < mCap.count(); ++i) {
        ceiling *= 2;
    }
    ceiling = std::min<std::int64_t>(ceiling, mCap.count());
    // A negative ceiling would become a huge unsigned number in the modulo below.
    if (ceiling <= 0) {
        return std::chrono::milliseconds(0);
    }
    // The + 1 makes the ceiling itself reachable: for 500 the draw is taken modulo 501, giving 0
    // to 500.
    const std::uint64_t draw = mRandom();
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(draw % (static_cast<std::uint64_t>(ceiling) + 1)));
}

}  // namespace Vantrel::Lumenfold::Upload
