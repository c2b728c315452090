/*
 * Measures an event by letting it write itself into a sink that adds up sizes and stores nothing.
 * The cost is thus that of one full write of the event.
 */
#include "pipeline/LmEventSize.h"

#include <string>

#include "io/LmKeyValueSink.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::Pipeline::Detail {

namespace {

class SizeSink final : public IO::LmKeyValueSink {
public:
    void writeWordPair(const std::wstring& key, std::uintptr_t, std::uintptr_t) override {
        add(key, 16);
    }
    void writeInt(const std::wstring& key, std::int32_t) override { add(key, 8); }
    void writeDouble(const std::wstring& key, double) override { add(key, 8); }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        // Counts wchar_t units times their width, so the same text measures 2 bytes per unit on
        // Windows and usually 4 elsewhere.
        add(key, value.size() * sizeof(wchar_t));
    }
    void writeBool(const std::wstring& key, bool) override { add(key, 8); }
    void writeInt64(const std::wstring& key, std::int64_t) override { add(key, 8); }
    void extraOperation() override {}

    // Starts at the fixed share of the event itself. With a 4-byte wchar_t, an event with one
    // integer under a two-character key gives 64 + 8 + 8 = 80.
    std::uint64_t mBytes = 64;

private:
    void add(const std::wstring& key, std::uint64_t valueBytes) {
        mBytes += key.size() * sizeof(wchar_t) + valueBytes;
    }
};

}  // namespace

std::uint64_t eventSize(const Logging::LmLoggableEvent& event) {
    SizeSink sink;
    event.write(sink);
    return sink.mBytes;
}

}  // namespace Vantrel::Lumenfold::Pipeline::Detail
