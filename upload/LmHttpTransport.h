// The uploader's HTTP client: one libcurl handle, so that one connection is
// kept and reused from request to request. Internal to the uploader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "upload/LmRetryPolicy.h"

namespace Vantrel::Lumenfold::Upload {

struct LmTransportSettings {
    long connectTimeoutMs = 10000;
    // A request's whole time, connection included; post() may be given less.
    long totalTimeoutMs = 30000;
    // A file of certificate authorities besides the system's (empty: the
    // system's only). Certificates and host names are always verified.
    std::string caFile;
    // "Name: value" lines sent with every request. Their values are never
    // shown: not in a description, not in a message.
    std::vector<std::string> headers;
    // Asked while a request runs; true abandons it (Transfer::Broken).
    std::function<bool()> abandon;
};

// Posts bodies. Proxies come from libcurl's usual variables (http_proxy,
// https_proxy, no_proxy, ...); a proxy that refuses the HTTPS tunnel with
// 401, 403 or 407 gives Transfer::Refused, which ends a pass as those
// answers from the receiver do. Only http and https are spoken; redirects are
// not followed. An answer's body is kept up to 64 KiB.
//
// Failure: the constructor throws std::invalid_argument for a header that
// is not "Name: value" on one line, std::runtime_error when libcurl cannot
// start, std::bad_alloc; post() reports transfer failures in its outcome and
// throws std::bad_alloc only.
// Thread safety: one thread at a time.
class LmHttpTransport final {
public:
    explicit LmHttpTransport(LmTransportSettings settings);
    ~LmHttpTransport();

    LmHttpTransport(const LmHttpTransport&) = delete;
    LmHttpTransport& operator=(const LmHttpTransport&) = delete;

    // POSTs body to url with the given content type and, when gzipped is
    // true, "Content-Encoding: gzip" (body is then already compressed).
    // timeoutMs bounds this request (at most the total timeout).
    LmHttpOutcome post(const std::string& url, const char* contentType, const std::string& body,
                       bool gzipped, long timeoutMs);
    // The same with the body's bytes, which must stay unchanged during the call.
    LmHttpOutcome post(const std::string& url, const char* contentType, const char* body,
                       std::size_t size, bool gzipped, long timeoutMs);

    // Connections libcurl opened so far (a reused one is counted once).
    long connectionsOpened() const noexcept;

private:
    struct Impl;
    Impl* mImpl;
};

// Compresses data as one gzip member (zlib, level 1: the uploader's bodies
// are repetitive JSON and most of the gain comes at the first level).
// Throws std::bad_alloc.
void gzipCompress(const std::string& data, std::string& out);

// Compresses bodies one after another, each as gzipCompress does (the same
// bytes), with one zlib stream reset between bodies and one output buffer
// kept at the largest size a body needed: once it has compressed the
// largest body, compressing allocates nothing.
//
// Failure: std::bad_alloc (the stream then stays usable); std::runtime_error
// when zlib fails otherwise. Thread safety: one thread at a time.
class LmGzipStream final {
public:
    LmGzipStream();
    ~LmGzipStream();
    LmGzipStream(const LmGzipStream&) = delete;
    LmGzipStream& operator=(const LmGzipStream&) = delete;

    // Compresses size bytes at data. The result is data()[0, size()), valid
    // until the next call or the stream's end.
    void compress(const char* data, std::size_t size);
    const char* data() const noexcept;
    std::size_t size() const noexcept;

private:
    struct Impl;
    Impl* mImpl;
};

// url for a message: without its user name, password and query.
std::string redactUrl(const std::string& url);

}  // namespace Vantrel::Lumenfold::Upload
