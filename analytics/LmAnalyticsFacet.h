#pragma once

#include <string>
#include <vector>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::IO {
class LmKeyValueSink;
}

namespace Vantrel::Lumenfold::Analytics {

// An optional extension of an analytics action, written after the action's
// own record: its version under "<name>_version", then its own keys, each
// prefixed with "<name>_". The order of the virtual operations is part of the
// binary interface.
//
// Ownership: an action takes a facet over with addFacet and deletes it,
// through the virtual destructor, when the action is destroyed.
//
// Thread safety: a facet is used by the thread that uses its action.
class LM_ANALYTICS_API LmAnalyticsFacet {
public:
    virtual ~LmAnalyticsFacet();

    LmAnalyticsFacet(const LmAnalyticsFacet&) = delete;
    LmAnalyticsFacet& operator=(const LmAnalyticsFacet&) = delete;

    // Not called by the library. By default the facet's name.
    virtual std::wstring getTypeName() const;
    // Not called by the library. By default the empty list.
    virtual std::vector<std::wstring> getKeys() const;

    // Writes the facet's keys and values. The sink (a formatter) puts the
    // prefix in front of every key; it passes beginRecord and endRecord on
    // unchanged when the action is written into a formatter, and ignores them
    // otherwise. A facet should only write values: in the library's echo, a
    // beginRecord from a facet empties the record being echoed (the action's
    // thirteen keys, the keys of the facets before and this facet's version
    // are lost), and an endRecord prints the record as it stands as an object
    // of its own, after which the echo prints the record once more, with what
    // was written since. A facet that calls both, with nothing written in
    // between, makes the echo two empty objects.
    virtual void write(IO::LmKeyValueSink& sink) const = 0;
    // The facet's name: its entry in "facets_included" and its key prefix.
    virtual std::wstring getName() const = 0;
    // The facet's version text, written under "<name>_version".
    virtual std::wstring getVersion() const = 0;

protected:
    LmAnalyticsFacet() = default;
};

}  // namespace Vantrel::Lumenfold::Analytics
