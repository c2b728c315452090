#include "analytics/LmAnalyticsBaseAction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "analytics/LmAnalyticsFacet.h"
#include "analytics/LmAnalyticsLog.h"
#include "analytics/LmStartTime.h"
#include "host/LmString.h"
#include "io/LmKeyValueFormatter.h"
#include "logging/LmIsoTime.h"

namespace Vantrel::Lumenfold::Analytics {

namespace {

// The library's constant texts are built on first use and never destroyed:
// loading and unloading the library do no work, and a host may still use them
// from its own exit-time code.

// The one table of the action's keys: getKeys reports it and write writes it,
// so both agree in names and order.
using ActionKeys = std::array<std::wstring, 13>;
const ActionKeys& actionKeys() {
    static const ActionKeys* const keys = new const ActionKeys{
        L"start_time",   L"version",          L"origin_server",   L"duration",     L"status",
        L"context_call", L"context_identity", L"source_service",  L"consumer_src", L"api_category",
        L"api_scope",    L"api_level",        L"facets_included",
    };
    return *keys;
}

struct ValueTexts {
    std::wstring version{L"1.0.0"};
    std::array<std::wstring, 3> scopes{L"F", L"B", L"E"};
    std::array<std::wstring, 3> levels{L"primary", L"internal", L"status"};
};
const ValueTexts& valueTexts() {
    static const ValueTexts* const texts = new const ValueTexts;
    return *texts;
}

const std::wstring& scopeText(ApiScope scope) {
    const auto& scopes = valueTexts().scopes;
    return scope == ApiScopeB || scope == ApiScopeE ? scopes[scope] : scopes[0];
}

const std::wstring& levelText(ApiLevel level) {
    const auto& levels = valueTexts().levels;
    return level == ApiLevelInternal || level == ApiLevelStatus ? levels[level] : levels[0];
}

// Forwards every call to another formatter, with a fixed text in front of
// every key. Lives for one facet's write only.
class KeyNamePrefixer final : public IO::LmKeyValueFormatter {
public:
    // target must outlive the prefixer; it is not owned.
    KeyNamePrefixer(std::wstring prefix, IO::LmKeyValueFormatter* target)
        : mPrefix(std::move(prefix)), mTarget(target) {}

    void writeWordPair(const std::wstring& key, std::uintptr_t first,
                       std::uintptr_t second) override {
        mTarget->writeWordPair(prefixed(key), first, second);
    }
    void writeInt(const std::wstring& key, std::int32_t value) override {
        mTarget->writeInt(prefixed(key), value);
    }
    void writeDouble(const std::wstring& key, double value) override {
        mTarget->writeDouble(prefixed(key), value);
    }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        mTarget->writeString(prefixed(key), value);
    }
    void writeBool(const std::wstring& key, bool value) override {
        mTarget->writeBool(prefixed(key), value);
    }
    void writeInt64(const std::wstring& key, std::int64_t value) override {
        mTarget->writeInt64(prefixed(key), value);
    }
    void extraOperation() override {}
    void beginRecord(const std::wstring& name) override { mTarget->beginRecord(name); }
    void endRecord(const std::wstring& name) override { mTarget->endRecord(name); }

private:
    std::wstring prefixed(const std::wstring& key) const { return mPrefix + key; }

    std::wstring mPrefix;
    IO::LmKeyValueFormatter* mTarget;
};

// Lets a plain sink stand where a formatter is needed: the writes reach the
// sink, and records have nowhere to go.
class SinkAsFormatter final : public IO::LmKeyValueFormatter {
public:
    explicit SinkAsFormatter(IO::LmKeyValueSink& sink) : mSink(sink) {}

    void writeWordPair(const std::wstring& key, std::uintptr_t first,
                       std::uintptr_t second) override {
        mSink.writeWordPair(key, first, second);
    }
    void writeInt(const std::wstring& key, std::int32_t value) override {
        mSink.writeInt(key, value);
    }
    void writeDouble(const std::wstring& key, double value) override {
        mSink.writeDouble(key, value);
    }
    void writeString(const std::wstring& key, const std::wstring& value) override {
        mSink.writeString(key, value);
    }
    void writeBool(const std::wstring& key, bool value) override { mSink.writeBool(key, value); }
    void writeInt64(const std::wstring& key, std::int64_t value) override {
        mSink.writeInt64(key, value);
    }
    void extraOperation() override { mSink.extraOperation(); }
    void beginRecord(const std::wstring&) override {}
    void endRecord(const std::wstring&) override {}

private:
    IO::LmKeyValueSink& mSink;
};

}  // namespace

std::wstring startTimeText(const boost::posix_time::ptime& t) {
    return Logging::isoExtendedMillisecondText(t);
}

struct LmAnalyticsBaseAction::Impl {
    // The six host texts in createAction's order.
    Impl(const Common::LmString& originServer, const Common::LmString& contextIdentity,
         const Common::LmString& status, const Common::LmString& contextCall,
         const Common::LmString& sourceService, const Common::LmString& apiCategory)
        : mStartTime(boost::posix_time::microsec_clock::universal_time()),
          mStartTimeText(startTimeText(mStartTime)),
          mOriginServer(originServer.w_str()),
          mStatus(status.w_str()),
          mContextCall(contextCall.w_str()),
          mContextIdentity(contextIdentity.w_str()),
          mSourceService(sourceService.w_str()),
          mApiCategory(apiCategory.w_str()) {}

    ~Impl() {
        for (LmAnalyticsFacet* facet : mFacets) {
            delete facet;
        }
    }

    std::wstring facetList() const;

    boost::posix_time::ptime mStartTime;
    std::wstring mStartTimeText;
    std::wstring mOriginServer;
    std::int64_t mDuration = 0;
    std::wstring mStatus;
    std::wstring mContextCall;
    std::wstring mContextIdentity;
    std::wstring mSourceService;
    std::wstring mConsumerSrc;
    std::wstring mApiCategory;
    ApiScope mApiScope = ApiScopeF;
    ApiLevel mApiLevel = ApiLevelPrimary;
    std::vector<LmAnalyticsFacet*> mFacets;  // owned, never null
};

// The facet names in list order, joined by ", ".
std::wstring LmAnalyticsBaseAction::Impl::facetList() const {
    std::wstring list;
    for (std::size_t i = 0; i < mFacets.size(); ++i) {
        if (i != 0) {
            list += L", ";
        }
        list += mFacets[i]->getName();
    }
    return list;
}

// The block of one action: the action, its record, then its base part's
// record, each at an offset aligned for any type. Only createAction builds
// actions, always with this class's operator new, so the records' storage is
// found from the action's address.
namespace {

constexpr std::size_t aligned(std::size_t size) {
    constexpr std::size_t a = alignof(std::max_align_t);
    return (size + a - 1) / a * a;
}

}  // namespace

void* LmAnalyticsBaseAction::operator new(std::size_t size) {
    return ::operator new(aligned(size) + aligned(sizeof(Impl)) + recordSize());
}

void LmAnalyticsBaseAction::operator delete(void* block) noexcept {
    ::operator delete(block);
}

LmAnalyticsBaseAction::LmAnalyticsBaseAction(const Common::LmString& originServer,
                                             const Common::LmString& contextIdentity,
                                             const Common::LmString& status,
                                             const Common::LmString& contextCall,
                                             const Common::LmString& sourceService,
                                             const Common::LmString& apiCategory)
    : LmLoggableEvent(reinterpret_cast<char*>(this) + aligned(sizeof(LmAnalyticsBaseAction)) +
                      aligned(sizeof(Impl))),
      mImpl(new (reinterpret_cast<char*>(this) + aligned(sizeof(LmAnalyticsBaseAction))) Impl(
          originServer, contextIdentity, status, contextCall, sourceService, apiCategory)) {}

LmAnalyticsBaseAction::~LmAnalyticsBaseAction() {
    mImpl->~Impl();
}

std::wstring LmAnalyticsBaseAction::getTypeName() const {
    return L"AnalyticsEvent";
}

std::vector<std::wstring> LmAnalyticsBaseAction::getKeys() const {
    const ActionKeys& keys = actionKeys();
    return std::vector<std::wstring>(keys.begin(), keys.end());
}

void LmAnalyticsBaseAction::write(IO::LmKeyValueSink& sink) const {
    const Impl& r = *mImpl;
    const ActionKeys& keys = actionKeys();
    sink.writeString(keys[0], r.mStartTimeText);
    sink.writeString(keys[1], valueTexts().version);
    sink.writeString(keys[2], r.mOriginServer);
    sink.writeInt64(keys[3], r.mDuration);
    sink.writeString(keys[4], r.mStatus);
    sink.writeString(keys[5], r.mContextCall);
    sink.writeString(keys[6], r.mContextIdentity);
    sink.writeString(keys[7], r.mSourceService);
    sink.writeString(keys[8], r.mConsumerSrc);
    sink.writeString(keys[9], r.mApiCategory);
    sink.writeString(keys[10], scopeText(r.mApiScope));
    sink.writeString(keys[11], levelText(r.mApiLevel));
    sink.writeString(keys[12], r.facetList());
    if (r.mFacets.empty()) {
        return;
    }
    // Facets write through a prefixer, which needs a formatter to forward to.
    auto* formatter = dynamic_cast<IO::LmKeyValueFormatter*>(&sink);
    std::optional<SinkAsFormatter> adapter;
    if (formatter == nullptr) {
        formatter = &adapter.emplace(sink);
    }
    for (const LmAnalyticsFacet* facet : r.mFacets) {
        const std::wstring version = facet->getVersion();
        sink.writeString(facet->getName() + L"_version", version);
        KeyNamePrefixer prefixer(facet->getName() + L"_", formatter);
        facet->write(prefixer);
    }
}

void LmAnalyticsBaseAction::setDuration(std::int64_t milliseconds) {
    mImpl->mDuration = milliseconds;
}

void LmAnalyticsBaseAction::setApiScope(ApiScope scope) {
    mImpl->mApiScope = scope;
}

void LmAnalyticsBaseAction::setApiLevel(ApiLevel level) {
    mImpl->mApiLevel = level;
}

void LmAnalyticsBaseAction::setConsumerSrc(const std::wstring& consumerSrc) {
    mImpl->mConsumerSrc = consumerSrc;
}

bool LmAnalyticsBaseAction::addFacet(LmAnalyticsFacet* facet) {
    std::vector<LmAnalyticsFacet*>& facets = mImpl->mFacets;
    if (facet == nullptr || std::find(facets.begin(), facets.end(), facet) != facets.end()) {
        return false;
    }
    try {
        facets.push_back(facet);
    } catch (...) {
        delete facet;
        throw;
    }
    return true;
}

LmAnalyticsBaseAction* LmAnalyticsLog::createAction(const Common::LmString& originServer,
                                                    const Common::LmString& contextIdentity,
                                                    const Common::LmString& status,
                                                    const Common::LmString& contextCall,
                                                    const Common::LmString& sourceService,
                                                    const Common::LmString& apiCategory) {
    // Each text is copied up to its first null character; the consumer source
    // starts empty, the scope F and the level primary.
    return new LmAnalyticsBaseAction(originServer, contextIdentity, status, contextCall,
                                     sourceService, apiCategory);
}

}  // namespace Vantrel::Lumenfold::Analytics
