// The sample host's own facet, attached to an action by the "session" field
// and to every synthetic action.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/LmAnalyticsFacet.h"
#include "io/LmKeyValueSink.h"

namespace Vantrel::Lumenfold::SampleHost {

// Writes "sequence" (the number given) and "client" ("sample-host"); named
// "session", version "1". Thread safety: immutable once built.
class SessionFacet final : public Analytics::LmAnalyticsFacet {
public:
    explicit SessionFacet(std::int64_t sequence) : mSequence(sequence) {}

    void write(IO::LmKeyValueSink& sink) const override {
        sink.writeInt64(L"sequence", mSequence);
        sink.writeString(L"client", L"sample-host");
    }
    std::wstring getName() const override { return L"session"; }
    std::wstring getVersion() const override { return L"1"; }

private:
    std::int64_t mSequence;
};

}  // namespace Vantrel::Lumenfold::SampleHost
