// The sample host's recording of one input line: parse it, build its event,
// submit the event to the library, and tell a line the library refused from a
// failure that must stop the run.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "JsonLine.h"

namespace Vantrel::Lumenfold::SampleHost {

// How the host treats an exception raised while a line is recorded.
enum class FailureKind {
    // The library refused the event's content (a property tree error: the
    // echo's "cannot be represented in JSON format", a key path it refuses,
    // a value it cannot convert): that line is rejected, the run goes on.
    Content,
    // Memory ran out (std::bad_alloc, or the echo stream's json_parser_error
    // "write error", which is how the stream reports it): the run stops.
    OutOfMemory,
    // Anything else (a file that cannot be written, the clock): the run stops.
    Other
};

FailureKind classifyFailure(const std::exception& failure) noexcept;

// The message of a library exception, without the file prefix a JSON parser
// error carries. Input text in it is not escaped yet (see shownMessage).
std::string failureMessage(const std::exception& failure);

// What became of one line.
struct LineOutcome {
    enum class Kind { Recorded, Blank, Rejected };

    Kind kind = Kind::Blank;
    std::size_t column = 0;  // Rejected by the parser: the byte (from 1) it stopped at; else 0
    std::string message;     // Rejected: why, input text escaped as quotedText does
};

// Records lines through LmAnalyticsLog, which must be initialised. A line of
// blanks (spaces and tabs) is skipped. A line holding the six text fields of
// an action becomes an action (addAction); a line with one key containing
// "unencrypted" becomes a key-value event (addUnencryptedAction). A line with
// more than one such key is rejected: the library anonymises only the first,
// and the others would be recorded in clear.
//
// Ownership: the recorder owns each event until the library takes it. A
// key-value event the library leaves with the caller (when
// addUnencryptedAction throws before it submits the event) is deleted here.
//
// Failure: an exception of FailureKind::Content ends in a Rejected outcome
// with the library's message; every other exception propagates, after the
// event is deleted or handed over. A line either reached the library whole or
// not at all.
//
// Thread safety: one thread at a time, like the library.
class LineRecorder {
public:
    LineOutcome record(std::string_view line);

private:
    std::vector<JsonMember> mMembers;  // kept between lines for its capacity
};

}  // namespace Vantrel::Lumenfold::SampleHost
