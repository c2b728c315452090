// One upload pass, as a program the kill test can stop at any moment:
//   lumenfold_upload_driver STORE otlp|clickhouse URL [HEADERS_FILE]
// HEADERS_FILE holds "Name: value" lines (kept out of the command line).
// Exit 0 when everything pending was delivered, 2 otherwise.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "upload/LmStoreUploader.h"

int main(int argc, char** argv) {
    using Vantrel::Lumenfold::Upload::LmStoreUploader;
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: lumenfold_upload_driver STORE otlp|clickhouse URL [HEADERS]\n");
        return 64;
    }
    LmStoreUploader::Settings s;
    s.sink = std::string(argv[2]) == "clickhouse" ? LmStoreUploader::Sink::ClickHouse
                                                  : LmStoreUploader::Sink::Otlp;
    s.endpoint = argv[3];
    s.batchEvents = 50;
    s.backoffInitial = std::chrono::milliseconds(20);
    s.backoffCap = std::chrono::milliseconds(500);
    if (argc > 4) {
        std::ifstream in(argv[4]);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                s.headers.push_back(line);
            }
        }
    }
    LmStoreUploader uploader(argv[1], s);
    const auto r =
        uploader.uploadPending(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    std::printf("events %llu, ids %lld-%lld, requests %llu, retries %llu, refused %llu%s%s\n",
                static_cast<unsigned long long>(r.eventsSent), static_cast<long long>(r.firstId),
                static_cast<long long>(r.lastAcknowledgedId),
                static_cast<unsigned long long>(r.requests),
                static_cast<unsigned long long>(r.retries),
                static_cast<unsigned long long>(r.refusedEvents), r.error.empty() ? "" : ": ",
                r.error.c_str());
    return r.drained ? 0 : 2;
}
