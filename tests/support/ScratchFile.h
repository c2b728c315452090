// A scratch file for a test to write through a FILE and read back. Header
// only.
#pragma once

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace LumenfoldTest {

// Opened for update on construction (get() is null when that failed) and
// closed and removed on destruction. Where std::tmpfile is sound it is used;
// on Windows it makes its file in the root of the current drive, which an
// ordinary user cannot write and tests run in parallel collide in, so there
// the file is a name of its own in the test's temporary folder.
class ScratchFile {
public:
    ScratchFile() {
#if defined(_WIN32)
        static std::atomic<unsigned> counter{0};
        mPath = ::testing::TempDir() + "lumenfold-scratch-" +
                std::to_string(std::random_device{}()) + "-" + std::to_string(++counter);
        mFile = std::fopen(mPath.c_str(), "w+b");
#else
        mFile = std::tmpfile();
#endif
    }
    ~ScratchFile() {
        if (mFile != nullptr) {
            std::fclose(mFile);
        }
        if (!mPath.empty()) {
            std::remove(mPath.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    std::FILE* get() const {
        return mFile;
    }

private:
    std::string mPath;
    std::FILE* mFile = nullptr;
};

}  // namespace LumenfoldTest
