/*
 * Makes the random id that tells one store from another. newStoreId asks systemRandom for 16
 * bytes, turns an error number into an LmStoreError, and spells the bytes as digits in the form
 * that isStoreId accepts.
 */
#include "store/LmStoreId.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "store/LmSqlite.h"

#if defined(_WIN32)
// bcrypt.h needs windows.h's types first.
#include <windows.h>

#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace Vantrel::Lumenfold::Store::Detail {

namespace {

// The one platform seam: fills out with size bytes from the system's
// cryptographic random source; answers 0 or the error number.
int systemRandom(unsigned char* out, std::size_t size) noexcept {
#if defined(_WIN32)
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status == 0 ? 0 : EIO;
#else
    std::size_t done = 0;
    while (done < size) {
        // May deliver fewer bytes than asked for, so the loop goes on from done until the buffer
        // is full.
        const ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == ENOSYS) {
            break;  // a kernel older than getrandom: read the device
        } else {
            // An answer of 0 bytes sets no errno; EIO keeps it from being taken for success.
            return n < 0 ? errno : EIO;
        }
    }
    if (done == size) {
        return 0;
    }
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    // An interrupted read is tried again; an end of file, which sets no errno, becomes EIO instead
    // of an endless loop.
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : EIO;
            break;
        }
    }
    ::close(fd);
    return error;
#endif
}

}  // namespace

std::string newStoreId(const std::string& path) {
    unsigned char bytes[16];
    const int error = systemRandom(bytes, sizeof bytes);
    if (error != 0) {
        raiseStore(LmStoreError::Kind::Other, path,
                   std::string("no random bytes for the store's id: ") + std::strerror(error));
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // The high half of each byte comes first: 0xA7 becomes a7, and 16 bytes fill all 32
        // places.
        id[2 * i] = kDigits[bytes[i] >> 4];
        id[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return id;
}

}  // namespace Vantrel::Lumenfold::Store::Detail
