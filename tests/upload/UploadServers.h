// The uploader tests' servers: the OTLP receiver stand-in (a node program,
// otlp-receiver.mjs) and the ClickHouse servers with-servers.sh starts; a
// plain libcurl client to query ClickHouse; a store of numbered events.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/LmEventStore.h"
#include "store/StoreDoubles.h"

extern char** environ;

namespace LumenfoldUploadTest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// Runs argv as a child process; answers its pid.
inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

inline int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The OTLP receiver stand-in with a plan of faults (see otlp-receiver.mjs).
class OtlpReceiver {
public:
    static bool available() { return std::getenv("LUMENFOLD_OTLP_RECEIVER") != nullptr; }

    // With tls, it speaks HTTPS with the certificate with-servers.sh made
    // for 127.0.0.1 (tlsFile("ca.pem") is its authority).
    OtlpReceiver(const std::string& dir, const std::string& faults, bool tls = false)
        : mDir(dir), mTls(tls) {
        std::vector<std::string> args = {"node", std::getenv("LUMENFOLD_OTLP_RECEIVER"),
                                         "--dir=" + dir, "--faults=" + faults};
        if (tls) {
            args.push_back("--tls=" + tlsFile("cert.pem") + "," + tlsFile("key.pem"));
        }
        mPid = spawn(args);
        for (int i = 0; i < 600 && trim(readFile(dir + "/port")).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        mPort = trim(readFile(dir + "/port"));
        if (mPort.empty()) {
            throw std::runtime_error("the OTLP receiver did not start");
        }
    }
    ~OtlpReceiver() {
        ::kill(mPid, SIGTERM);
        waitExit(mPid);
    }
    OtlpReceiver(const OtlpReceiver&) = delete;
    OtlpReceiver& operator=(const OtlpReceiver&) = delete;

    static std::string tlsFile(const char* name) {
        const char* dir = std::getenv("LUMENFOLD_TLS_DIR");
        return std::string(dir != nullptr ? dir : ".") + "/" + name;
    }

    std::string url() const {
        return (mTls ? "https" : "http") + std::string("://127.0.0.1:") + mPort + "/v1/logs";
    }
    // Every (store id, event id) of a request answered 200, duplicates included.
    std::vector<std::pair<std::string, std::int64_t>> received() const {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const std::string& line : readLines(mDir + "/received")) {
            const std::size_t space = line.find(' ');
            out.emplace_back(line.substr(0, space), std::stoll(line.substr(space + 1)));
        }
        return out;
    }
    // The pairs received since byte offset of the file; moves offset on.
    std::vector<std::pair<std::string, std::int64_t>> receivedFrom(std::streamoff& offset) const {
        std::vector<std::pair<std::string, std::int64_t>> out;
        std::ifstream in(mDir + "/received", std::ios::binary);
        in.seekg(offset);
        for (std::string line; std::getline(in, line);) {
            const std::size_t space = line.find(' ');
            out.emplace_back(line.substr(0, space), std::stoll(line.substr(space + 1)));
            offset += static_cast<std::streamoff>(line.size() + 1);
        }
        return out;
    }
    std::vector<std::string> requests() const { return readLines(mDir + "/requests"); }
    // Requests that did not decode as strict OTLP/JSON.
    std::vector<std::string> refused() const { return readLines(mDir + "/refused"); }
    long connections() const {
        const std::string n = trim(readFile(mDir + "/connections"));
        return n.empty() ? 0 : std::stol(n);
    }

private:
    std::string mDir;
    bool mTls = false;
    pid_t mPid = 0;
    std::string mPort;
};

inline std::size_t onCurlBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A ClickHouse server started by with-servers.sh (clickhouse.sh) in dir.
class ClickHouse {
public:
    explicit ClickHouse(std::string dir) : mDir(std::move(dir)) {}

    std::string url() const {
        return "http://127.0.0.1:" + trim(readFile(mDir + "/http_port")) + "/";
    }
    // The headers that authenticate the test user (values: the password).
    std::vector<std::string> authHeaders() const {
        return {"X-ClickHouse-User: lumenfold", "X-ClickHouse-Key: " + password()};
    }
    std::string password() const { return trim(readFile(mDir + "/password")); }
    const std::string& dir() const { return mDir; }

    // Runs a statement; answers the body; throws with it on an error status.
    std::string query(const std::string& sql) const {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_slist* headers = nullptr;
        for (const std::string& h : authHeaders()) {
            headers = curl_slist_append(headers, h.c_str());
        }
        const std::string u = url();
        curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sql.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onCurlBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK || status != 200) {
            throw std::runtime_error("ClickHouse refused " + sql + ": " + body);
        }
        return body;
    }

    // Runs clickhouse.sh with the command (stop, restart) on this server.
    void control(const std::string& command) const {
        const char* script = std::getenv("LUMENFOLD_CLICKHOUSE_SCRIPT");
        if (script == nullptr || waitExit(spawn({script, command, mDir})) != 0) {
            throw std::runtime_error("clickhouse.sh " + command + " failed");
        }
    }

private:
    std::string mDir;
};

inline const char* clickHouseDir() {
    return std::getenv("LUMENFOLD_CLICKHOUSE_DIR");
}

// The text of the events table's DDL, from the source tree.
inline std::string eventsTableSql() {
    return readFile(std::string(LUMENFOLD_SOURCE_DIR) + "/schema/clickhouse-events.sql");
}

// Logs count sequence events (seq from first on) into the store at path.
inline void logSequence(const std::string& path, std::int64_t first, std::int64_t count) {
    Vantrel::Lumenfold::Store::LmEventStore store(path);
    for (std::int64_t i = 0; i < count; ++i) {
        store.logEvent(LumenfoldStoreTest::sequenceEvent(first + i));
    }
    store.flush();
}

inline std::string storeIdOf(const std::string& path) {
    Vantrel::Lumenfold::Store::LmEventStoreReader reader(path);
    return reader.storeId();
}

}  // namespace LumenfoldUploadTest
