/*
 * Carries pending rows from the event store to an HTTP receiver, batch by batch, as OTLP JSON or
 * ClickHouse rows. A pass reads rows, encodes as many as fit, posts them and then acknowledges
 * them or sets them aside, which is what moves the next read forward. A transient failure sends
 * the same bytes again after a wait; a fatal one ends the pass with the rows still pending. Passes
 * run on the caller's thread through uploadPending() or on the background thread between start()
 * and stop(). They use the reader, transport and buffers without a lock, so two must not overlap;
 * the mutex covers the flags and results shared with other threads.
 */
#include "upload/LmStoreUploader.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"
#include "store/LmStoreId.h"
#include "storeexport/LmStoreExport.h"
#include "upload/LmHttpTransport.h"
#include "upload/LmRetryPolicy.h"
#include "upload/LmUploadEncoding.h"

namespace Vantrel::Lumenfold::Upload {

namespace {

using Clock = std::chrono::steady_clock;
using Store::LmEventStoreReader;
using Store::LmStoredEvent;
using Store::LmStoredRow;
using Store::Detail::isStoreId;

// Limits the receiver's body only; the "HTTP 500: " in front comes on top.
constexpr std::size_t kMaxReasonBytes = 512;

// The receiver's own words, shortened, for a reason or a message: one line,
// without the values of the headers sent (a receiver may echo them).
std::string answerText(const LmHttpOutcome& outcome, const std::vector<std::string>& headers) {
    if (outcome.transfer != LmHttpOutcome::Transfer::Completed) {
        return outcome.description;
    }
    std::string text = "HTTP " + std::to_string(outcome.status);
    // Header values are taken out before the cut. Cut first, a value lying across byte 512 would
    // leave a piece that no longer matches and would be shown.
    std::string body = withoutHeaderValues(outcome.body, headers).substr(0, kMaxReasonBytes);
    // Shown on terminals and kept in the store: no control characters.
    for (char& c : body) {
        // Without the cast, a signed char would make every UTF-8 byte from 0x80 up negative, and
        // it would be blanked as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    while (!body.empty() && body.back() == ' ') {
        body.pop_back();
    }
    if (!body.empty()) {
        text += ": " + body;
    }
    return text;
}

// partialSuccess.rejectedLogRecords of an OTLP answer (an int64, written as a
// decimal text or, by some receivers, a bare number); 0 when absent.
std::uint64_t rejectedRecords(const std::string& body) {
    static const char key[] = "\"rejectedLogRecords\"";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    std::size_t i = at + sizeof key - 1;
    auto skip = [&] {
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                                   body[i] == '\r' || body[i] == ':' || body[i] == '"')) {
            ++i;
        }
    };
    skip();
    std::uint64_t value = 0;
    // The bound is tested before each multiplication, so value * 10 + 9 still fits in 64 bits.
    while (i < body.size() && body[i] >= '0' && body[i] <= '9' && value < (UINT64_MAX / 10)) {
        value = value * 10 + static_cast<std::uint64_t>(body[i] - '0');
        ++i;
    }
    return value;
}

// Backticks inside the name are not escaped here: the constructor must have passed the table
// through isSafeTableName() first. "logs.events" becomes `logs`.`events`, each part quoted by
// itself, since one pair of quotes would make it a single name with a dot.
std::string clickHouseUrl(const std::string& endpoint, const std::string& table) {
    std::string quoted;
    const std::size_t dot = table.find('.');
    if (dot == std::string::npos) {
        quoted = "`" + table + "`";
    } else {
        quoted = "`" + table.substr(0, dot) + "`.`" + table.substr(dot + 1) + "`";
    }
    const std::string query = "INSERT INTO " + quoted + " FORMAT JSONEachRow";
    char* escaped = curl_easy_escape(nullptr, query.c_str(), static_cast<int>(query.size()));
    if (escaped == nullptr) {
        throw std::bad_alloc();
    }
    std::string url = endpoint;
    // An endpoint that brings its own query keeps it: one ending in ?database=logs goes on with
    // &query=.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "query=";
    url += escaped;
    curl_free(escaped);
    return url;
}

// Counters add up, while drained and error are those of the later pass, so an old error disappears
// after a pass without one. An id of 0 means none: firstId keeps the earliest, and a pass that
// acknowledged nothing leaves lastAcknowledgedId alone.
void addTo(LmUploadResult& total, const LmUploadResult& pass) {
    total.eventsSent += pass.eventsSent;
    total.requests += pass.requests;
    total.retries += pass.retries;
    total.refusedEvents += pass.refusedEvents;
    total.rejectedRecords += pass.rejectedRecords;
    if (total.firstId == 0) {
        total.firstId = pass.firstId;
    }
    if (pass.lastAcknowledgedId != 0) {
        total.lastAcknowledgedId = pass.lastAcknowledgedId;
    }
    total.drained = pass.drained;
    total.error = pass.error;
}

}  // namespace

struct LmStoreUploader::Impl {
    explicit Impl(LmStoreUploader::Settings s) : settings(std::move(s)) {}

    LmStoreUploader::Settings settings;
    std::string storePath;
    std::unique_ptr<LmEventStoreReader> reader;
    std::unique_ptr<LmHttpTransport> transport;
    std::unique_ptr<LmBackoff> backoff;
    std::string url;
    // Empty while the store has no valid id; pass() then opens the store again to look for one.
    std::string storeId;
    std::mt19937_64 engine;

    // Guards running, stopping, stopDeadline, lastDrained, totals and live. It must be free while
    // a request runs, because the transport's abandon callback locks it.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    // Has a meaning only while stopping is true.
    Clock::time_point stopDeadline{};
    bool lastDrained = false;
    LmUploadResult totals;
    LmUploadResult live;  // the pass in progress, as of its last request

    // What a pass knows of its batch.
    // Rows as stored: their UTF-8 texts go to the body as they are.
    std::vector<LmStoredRow> rows;
    StoreExport::LmRowEncoder encoder;
    LmStoredEvent decoded;  // a row for the ClickHouse form
    std::string body;
    LmGzipStream compressed;

    // An injected clock decides the deadline checks of a pass; wait() and the abandon callback
    // read the steady clock itself.
    Clock::time_point now() const { return settings.clock ? settings.clock() : Clock::now(); }

    // Asked again at each check rather than kept, because stop() may come in the middle of a pass.
    // It can only bring the deadline forward.
    Clock::time_point deadlineOf(Clock::time_point passDeadline) const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping ? std::min(passDeadline, stopDeadline) : passDeadline;
    }

    // Waits delay, or until the deadline (which stop() may bring forward).
    void wait(std::chrono::milliseconds delay, Clock::time_point passDeadline) {
        // An injected sleep gets the whole delay and is not cut short by stop().
        if (settings.sleep) {
            settings.sleep(delay);
            return;
        }
        const Clock::time_point until = Clock::now() + delay;
        std::unique_lock<std::mutex> lock(mutex);
        // A wakeup alone does not end the wait; the target is worked out anew each round. If
        // stop() allows 2 s more during a wait of 8 s, its notify wakes this loop, which then
        // waits for the 2 s only.
        for (;;) {
            const Clock::time_point target = stopping
                                                 ? std::min({until, passDeadline, stopDeadline})
                                                 : std::min(until, passDeadline);
            if (Clock::now() >= target) {
                return;
            }
            wake.wait_until(lock, target);
        }
    }

    // Encodes rows[0, n) into body, n as many as fit in batchBytes (at least one).
    std::size_t encode() {
        body.clear();
        const std::size_t limit = settings.batchBytes;
        std::size_t n = 0;
        if (settings.sink == LmStoreUploader::Sink::ClickHouse) {
            for (; n < rows.size(); ++n) {
                const std::size_t before = body.size();
                Store::decodeStoredRow(rows[n], decoded);
                appendClickHouseRow(storeId, decoded, body);
                // The row that crosses the limit is cut off again: with a limit of 1000 and rows
                // of 400 bytes, the third makes 1200, body returns to 800 and n is 2. A first row
                // above the limit stays and travels alone, as a batch of none would never advance.
                if (n > 0 && body.size() > limit) {
                    body.resize(before);
                    break;
                }
            }
            return n;
        }
        // OTLP: one request object. Encoded once when the batch fits, as it
        // mostly does; otherwise again with as many events as the size
        // suggests, until it fits or holds one event.
        n = rows.size();
        for (;;) {
            body.clear();
            encoder.appendOtlpLine(rows, 0, n, settings.version.c_str(), body, storeId);
            if (body.size() <= limit || n == 1) {
                return n;
            }
            // Scales the count by the overshoot, less a tenth because events differ in size: 500
            // events making twice the limit give 500 * 0.5 * 0.9 = 225. The bound n - 1 makes the
            // count fall each round, so the loop ends.
            const std::size_t fit =
                static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(limit) /
                                         static_cast<double>(body.size()) * 0.9);
            n = std::max<std::size_t>(1, std::min(fit, n - 1));
        }
    }

    // Next means the batch is settled and the pass may read on; Stop means that r.error is set and
    // the batch is still pending.
    enum class Step { Next, Stop };

    Step deliver(std::size_t n, Clock::time_point passDeadline, LmUploadResult& r) {
        const std::int64_t first = rows.front().id;
        const std::int64_t last = rows[n - 1].id;
        const bool clickHouse = settings.sink == LmStoreUploader::Sink::ClickHouse;
        const char* payload = body.data();
        std::size_t payloadSize = body.size();
        // Compressed once, before the loop: the result stays valid until the next compress(), so
        // retries reuse it.
        if (settings.gzip) {
            compressed.compress(body.data(), body.size());
            payload = compressed.data();
            payloadSize = compressed.size();
        }
        for (;;) {
            const Clock::time_point deadline = deadlineOf(passDeadline);
            const Clock::time_point at = now();
            if (at >= deadline) {
                r.error = "the deadline passed with events pending";
                return Step::Stop;
            }
            // Less than a millisecond left rounds down to 0, which libcurl takes as no timeout at
            // all, hence the minimum of 1. With 45 s left and a request timeout of 30 s, the
            // request gets 30 s.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - at);
            const long timeoutMs = static_cast<long>(std::min<std::int64_t>(
                std::max<std::int64_t>(left.count(), 1), settings.requestTimeout.count()));
            const LmHttpOutcome outcome =
                transport->post(url, clickHouse ? "application/x-ndjson" : "application/json",
                                payload, payloadSize, settings.gzip, timeoutMs);
            ++r.requests;
            const LmVerdict verdict =
                clickHouse ? classifyClickHouse(outcome) : classifyOtlp(outcome);
            switch (verdict) {
                case LmVerdict::Accepted: {
                    // A 2xx answer may still reject some records. The batch is acknowledged all
                    // the same, and the pass goes on with the error kept as a note.
                    if (!clickHouse) {
                        if (const std::uint64_t rejected = rejectedRecords(outcome.body)) {
                            r.rejectedRecords += rejected;
                            r.error = "the receiver rejected " + std::to_string(rejected) +
                                      " records: " + answerText(outcome, settings.headers);
                        }
                    }
                    // Acknowledged only after the receiver accepted, so a crash in between sends
                    // the rows again rather than losing them. If the store throws here, pass()
                    // reports it and these rows are not counted as sent.
                    reader->acknowledge(last);
                    r.eventsSent += n;
                    if (r.firstId == 0) {
                        r.firstId = first;
                    }
                    r.lastAcknowledgedId = last;
                    backoff->reset();
                    notify(r);
                    return Step::Next;
                }
                case LmVerdict::Permanent:
                    // Settles the range first to last with the receiver's reason, so one refused
                    // batch does not block those behind it.
                    r.refusedEvents +=
                        reader->setAside(first, last, answerText(outcome, settings.headers));
                    backoff->reset();
                    notify(r);
                    return Step::Next;
                case LmVerdict::Fatal:
                    // The URL may carry a user name and password, so the message gets it only
                    // through redactUrl().
                    r.error = "refused: " + answerText(outcome, settings.headers) + " (" +
                              redactUrl(url) + ")";
                    notify(r);
                    return Step::Stop;
                case LmVerdict::Transient:
                    break;
            }
            std::optional<std::chrono::milliseconds> retryAfter;
            if (!outcome.retryAfter.empty()) {
                // A Retry-After date is calendar time, which the steady clock used for deadlines
                // cannot be compared with.
                retryAfter = parseRetryAfter(
                    outcome.retryAfter,
                    settings.wallClock ? settings.wallClock() : std::chrono::system_clock::now());
            }
            const std::chrono::milliseconds delay = backoff->next(retryAfter);
            notify(r);
            // Gives up at once when the wait would reach the deadline: with 3 s left and a wait of
            // 5 s, sleeping would only delay the same result.
            if (now() + delay >= deadlineOf(passDeadline)) {
                r.error =
                    "not delivered before the deadline: " + answerText(outcome, settings.headers);
                return Step::Stop;
            }
            wait(delay, passDeadline);
            ++r.retries;
        }
    }

    // r holds the whole pass so far, so live is replaced, not added to. The callback runs after
    // the lock is released and may therefore call totals() without a deadlock.
    void notify(const LmUploadResult& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            live = r;
        }
        if (settings.onRequest) {
            settings.onRequest(r);
        }
    }

    // A store error ends the pass but keeps what r has counted. Other exceptions, such as
    // bad_alloc, leave the function; threadMain() catches those deriving from std::exception.
    LmUploadResult pass(Clock::time_point passDeadline) {
        LmUploadResult r;
        try {
            if (storeId.empty()) {
                // A store made by an earlier version gets its id from a writer.
                reader = std::make_unique<LmEventStoreReader>(storePath, settings.busyTimeoutMs);
                storeId = reader->storeId();
                if (!isStoreId(storeId)) {
                    storeId.clear();
                    r.error = "the store has no id yet: open it once with its writer";
                    return r;
                }
            }
            for (;;) {
                // Starts from 0 each time and relies on settled rows no longer being pending.
                // Reading before the deadline check lets an empty store count as drained even when
                // the deadline has passed.
                reader->readPendingRows(0, settings.batchEvents, rows);
                if (rows.empty()) {
                    r.drained = true;
                    return r;
                }
                if (now() >= deadlineOf(passDeadline)) {
                    r.error = "the deadline passed with events pending";
                    return r;
                }
                const std::size_t n = encode();
                if (deliver(n, passDeadline, r) == Step::Stop) {
                    return r;
                }
            }
        } catch (const Store::LmStoreError& e) {
            r.error = e.what();
        }
        return r;
    }

    // Adding the pass and clearing live under one lock keeps totals() from counting it twice or
    // missing it.
    void record(const LmUploadResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        addTo(totals, r);
        live = LmUploadResult();
        lastDrained = r.drained;
    }

    void threadMain() {
        for (;;) {
            // Read before the pass, so a stop() that arrives during one is followed by another
            // full pass. That one picks up events stored before the call, limited by the stop
            // deadline.
            bool stopSeen = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopSeen = stopping;
            }
            LmUploadResult r;
            try {
                // No deadline of its own: only stop() sets one, through deadlineOf().
                r = pass(Clock::time_point::max());
            } catch (const std::exception& e) {
                r.error = e.what();
            }
            record(r);
            std::unique_lock<std::mutex> lock(mutex);
            // A whole pass begun after stop() was asked: done.
            if (stopSeen) {
                return;
            }
            // Also the pause after a failed pass, fatal ones included: the thread tries again one
            // interval later. A stop() already asked for ends the wait at once.
            wake.wait_for(lock, settings.pollInterval, [this] { return stopping; });
        }
    }
};

// The settings are checked before the store is opened. The callbacks hold the plain Impl pointer,
// which stays valid because release() hands over the same object; until then the unique_ptr frees
// it if a step throws.
LmStoreUploader::LmStoreUploader(const std::string& storePath, Settings settings) : mImpl(nullptr) {
    if (settings.endpoint.empty()) {
        throw std::invalid_argument("the uploader needs an endpoint");
    }
    if (settings.batchEvents == 0) {
        throw std::invalid_argument("a batch holds at least one event");
    }
    if (settings.sink == Sink::ClickHouse && !isSafeTableName(settings.table)) {
        throw std::invalid_argument(
            "the table is not a plain name ([database.]name of letters, digits and _)");
    }
    auto impl = std::make_unique<Impl>(std::move(settings));
    Impl* self = impl.get();
    impl->storePath = storePath;
    impl->reader = std::make_unique<LmEventStoreReader>(storePath, impl->settings.busyTimeoutMs);
    impl->storeId = impl->reader->storeId();
    if (!isStoreId(impl->storeId)) {
        impl->storeId.clear();
    }
    LmTransportSettings transport;
    transport.connectTimeoutMs = static_cast<long>(impl->settings.connectTimeout.count());
    transport.totalTimeoutMs = static_cast<long>(impl->settings.requestTimeout.count());
    transport.caFile = impl->settings.caFile;
    transport.headers = impl->settings.headers;
    // Lets stop() cut off a running request once its deadline passes, rather than after the full
    // request timeout. The outcome is Broken, hence Transient, and deliver() then ends at its
    // deadline check.
    transport.abandon = [self] {
        std::lock_guard<std::mutex> lock(self->mutex);
        return self->stopping && Clock::now() >= self->stopDeadline;
    };
    impl->transport = std::make_unique<LmHttpTransport>(std::move(transport));
    std::function<std::uint64_t()> random = impl->settings.random;
    if (!random) {
        std::random_device device;
        // Two 32-bit draws fill the upper and lower half of the 64-bit seed.
        impl->engine.seed((static_cast<std::uint64_t>(device()) << 32) ^ device());
        random = [self] { return self->engine(); };
    }
    impl->backoff =
        std::make_unique<LmBackoff>(impl->settings.backoffInitial, impl->settings.backoffCap,
                                    impl->settings.retryAfterCap, std::move(random));
    impl->url = impl->settings.sink == Sink::ClickHouse
                    ? clickHouseUrl(impl->settings.endpoint, impl->settings.table)
                    : impl->settings.endpoint;
    mImpl = impl.release();
}

LmStoreUploader::~LmStoreUploader() {
    // The thread works on *mImpl, so it must be joined before the delete. A deadline of now
    // abandons a request under way.
    stop(Clock::now());
    delete mImpl;
}

LmUploadResult LmStoreUploader::uploadPending(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->running) {
            LmUploadResult busy;
            busy.error = "the background thread is uploading";
            return busy;
        }
    }
    LmUploadResult r = mImpl->pass(deadline);
    mImpl->record(r);
    return r;
}

void LmStoreUploader::start() {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->running) {
        return;
    }
    mImpl->stopping = false;
    mImpl->thread = std::thread([this] { mImpl->threadMain(); });
    // Set after the thread exists: if creating it throws, running stays false and stop() does not
    // join. The new thread's first lock waits until this function returns.
    mImpl->running = true;
}

bool LmStoreUploader::stop(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (!mImpl->running) {
            return mImpl->lastDrained;
        }
        mImpl->stopping = true;
        mImpl->stopDeadline = deadline;
    }
    // The lock is released before the join, since the thread needs it to finish.
    mImpl->wake.notify_all();
    mImpl->thread.join();
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->running = false;
    // Left set, the old stopDeadline would also bind a later uploadPending().
    mImpl->stopping = false;
    return mImpl->lastDrained;
}

LmUploadResult LmStoreUploader::totals() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    LmUploadResult sum = mImpl->totals;
    // Adding a live without requests would overwrite the last pass's drained and error with empty
    // values.
    if (mImpl->live.requests != 0) {
        addTo(sum, mImpl->live);
    }
    return sum;
}

}  // namespace Vantrel::Lumenfold::Upload
