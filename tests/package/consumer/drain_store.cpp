// An uploader: reads the pending events of a store in batches, hands each
// batch on, then acknowledges it so that it is never read again.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "store/LmEventStoreReader.h"
#include "store/LmStoreError.h"

using namespace Vantrel::Lumenfold::Store;

// Stands in for the delivery: prints the event and every field by its kind.
void deliver(const LmStoredEvent& event) {
    std::printf("event %lld, logged at %lld us, %ls\n", static_cast<long long>(event.id),
                static_cast<long long>(event.loggedAtMicros), event.typeName.c_str());
    for (const LmStoredField& field : event.fields) {
        std::printf("  %ls = ", field.key.c_str());
        switch (field.kind) {
            case LmStoredField::Kind::Text:
                std::printf("\"%ls\"\n", field.text.c_str());
                break;
            case LmStoredField::Kind::Int32:
            case LmStoredField::Kind::Int64:
                std::printf("%lld\n", static_cast<long long>(field.integer));
                break;
            case LmStoredField::Kind::Double:
                std::printf("%g\n", field.number);
                break;
            case LmStoredField::Kind::Bool:
                std::printf("%s\n", field.boolean ? "true" : "false");
                break;
        }
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: drain_store STORE\n");
        return 2;
    }
    std::setlocale(LC_ALL, "");  // %ls writes texts in the user's encoding
    try {
        LmEventStoreReader reader(argv[1]);  // an existing store; never creates one
        std::vector<LmStoredEvent> batch;
        std::int64_t handedOn = 0;  // the last id delivered
        std::uint64_t acknowledged = 0;
        while (reader.readPending(handedOn, /*limit=*/500, batch) > 0) {
            for (const LmStoredEvent& event : batch)
                deliver(event);
            handedOn = batch.back().id;
            acknowledged += reader.acknowledge(handedOn);  // deletes every row up to it
        }
        std::printf("acknowledged %llu\n", static_cast<unsigned long long>(acknowledged));
    } catch (const LmStoreError& e) {  // what() is "PATH: MESSAGE"
        std::fprintf(stderr, "drain_store: %s\n", e.what());
        return 1;
    }
    return 0;
}
