#pragma once

#include <string>

#include "io/LmExport.h"
#include "io/LmKeyValueSink.h"

namespace Vantrel::Lumenfold::IO {

// A sink that groups writes into records: beginRecord, any number of writes,
// endRecord. What a record is, and what the names mean, is the formatter's
// business; the library's formatters ignore the names.
//
// Thread safety: none of its own; a formatter is used by one thread at a time.
class LM_ANALYTICS_API LmKeyValueFormatter : public LmKeyValueSink {
public:
    ~LmKeyValueFormatter() override;

    virtual void beginRecord(const std::wstring& name) = 0;
    virtual void endRecord(const std::wstring& name) = 0;

protected:
    LmKeyValueFormatter() = default;
    LmKeyValueFormatter(const LmKeyValueFormatter&) = default;
    LmKeyValueFormatter& operator=(const LmKeyValueFormatter&) = default;
};

}  // namespace Vantrel::Lumenfold::IO
