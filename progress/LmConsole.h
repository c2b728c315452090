// What the project's programs (the sample host, lumenfold-store) need of
// their console and process, in one place: POSIX, or the Windows forms.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Vantrel::Lumenfold::Progress {

// Whether standard error is a terminal (isatty, _isatty).
bool standardErrorIsTerminal();

// Prepares the process: a write to a closed pipe fails with EPIPE rather than
// ending the process (SIGPIPE ignored); on Windows the standard streams are
// made binary, so that bytes read and written are those of the files, as on
// Linux, with no CR LF translation.
void prepareStandardStreams();

// The program's arguments as UTF-8: argv itself on POSIX; on Windows from the
// wide-character command line, as argv there is in the ANSI code page, which
// cannot hold every file name. Throws std::bad_alloc.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// utf8Arguments in the form getopt reads: count() pointers to the texts,
// then a null pointer, all owned here and valid while this object lives.
// Throws std::bad_alloc.
class Utf8Arguments {
public:
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int count() const { return static_cast<int>(mTexts.size()); }
    char** pointers() { return mPointers.data(); }

private:
    std::vector<std::string> mTexts;
    std::vector<char*> mPointers;
};

// Writes size bytes of data to the descriptor fd, retrying after an
// interruption; answers how many reached it, all of them unless a write
// failed (error then holds its errno, else 0).
std::size_t writeAll(int fd, const char* data, std::size_t size, int& error);

}  // namespace Vantrel::Lumenfold::Progress
