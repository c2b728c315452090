// The uploader's costs against their references, printed as ratios:
//   - upload throughput to a loopback receiver that discards, against curl
//     posting the same bodies over one connection (goal >= 0.8);
//   - OTLP encoding and gzip per event, against gzip -1 of the same bytes;
//   - a host thread's addAction (the event store as its logger) with the
//     uploader running in another thread, against without (goal <= 1.05).
// Each figure is the median of five runs.
//   lumenfold_bench_upload            the documented run
//   lumenfold_bench_upload --smoke    one small run of each, nothing judged
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "EchoFloor.h"
#include "analytics/LmAnalyticsLog.h"
#include "store/LmEventStore.h"
#include "store/LmEventStoreReader.h"
#include "storeexport/LmStoreExport.h"
#include "upload/LmHttpTransport.h"
#include "upload/LmStoreUploader.h"

namespace {

namespace LF = Vantrel::Lumenfold;
using Clock = std::chrono::steady_clock;
using LF::Upload::LmStoreUploader;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes its own copy, since it sorts. Five values give index 2, the true middle; a single one
// gives index 0; an even count gives the upper of the two middle values. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// An HTTP/1.1 server on loopback that answers every POST with 200 and
// throws the body away (or keeps each body in a file, when asked).
class DiscardServer {
public:
    DiscardServer() {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays 0, so the kernel picks a free one at bind; getsockname then reads back
        // which, for url().
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        ::listen(mListen, 16);
        // Started last, when the socket already listens: a client may connect as soon as the
        // constructor returns.
        mThread = std::thread([this] { acceptLoop(); });
    }
    // Shutting the listening socket down makes the blocked accept fail, which ends acceptLoop.
    // That thread is joined first, so nothing appends to mConnections while its threads are
    // joined. A connection's thread ends when its client closes, so clients must be gone before
    // the server is destroyed, or the join waits for them.
    ~DiscardServer() {
        mStop = true;
        ::shutdown(mListen, SHUT_RDWR);
        ::close(mListen);
        mThread.join();
        for (std::thread& t : mConnections) {
            t.join();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/v1/logs"; }
    // Bodies kept from now on, one file each: dir/body-N.
    void keepBodies(const std::string& dir) { mKeep = dir; }
    int kept() const { return mKept; }

private:
    // Each connection gets its own thread, so one that a client holds open does not keep the next
    // from being served. Any failure of accept ends the loop.
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept(mListen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            mConnections.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Serves requests one after another on a connection that stays open. The buffer outlives a
    // request because a read may bring in the end of one and the start of the next.
    void serve(int fd) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // Header names are case-insensitive in HTTP, so the search runs on a lowered copy; the
            // body in the buffer keeps its bytes.
            std::string head = buffer.substr(0, end);
            for (char& c : head) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::size_t length = 0;
            const std::size_t at = head.find("content-length:");
            if (at != std::string::npos) {
                // 15 is the length of "content-length:". strtoull skips the space after it and
                // stops at the line's end. Without the header the length stays 0 and the request
                // counts as having no body.
                length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
            }
            // The 4 is the blank line's "\r\n\r\n". With the head ending at 120 and a length of
            // 500, the request is complete at 624 bytes.
            while (buffer.size() < end + 4 + length) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            if (!mKeep.empty()) {
                // The counter goes up with each file, so the names run from body-0 to body-(kept()
                // - 1), the range main walks when it builds curl's arguments.
                std::ofstream(mKeep + "/body-" + std::to_string(mKept++), std::ios::binary)
                    .write(buffer.data() + end + 4, static_cast<std::streamsize>(length));
            }
            // Removes just this request; bytes of the next one that were already read stay at the
            // front.
            buffer.erase(0, end + 4 + length);
            static const char answer[] =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            // The size leaves out the literal's closing NUL, which would otherwise stand as a
            // stray byte before the next answer on this connection.
            if (::write(fd, answer, sizeof answer - 1) < 0) {
                ::close(fd);
                return;
            }
        }
    }

    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::vector<std::thread> mConnections;
    // Empty means that bodies are thrown away.
    std::string mKeep;
    int mKept = 0;
};

std::string readAllBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns.
void writeAllBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store of count actions (createAction's), closed: its file alone holds it.
std::string makeStore(const std::string& path, long count) {
    LF::Analytics::LmAnalyticsLog::initialize(new LF::Store::LmEventStore(path), false, false);
    for (long i = 0; i < count; ++i) {
        LF::Analytics::LmAnalyticsLog::addAction(LumenfoldBench::newAction());
    }
    // Comes before the read: the file's bytes are a full image only once the store is closed.
    LF::Analytics::LmAnalyticsLog::cleanup(true);
    return readAllBytes(path);
}

// The side files go first, as SQLite could otherwise apply a leftover write-ahead log to the
// restored database. No connection to the path may be open.
void restore(const std::string& path, const std::string& image) {
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    writeAllBytes(path, image);
}

// Runs a program (no shell: the run's folder may hold any character) with
// its standard output on /dev/null; answers the seconds it took, or -1 when
// it could not run or failed.
double timeProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // posix_spawnp takes non-const pointers but leaves the strings alone. They point into
        // args, which outlives the call.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; the program's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so the program's start-up is part of its time.
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, not -1 with errno.
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double t = seconds(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    // The throughput check below wants every event delivered, so the count must stay under the
    // number of rows at which the store drops its oldest.
    const long events = smoke ? 2000 : 100000;
    const int runs = smoke ? 1 : 5;
    if (!LumenfoldBench::startRun("lumenfold_bench_upload")) {
        return 2;
    }
    const std::string dir = LumenfoldBench::runFolderPath();
    // Prints the reason, removes the run's folder and gives the exit status, so each failing step
    // can end main with one return.
    const auto fail = [](const std::string& what) {
        std::fprintf(stderr, "lumenfold_bench_upload: %s\n", what.c_str());
        LumenfoldBench::removeRunFolder();
        return 2;
    };
    const std::string store = dir + "/events.db";
    const std::string image = makeStore(store, events);
    DiscardServer server;

    // 1. Throughput: one pass of the uploader (read, encode, gzip, send,
    // acknowledge) against curl sending the bodies the uploader sent.
    LmStoreUploader::Settings s;
    s.endpoint = server.url();
    std::vector<double> uploads;
    // One pass more than is measured: pass 0 writes the bodies to disk and its time is discarded,
    // which leaves five timings from six passes. Every pass starts from the same restored image.
    for (int run = 0; run < runs + 1; ++run) {
        restore(store, image);
        if (run == 0) {
            ::mkdir((dir + "/bodies").c_str(), 0700);
            server.keepBodies(dir + "/bodies");
        }
        LmStoreUploader uploader(store, s);
        const auto start = Clock::now();
        const auto r = uploader.uploadPending(Clock::now() + std::chrono::minutes(10));
        const double t = seconds(Clock::now() - start);
        // A pass counts only if it emptied the store and sent exactly the events put in; a partial
        // upload would look fast.
        if (!r.drained || r.eventsSent != static_cast<std::uint64_t>(events)) {
            return fail("the upload failed: " + r.error);
        }
        if (run == 0) {
            // From here on the number of kept bodies is fixed, and it serves as the number of
            // requests of one pass.
            server.keepBodies("");  // the first run keeps the bodies, untimed
        } else {
            uploads.push_back(t);
        }
    }
    // All bodies go into one curl command, so that curl can reuse its connection. Options do not
    // carry over --next, so each request repeats the full list.
    std::vector<std::string> curl = {"curl"};
    for (int i = 0; i < server.kept(); ++i) {
        if (i != 0) {
            curl.push_back("--next");
        }
        // The kept bodies are the gzip bytes as the uploader sent them, hence the encoding header
        // and --data-binary, which posts a file unchanged.
        for (const char* a :
             {"-s", "-S", "-f", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
              "Content-Encoding: gzip", "--data-binary"}) {
            curl.push_back(a);
        }
        curl.push_back("@" + dir + "/bodies/body-" + std::to_string(i));
        curl.push_back(server.url());
    }
    std::vector<double> curls;
    for (int run = 0; run < runs; ++run) {
        const double t = timeProgram(curl);
        if (t < 0) {
            return fail("curl did not post the bodies (Debian: curl)");
        }
        curls.push_back(t);
    }
    const double up = median(uploads);
    const double cu = median(curls);
    // The ratio of the two rates comes down to curl's time over the uploader's: 0.45 s against
    // 0.50 s gives 0.90.
    std::printf(
        "upload, %ld events in %d requests to a discarding loopback receiver:\n"
        "  uploader %.0f events/s, curl with the same bodies %.0f events/s: "
        "ratio %.2f (goal >= 0.8)\n",
        events, server.kept(), events / up, events / cu, cu / up);

    // 2. Encoding and gzip per event, in memory, against gzip -1 of the same
    // bytes (the uncompressed bodies in one file).
    std::vector<LF::Store::LmStoredEvent> rows;
    std::vector<double> reads;
    for (int run = 0; run < runs; ++run) {
        restore(store, image);
        LF::Store::LmEventStoreReader reader(store);
        const auto start = Clock::now();
        // Pages through the store by id: each batch of up to 1,000 starts after the last id of the
        // one before, and an empty batch ends the loop. Copying into rows is within the measured
        // time.
        for (std::int64_t after = 0;;) {
            std::vector<LF::Store::LmStoredEvent> batch;
            if (reader.readPending(after, 1000, batch) == 0) {
                break;
            }
            after = batch.back().id;
            rows.insert(rows.end(), batch.begin(), batch.end());
        }
        reads.push_back(seconds(Clock::now() - start));
        // The last run's rows are kept, as the encoding below works on them.
        if (run + 1 < runs) {
            rows.clear();
        }
    }
    const std::string storeId(32, 'a');
    std::string plain;
    std::vector<double> encodes;
    for (int run = 0; run < runs; ++run) {
        std::string body;
        std::string packed;
        std::size_t total = 0;
        const auto start = Clock::now();
        // Batches are half-open ranges and the last may be shorter: 2,000 rows give 0 to 1000 and
        // 1000 to 2000.
        for (std::size_t i = 0; i < rows.size(); i += 1000) {
            // appendOtlpLine appends, so without this each batch would carry the ones before it.
            body.clear();
            LF::StoreExport::appendOtlpLine(rows, i, std::min(rows.size(), i + 1000), "1.0.0", body,
                                            storeId);
            LF::Upload::gzipCompress(body, packed);
            total += packed.size();
            if (run == 0) {
                plain += body;
            }
        }
        const double t = seconds(Clock::now() - start);
        // Also catches an empty rows, which the per-event divisions below could not take.
        if (total == 0) {
            return fail("nothing was encoded");
        }
        // The first run also gathers the plain text within its timed part, so its time is left out
        // unless it is the only one.
        if (run > 0 || runs == 1) {
            encodes.push_back(t);
        }
    }
    writeAllBytes(dir + "/plain.json", plain);
    std::vector<double> gzips;
    for (int run = 0; run < runs; ++run) {
        // With -c the input file stays in place for the next run, and the output goes to
        // /dev/null.
        const double t = timeProgram({"gzip", "-1", "-c", dir + "/plain.json"});
        if (t < 0) {
            return fail("gzip -1 did not run");
        }
        gzips.push_back(t);
    }
    // Seconds per run to nanoseconds per event: 0.2 s over 100,000 rows is 2,000 ns.
    const double en = median(encodes) / static_cast<double>(rows.size()) * 1e9;
    const double gz = median(gzips) / static_cast<double>(rows.size()) * 1e9;
    std::printf(
        "encoding and gzip per event (%zu bytes of JSON each):\n"
        "  encode + gzip %.0f ns, gzip -1 of the same bytes %.0f ns: ratio %.2f\n"
        "  (for the upload above: reading the rows from the store %.0f ns, and the\n"
        "  upload's whole pass %.0f ns, per event)\n",
        plain.size() / rows.size(), en, gz, en / gz,
        median(reads) / static_cast<double>(rows.size()) * 1e9,
        up / static_cast<double>(events) * 1e9);

    // 3. addAction on the host's thread, the store as its logger, with the
    // uploader draining the same store in another thread, and without.
    const long actions = smoke ? 5000 : 200000;
    // The number of actions must be a multiple of this: whole pools are added, but the time is
    // divided by actions. 200,000 makes 40 pools, the smoke run's 5,000 makes one.
    const long pool = 5000;
    // Answers the nanoseconds per addAction on a new, empty store; the files of the run before are
    // removed first.
    auto addActions = [&](bool uploading) {
        ::unlink(store.c_str());
        ::unlink((store + "-wal").c_str());
        ::unlink((store + "-shm").c_str());
        LF::Analytics::LmAnalyticsLog::initialize(new LF::Store::LmEventStore(store), false, false);
        std::unique_ptr<LmStoreUploader> uploader;
        if (uploading) {
            LmStoreUploader::Settings us = s;
            // Set on a copy of the settings, so the uploader looks for new rows often while the
            // adding is timed.
            us.pollInterval = std::chrono::milliseconds(100);
            uploader = std::make_unique<LmStoreUploader>(store, us);
            uploader->start();
        }
        double timed = 0;
        std::vector<LF::Logging::LmLoggableEvent*> made;
        for (long done = 0; done < actions; done += pool) {
            made.clear();
            for (long i = 0; i < pool; ++i) {
                // Events are made outside the timed part. The vector only lends out the pointers:
                // clearing it deletes no event.
                made.push_back(LumenfoldBench::newAction());
            }
            const auto start = Clock::now();
            for (LF::Logging::LmLoggableEvent* e : made) {
                LF::Analytics::LmAnalyticsLog::addAction(e);
            }
            timed += seconds(Clock::now() - start);
        }
        // The logger is ended before the uploader is stopped, and both lie outside the timed sum.
        LF::Analytics::LmAnalyticsLog::cleanup(true);
        if (uploader) {
            uploader->stop(Clock::now() + std::chrono::minutes(5));
        }
        return timed / static_cast<double>(actions) * 1e9;
    };
    std::vector<double> with;
    std::vector<double> without;
    // The two cases alternate, so a slow drift of the machine's speed falls on both.
    for (int run = 0; run < runs; ++run) {
        without.push_back(addActions(false));
        with.push_back(addActions(true));
    }
    std::printf(
        "addAction with the store as logger, %ld actions:\n"
        "  with the uploader running %.0f ns, without %.0f ns: ratio %.3f (goal <= 1.05)\n",
        actions, median(with), median(without), median(with) / median(without));
    LumenfoldBench::removeRunFolder();
    if (smoke) {
        std::printf("(smoke run: each figure ran once, briefly; not judged)\n");
    }
    // The goals are only printed: a missed ratio still exits with 0, and only a step that failed
    // gives 2.
    return 0;
}
