// A host of the installed uploader: one pass over the store given, to a port
// nothing listens on, so that nothing is delivered and nothing acknowledged.
#include <chrono>
#include <cstdio>

#include "upload/LmStoreUploader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    using Vantrel::Lumenfold::Upload::LmStoreUploader;
    LmStoreUploader::Settings settings;
    settings.endpoint = "http://127.0.0.1:9/v1/logs";
    settings.backoffInitial = std::chrono::milliseconds(20);
    LmStoreUploader uploader(argv[1], settings);
    const auto result =
        uploader.uploadPending(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    std::printf("sent %llu, drained %s\n", static_cast<unsigned long long>(result.eventsSent),
                result.drained ? "yes" : "no");
    return 0;
}
