// Sends an event store's pending rows to a receiver, and acknowledges them
// once the receiver has accepted them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Upload {

// What one pass (or, for totals(), every pass so far) did.
struct LmUploadResult {
    std::uint64_t eventsSent = 0;         // accepted by the receiver and acknowledged
    std::uint64_t requests = 0;           // requests made, retries included
    std::uint64_t retries = 0;            // requests repeated after a transient failure
    std::uint64_t refusedEvents = 0;      // set aside in the store with the receiver's reason
    std::uint64_t rejectedRecords = 0;    // an OTLP receiver's partialSuccess rejections
    std::int64_t firstId = 0;             // the first id acknowledged (0: none)
    std::int64_t lastAcknowledgedId = 0;  // the last id acknowledged (0: none)
    bool drained = false;                 // nothing was left pending when the pass ended
    // Why the pass ended before it drained (deadline, a fatal refusal, a
    // failure of the store), or the receiver's last partialSuccess message;
    // empty otherwise. Never holds a header's value.
    std::string error;
};

// The uploader: reads a store through a reader of its own and sends its
// pending rows in batches (at most batchEvents events, and about batchBytes
// bytes before compression: an event larger than that goes alone), one
// request per batch over one reused connection. A batch is acknowledged in
// the store only after the receiver accepted it, so an interruption at any
// moment loses nothing; it may send the batch in flight a second time.
//
// Sinks:
//   - Otlp: POST of an OTLP/JSON ExportLogsServiceRequest (the encoding of
//     lumenfold-store export --format=otlp-json, each record with the
//     lumenfold.store_id and lumenfold.event_id attributes), Content-Type
//     application/json, gzip unless turned off. endpoint is the whole URL
//     (an OTLP/HTTP receiver's is usually http://host:4318/v1/logs).
//   - ClickHouse: POST of INSERT INTO <table> FORMAT JSONEachRow, one object
//     per event (schema/clickhouse-events.sql); endpoint is the HTTP
//     interface's URL (http://host:8123/, a query such as ?database=x kept).
//
// Answers: 2xx accepts the batch. 429, 502, 503, 504, timeouts and broken
// connections are transient: the batch is sent again after Retry-After
// (seconds or an HTTP date, at most retryAfterCap) or else a backoff with
// full jitter (uniform in [0, min(backoffCap, backoffInitial * 2^n)]),
// which starts again after a success. 401, 403, 404, 405, 407 (401, 403 and
// 407 from a proxy too, for the HTTPS tunnel), a URL or TLS configuration
// that cannot work, and for ClickHouse an unknown table or database and
// refused credentials are fatal: the pass ends, nothing is set
// aside. Every other refusal is permanent: the batch is set aside in the
// store with the receiver's reason (LmEventStoreReader::setAside) and the
// pass goes on. ClickHouse's own error codes decide first: refusals of the
// data permanent, load transient.
//
// TLS certificates and host names are always verified (caFile adds a
// private authority); http_proxy, https_proxy and no_proxy are honoured.
// Header values (tokens) never appear in a result, a message or an
// exception.
//
// Ownership and thread safety: the uploader owns its reader, its connection
// and its thread. uploadPending() is for one thread at a time and not while
// the background thread runs; start(), stop() and totals() may be called
// from any thread. The store may be written (by LmEventStore, in this
// process or another) all the while: the uploader sees committed rows only.
class LM_UPLOAD_API LmStoreUploader final {
public:
    enum class Sink { Otlp, ClickHouse };

    struct Settings {
        std::string endpoint;
        Sink sink = Sink::Otlp;
        std::string table = "lumenfold_events";  // ClickHouse: [db.]name, letters, digits, _
        std::vector<std::string> headers;        // "Name: value", sent with every request
        bool gzip = true;
        std::size_t batchEvents = 1000;
        std::size_t batchBytes = std::size_t{4} * 1024 * 1024;
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds requestTimeout{30000};  // a request's whole time
        std::string caFile;
        std::chrono::milliseconds backoffInitial{500};
        std::chrono::milliseconds backoffCap{30000};
        std::chrono::milliseconds retryAfterCap{120000};
        // The background thread's wait between passes that found nothing.
        std::chrono::milliseconds pollInterval{1000};
        // The store reader's busy timeout (the writer's commit window bounds
        // the wait of an acknowledgement).
        int busyTimeoutMs = 5000;
        // Injected for tests; empty: steady_clock, system_clock, a wait
        // that stop() interrupts, a random source seeded by the system.
        std::function<std::chrono::steady_clock::time_point()> clock;
        std::function<std::chrono::system_clock::time_point()> wallClock;
        std::function<void(std::chrono::milliseconds)> sleep;
        std::function<std::uint64_t()> random;
        // Called after every request with the pass so far (progress);
        // runs on the uploading thread and must not call the uploader.
        std::function<void(const LmUploadResult&)> onRequest;
        // The OTLP resource's telemetry.sdk.version and scope version.
        std::string version = "1.0.0";
    };

    // Opens the store at storePath with a reader of its own. Throws
    // std::invalid_argument for settings that cannot work (no endpoint, a
    // header that is not "Name: value" on one line, a table name that is
    // not a plain name, a batch of 0 events), Store::LmStoreError when the
    // store cannot be opened, std::runtime_error when libcurl cannot start,
    // std::bad_alloc.
    LmStoreUploader(const std::string& storePath, Settings settings);
    // Stops the background thread if it runs (as stop() with a deadline
    // that has passed: the request in flight is abandoned, not acknowledged).
    ~LmStoreUploader();

    LmStoreUploader(const LmStoreUploader&) = delete;
    LmStoreUploader& operator=(const LmStoreUploader&) = delete;

    // One pass: sends what is pending until nothing is left, the deadline
    // (on Settings::clock) passes or a fatal refusal ends it. Failures of
    // the store and of the transfer are reported in the result, never
    // thrown; throws std::bad_alloc only (nothing unaccepted acknowledged).
    LmUploadResult uploadPending(std::chrono::steady_clock::time_point deadline);

    // Runs passes on a thread of its own, beside the host's logging, until
    // stop(). Does nothing when the thread already runs. Throws
    // std::system_error when no thread can be started.
    void start();
    // Asks the thread to drain what is pending until deadline, then to end,
    // and joins it. Answers true when everything pending was delivered (or
    // set aside). Nothing is acknowledged that was not accepted.
    bool stop(std::chrono::steady_clock::time_point deadline);

    // The sum of every pass so far, the one in progress included as of its
    // last request (error: the latest pass's).
    LmUploadResult totals() const;

private:
    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Upload
