#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/LmExport.h"
#include "logging/LmLoggableEvent.h"

namespace Vantrel::Lumenfold::Common {
class LmString;
}

namespace Vantrel::Lumenfold::Analytics {

class LmAnalyticsFacet;
class LmAnalyticsLog;

// Interface scope of an action, written under "api_scope" as "F", "B" or "E".
// A value outside the enumeration is written as "F".
enum ApiScope : std::int32_t { ApiScopeF = 0, ApiScopeB = 1, ApiScopeE = 2 };

// Interface level of an action, written under "api_level" as "primary",
// "internal" or "status". A value outside the enumeration is written as
// "primary".
enum ApiLevel : std::int32_t { ApiLevelPrimary = 0, ApiLevelInternal = 1, ApiLevelStatus = 2 };

// An analytics action: a loggable event with a fixed record, created by
// LmAnalyticsLog::createAction. It reports and writes exactly these thirteen
// keys, in this order: "start_time", "version", "origin_server", "duration",
// "status", "context_call", "context_identity", "source_service",
// "consumer_src", "api_category", "api_scope", "api_level", "facets_included";
// then, for each facet in the order added, "<name>_version" and the facet's
// own keys prefixed with "<name>_". "start_time" is the UTC creation time as
// YYYY-MM-DDTHH:MM:SS.mmmZ (milliseconds truncated), or YYYY-MM-DDTHH:MM:SS
// when its microsecond fraction is zero; "version" is "1.0.0".
//
// A host uses an action through LmLoggableEvent and, before submitting it,
// through the setters below. Of this class only the setters, the destructor,
// the vtable and the type information are exported (a host may dynamic_cast
// an event to it); its virtual operations are reached through the vtable.
// Hosts cannot derive from it. Every write of one action gives the same keys
// and values.
//
// Ownership: the action belongs to whoever holds it: createAction's caller,
// until it is submitted with LmAnalyticsLog::addAction (which takes it over)
// or deleted. The action owns its facets.
//
// Thread safety: none; one thread at a time.
class LM_ANALYTICS_PARTIAL_API LmAnalyticsBaseAction : public Logging::LmLoggableEvent {
public:
    // Deletes the facets, in the order added, then the record.
    LM_ANALYTICS_MEMBER_API ~LmAnalyticsBaseAction() override;

    // "AnalyticsEvent".
    LM_HIDDEN std::wstring getTypeName() const override;
    // The thirteen record keys in order; facet keys are never listed.
    LM_HIDDEN std::vector<std::wstring> getKeys() const override;
    // Writes the record, then each facet. A sink that throws leaves the writes
    // made so far in the sink; the action is unchanged.
    LM_HIDDEN void write(IO::LmKeyValueSink& sink) const override;

    // The duration written under "duration", in milliseconds; 0 at creation.
    LM_ANALYTICS_MEMBER_API void setDuration(std::int64_t milliseconds);
    // The scope written under "api_scope"; ApiScopeF at creation.
    LM_ANALYTICS_MEMBER_API void setApiScope(ApiScope scope);
    // The level written under "api_level"; ApiLevelPrimary at creation.
    LM_ANALYTICS_MEMBER_API void setApiLevel(ApiLevel level);
    // The text written under "consumer_src"; empty at creation. Throws
    // std::bad_alloc, leaving the old text.
    LM_ANALYTICS_MEMBER_API void setConsumerSrc(const std::wstring& consumerSrc);
    // Appends a facet and takes ownership of it. A null facet, or one this
    // action holds already, is refused: false, and nothing changes. If the
    // list cannot grow, the facet is deleted and std::bad_alloc propagates.
    LM_ANALYTICS_MEMBER_API bool addFacet(LmAnalyticsFacet* facet);

    // An action, its record and its base part's record are one allocation.
    LM_HIDDEN static void* operator new(std::size_t size);
    LM_HIDDEN static void operator delete(void* block) noexcept;

private:
    friend class LmAnalyticsLog;

    // Only createAction builds actions, from its six texts in its order;
    // being private, it also keeps hosts from deriving.
    LM_HIDDEN LmAnalyticsBaseAction(const Common::LmString& originServer,
                                    const Common::LmString& contextIdentity,
                                    const Common::LmString& status,
                                    const Common::LmString& contextCall,
                                    const Common::LmString& sourceService,
                                    const Common::LmString& apiCategory);

    struct LM_HIDDEN Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Analytics
