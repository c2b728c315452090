/*
 * Sends HTTP POST requests through one long-lived libcurl handle, compresses bodies to gzip with
 * zlib, and masks credentials in URLs. The transport checks its configured headers once when
 * built; each post then resets the handle, sets every option anew, runs the transfer with
 * callbacks that write into the outcome, and sorts libcurl's result into a few transfer kinds. The
 * handle, error buffer and connection count are shared between posts without a lock, so one
 * transport serves one thread at a time. Compression is separate: the caller passes the compressed
 * bytes to post with gzipped set.
 */
#include "upload/LmHttpTransport.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace Vantrel::Lumenfold::Upload {

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// A throw inside call_once leaves the flag unset, so the next transport built tries the
// initialisation again.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

// The name must be non-empty and a plain token; the value may be anything that stays on one line.
// "X-Key: abc" passes, ": abc" and "X Key: abc" do not. A CR or LF in the value would start
// another header line, and a NUL would cut the line short, as it goes to libcurl as a C string.
bool validHeader(const std::string& header) {
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        // Unsigned, so bytes above 0x7f compare as large values. A NUL is caught by the range test
        // before strchr, which would otherwise match its own terminator.
        const unsigned char c = static_cast<unsigned char>(header[i]);
        // A token: visible ASCII without separators.
        if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) {
            return false;
        }
    }
    return header.find_first_of("\r\n", colon) == std::string::npos &&
           header.find('\0') == std::string::npos;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What libcurl's callbacks fill in. No exception may cross libcurl: a
// callback that runs out of memory says so here and ends the transfer.
struct Answer {
    LmHttpOutcome* outcome;
    bool outOfMemory = false;
};

// Keeps the first 64 KiB and drops the rest, yet reports every byte as taken, since a smaller
// count makes libcurl fail the transfer. With 60,000 bytes held and 16,384 arriving, 5,536 are
// appended and 16,384 returned.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    std::string& out = answer->outcome->body;
    const std::size_t bytes = size * count;
    try {
        if (out.size() < kMaxAnswerBytes) {
            out.append(data, std::min(bytes, kMaxAnswerBytes - out.size()));
        }
    } catch (const std::bad_alloc&) {
        answer->outOfMemory = true;
        return 0;
    }
    return bytes;
}

// Called once per header line; the data is not NUL-terminated, hence the explicit lengths.
// "Retry-After: 120\r\n" is 18 bytes, the name takes 12, and the remaining 6 are stored with the
// leading space and line end still on them. A repeated header replaces the earlier value.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t bytes = size * count;
    static const char name[] = "retry-after:";
    const std::size_t n = sizeof name - 1;
    if (bytes > n && curl_strnequal(data, name, n)) {
        try {
            answer->outcome->retryAfter.assign(data + n, bytes - n);
        } catch (const std::bad_alloc&) {
            answer->outOfMemory = true;
            return 0;
        }
    }
    return bytes;
}

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which transferOf reports as
// Broken. An exception from the caller's function counts as a wish to abandon.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abandon = static_cast<const std::function<bool()>*>(user);
    try {
        return (*abandon)() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// Separates failures that may pass from those that would recur. It may throw, so it is called only
// after curl_easy_perform has returned.
LmHttpOutcome::Transfer transferOf(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return LmHttpOutcome::Transfer::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return LmHttpOutcome::Transfer::Unreachable;
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PROXY:
        case CURLE_ABORTED_BY_CALLBACK:
            return LmHttpOutcome::Transfer::Broken;
        case CURLE_OUT_OF_MEMORY:
            throw std::bad_alloc();
        default:
            // The URL, the protocol, a certificate that does not verify, a
            // CA file that cannot be read: the same next time.
            return LmHttpOutcome::Transfer::Refused;
    }
}

}  // namespace

// Has no destructor of its own: the handle and the list are freed by ~LmHttpTransport, or by hand
// if the constructor fails halfway.
struct LmHttpTransport::Impl {
    LmTransportSettings settings;
    CURL* curl = nullptr;
    curl_slist* baseHeaders = nullptr;
    long connections = 0;
    char error[CURL_ERROR_SIZE] = {};
};

LmHttpTransport::LmHttpTransport(LmTransportSettings settings) : mImpl(nullptr) {
    for (const std::string& header : settings.headers) {
        if (!validHeader(header)) {
            // The value is not named: it may be a secret.
            throw std::invalid_argument("a header is not one line of the form 'Name: value'");
        }
    }
    initCurlOnce();
    auto impl = std::make_unique<Impl>();
    // The move comes after validation, so from here on the headers are read from impl->settings.
    impl->settings = std::move(settings);
    impl->curl = curl_easy_init();
    if (impl->curl == nullptr) {
        throw std::runtime_error("libcurl could not make a handle");
    }
    for (const std::string& header : impl->settings.headers) {
        curl_slist* next = curl_slist_append(impl->baseHeaders, header.c_str());
        if (next == nullptr) {
            curl_slist_free_all(impl->baseHeaders);
            curl_easy_cleanup(impl->curl);
            throw std::bad_alloc();
        }
        impl->baseHeaders = next;
    }
    // Released last, because the destructor does not run for a constructor that throws.
    mImpl = impl.release();
}

LmHttpTransport::~LmHttpTransport() {
    curl_slist_free_all(mImpl->baseHeaders);
    curl_easy_cleanup(mImpl->curl);
    delete mImpl;
}

LmHttpOutcome LmHttpTransport::post(const std::string& url, const char* contentType,
                                    const std::string& body, bool gzipped, long timeoutMs) {
    return post(url, contentType, body.data(), body.size(), gzipped, timeoutMs);
}

// The body is not copied and must stay valid until the call returns; contentType must not be null.
// Transfer failures come back in the outcome, while running out of memory throws.
LmHttpOutcome LmHttpTransport::post(const std::string& url, const char* contentType,
                                    const char* body, std::size_t size, bool gzipped,
                                    long timeoutMs) {
    LmHttpOutcome outcome;
    CURL* curl = mImpl->curl;
    const LmTransportSettings& s = mImpl->settings;

    // Per request: the headers of this body on top of the configured ones.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&headers](const char* line) {
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (next == nullptr) {
            throw std::bad_alloc();
        }
        // Appending to a non-empty list returns the same head, so reset without release would free
        // the list just extended. On failure the old list is still owned and gets freed.
        headers.release();
        headers.reset(next);
    };
    add(std::string("Content-Type: ").append(contentType).c_str());
    if (gzipped) {
        add("Content-Encoding: gzip");
    }
    // No "Expect: 100-continue" round trip for large bodies.
    add("Expect:");
    for (const curl_slist* h = mImpl->baseHeaders; h != nullptr; h = h->next) {
        add(h->data);
    }

    // Clears the options of the previous post but keeps live connections, which lets the next
    // request reuse them.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    // The explicit size lets the body contain zero bytes, as gzip data does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
    // libcurl reads 0 as no limit, so the value is held at 1 ms or more. 5000 against a total of
    // 30000 gives 5000; 0 or a negative rest gives 1.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, std::min(timeoutMs, s.totalTimeoutMs)));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, s.caFile.c_str());
    }
    // A redirect is returned as a completed transfer with its 3xx status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    Answer answer{&outcome};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    if (s.abandon) {
        // libcurl calls the progress function only when NOPROGRESS is off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s.abandon);
    }
    // Emptied first, so that an empty buffer afterwards means libcurl wrote no message and the
    // generic text is used.
    mImpl->error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, mImpl->error);

    const CURLcode code = curl_easy_perform(curl);
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    // Counts new connections only, on failed transfers too; a reused one adds 0.
    mImpl->connections += opened;
    // The handle outlives this call and must not keep a pointer to the list freed next.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    headers.reset();
    // Checked before the code, which would show only the write error caused by the callback's
    // return of 0.
    if (answer.outOfMemory) {
        throw std::bad_alloc();
    }

    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
        outcome.transfer = LmHttpOutcome::Transfer::Completed;
        return outcome;
    }
    outcome.transfer = transferOf(code);
    // A proxy that refuses to open the tunnel for its credentials or its
    // rules refuses every request alike, as a 401, 403 or 407 answer does.
    long tunnel = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel == 401 || tunnel == 403 || tunnel == 407) {
        outcome.transfer = LmHttpOutcome::Transfer::Refused;
    }
    // libcurl's message names the host, never a header.
    outcome.description = mImpl->error[0] != '\0' ? mImpl->error : curl_easy_strerror(code);
    // A partial answer must not be taken for a whole one.
    outcome.body.clear();
    outcome.retryAfter.clear();
    return outcome;
}

long LmHttpTransport::connectionsOpened() const noexcept {
    return mImpl->connections;
}

struct LmGzipStream::Impl {
    z_stream z{};
    // Set once deflateInit2 has succeeded; only then is there state for deflateEnd to free.
    bool open = false;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t capacity = 0;
    std::size_t size = 0;

    ~Impl() {
        if (open) {
            deflateEnd(&z);
        }
    }
};

LmGzipStream::LmGzipStream() : mImpl(new Impl) {}

LmGzipStream::~LmGzipStream() {
    delete mImpl;
}

// Each call yields one complete gzip stream, replacing the last. The deflate state and buffer are
// kept for reuse. The size is zeroed first, so a call that throws leaves size() at 0.
void LmGzipStream::compress(const char* data, std::size_t size) {
    Impl& m = *mImpl;
    m.size = 0;
    if (!m.open) {
        // 15 + 16: a gzip header and trailer around the deflate data.
        if (deflateInit2(&m.z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
        m.open = true;
    } else if (deflateReset(&m.z) != Z_OK) {
        throw std::runtime_error("gzip compression failed");
    }
    // Z_FINISH must complete in a single call, so the buffer has to hold the worst case up front.
    const std::size_t bound = deflateBound(&m.z, static_cast<uLong>(size)) + 32;
    if (bound > m.capacity) {
        // Not filled: deflate writes what it answers.
        m.buffer.reset(new unsigned char[bound]);
        m.capacity = bound;
    }
    m.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    m.z.avail_in = static_cast<uInt>(size);
    m.z.next_out = m.buffer.get();
    m.z.avail_out = static_cast<uInt>(m.capacity);
    const int rc = deflate(&m.z, Z_FINISH);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("gzip compression failed");
    }
    // What deflate left unused is subtracted: a capacity of 1000 with 940 left means 60 bytes of
    // output.
    m.size = m.capacity - m.z.avail_out;
}

// Null before the first compress, and valid only until the next compress or the end of the stream
// object. Read it together with size(), as no terminator is written.
const char* LmGzipStream::data() const noexcept {
    return reinterpret_cast<const char*>(mImpl->buffer.get());
}

std::size_t LmGzipStream::size() const noexcept {
    return mImpl->size;
}

// Sets up fresh deflate state on each call; for repeated bodies a kept LmGzipStream avoids that.
// If compression throws, out is unchanged.
void gzipCompress(const std::string& data, std::string& out) {
    LmGzipStream stream;
    stream.compress(data.data(), data.size());
    out.assign(stream.data(), stream.size());
}

std::string redactUrl(const std::string& url) {
    std::string shown = url;
    // The query may hold credentials (ClickHouse takes user and password there).
    const std::size_t query = shown.find_first_of("?#");
    if (query != std::string::npos) {
        shown.erase(query);
        shown += "?...";
    }
    const std::size_t scheme = shown.find("://");
    if (scheme == std::string::npos) {
        return shown;
    }
    const std::size_t hostStart = scheme + 3;
    // npos is the largest value, so min picks whichever delimiter exists. Searching backwards from
    // there finds the last '@' before the path: one inside a password is masked too, and one in
    // the path is ignored.
    const std::size_t hostEnd = std::min(shown.find('/', hostStart), shown.find('?', hostStart));
    const std::size_t at =
        shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart) {
        return shown;
    }
    return shown.substr(0, hostStart) + "***@" + shown.substr(at + 1);
}

}  // namespace Vantrel::Lumenfold::Upload
