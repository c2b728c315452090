/*
 * Gives facets their destructor and default answers for the operations they need not override.
 */
#include "analytics/LmAnalyticsFacet.h"

namespace Vantrel::Lumenfold::Analytics {

LmAnalyticsFacet::~LmAnalyticsFacet() = default;

std::wstring LmAnalyticsFacet::getTypeName() const {
    // Dispatches virtually, so the derived facet's own name comes back.
    return getName();
}

std::vector<std::wstring> LmAnalyticsFacet::getKeys() const {
    return {};
}

}  // namespace Vantrel::Lumenfold::Analytics
