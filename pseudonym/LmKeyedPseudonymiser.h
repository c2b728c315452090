#pragma once

#include <cstddef>

#include "pseudonym/LmPseudonymExport.h"

namespace Vantrel::Lumenfold::Logging {
class LmKeyValueEvent;
}

namespace Vantrel::Lumenfold::Privacy {

// Keyed pseudonyms for key-value events: the facade's anonymised submission
// with the public FNV-1a digest replaced by SipHash-2-4 under a 16-byte key
// that the host holds (libsodium's crypto_shorthash_siphash24).
//
//   static const unsigned char kKey[16] = {...};  // the host's secret
//   const LmKeyedPseudonymiser pseudonymiser(kKey);
//   pseudonymiser.addUnencryptedAction(event);
//
// Without the key nobody can tell which identifier a digest stands for by
// trying candidates, as anyone can with the FNV-1a digest. Equal identifiers
// give equal digests under one key only: hosts and versions whose digests must
// match share the key, and a new key changes every digest. A digest is still
// personal data wherever the identifier is.
//
// The digest: SipHash-2-4 over the text's UTF-16 code units, each as two
// bytes, low byte first (a character above U+FFFF as its surrogate pair, a
// wchar_t value above U+10FFFF as U+FFFD, a lone surrogate as itself: the
// bytes the FNV-1a digest takes). SipHash's 8 output bytes are read as a
// little-endian 64-bit integer, written as 16 lowercase hexadecimal digits,
// most significant first: the output bytes 31 0e 0e dd 47 db 6f 72 (key
// 00 01 .. 0f, empty text) give "726fdb47dd0e0e31".
//
// The key is copied into the object and wiped (sodium_memzero) when the
// object is destroyed. It appears in no output, message or exception. The
// object cannot be copied or moved, so that no second copy of the key exists.
//
// Thread safety: the object does not change after construction, but
// addUnencryptedAction submits through LmAnalyticsLog, whose rule holds: call
// it from one thread at a time, and not from the logger, an event's write or
// the log file.
class LM_PSEUDONYM_API LmKeyedPseudonymiser {
public:
    static constexpr std::size_t kKeySize = 16;

    // Copies the key. Throws std::invalid_argument (a message without the
    // key) for a key of sixteen zero bytes, the content of a key buffer never
    // filled; std::runtime_error when libsodium cannot be initialised
    // (sodium_init, called here: thread-safe and done once per process);
    // std::bad_alloc. No object exists then, and no copy of the key is left.
    explicit LmKeyedPseudonymiser(const unsigned char (&key)[kKeySize]);
    // The same for a key given as a pointer and a size; throws
    // std::invalid_argument unless key is not null and size is 16.
    LmKeyedPseudonymiser(const unsigned char* key, std::size_t size);
    // Wipes the key.
    ~LmKeyedPseudonymiser();

    LmKeyedPseudonymiser(const LmKeyedPseudonymiser&) = delete;
    LmKeyedPseudonymiser& operator=(const LmKeyedPseudonymiser&) = delete;

    // Pseudonymises a key-value event and submits it with
    // LmAnalyticsLog::addAction: the text under the one key (in the event's
    // getKeys order) whose name contains "unencrypted" (case-sensitive) is
    // read, its keyed digest computed, every child of the event's value tree
    // with that key erased, and the digest stored under "UUID" (an existing
    // "UUID" is overwritten). A null event does nothing.
    //
    // Ownership and failure, path by path:
    // - one matching key: the event is submitted and belongs to the library
    //   from then on, under the rules of addAction (echoed, then logged or
    //   deleted; addAction's own failures as it states);
    // - no matching key: the event is taken over and deleted unchanged,
    //   neither echoed nor logged;
    // - more than one matching key (two names, or one name listed twice):
    //   std::invalid_argument before anything is read or changed; the event
    //   stays with the caller, untouched, so that no identifier is ever
    //   submitted in clear;
    // - the key list, the reader, the value tree or an allocation for the
    //   digest or its text throws: the event stays with the caller,
    //   untouched (the digest and its text are made before the key is
    //   erased);
    // - the writer throws: the event stays with the caller, its matching key
    //   erased and "UUID" not written (the writer may have left "UUID" with
    //   the empty text), so without the clear text.
    // The library's copies of the clear text (the text read, the digest's
    // bytes) are wiped before they are released; the erased tree node is freed
    // by the event without wiping.
    void addUnencryptedAction(Logging::LmKeyValueEvent* event) const;

private:
    struct Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Privacy
