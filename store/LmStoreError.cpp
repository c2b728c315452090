/*
 * Builds the store's exception: what() gets path and message joined, while both parts are also
 * kept apart in one unchanging block that copies share.
 */
#include "store/LmStoreError.h"

namespace Vantrel::Lumenfold::Store {

struct LmStoreError::Impl {
    std::string path;
    std::string message;
};

LmStoreError::LmStoreError(Kind kind, const std::string& path, const std::string& message,
                           int sqliteCode, std::size_t lostEvents)
    : std::runtime_error(path + ": " + message),
      mKind(kind),
      mSqliteCode(sqliteCode),
      mLostEvents(lostEvents),
      mImpl(std::make_shared<const Impl>(Impl{path, message})) {}

// Copying the std::runtime_error base and the shared_ptr allocates nothing, which is what lets
// noexcept hold.
LmStoreError::LmStoreError(const LmStoreError&) noexcept = default;
LmStoreError& LmStoreError::operator=(const LmStoreError&) noexcept = default;
LmStoreError::~LmStoreError() = default;

const std::string& LmStoreError::path() const noexcept {
    return mImpl->path;
}

const std::string& LmStoreError::message() const noexcept {
    return mImpl->message;
}

}  // namespace Vantrel::Lumenfold::Store
