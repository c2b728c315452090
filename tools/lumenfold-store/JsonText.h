// JSON strings of the tool's own texts (paths, messages), which are bytes
// that are usually, but not always, UTF-8.
#pragma once

#include <string>

namespace Vantrel::Lumenfold::StoreTool {

// Appends bytes as a quoted JSON string, escaped as the JSON Lines form
// escapes texts; a byte that does not begin a valid UTF-8 sequence is
// written as U+FFFD, so the result is always valid JSON. Throws
// std::bad_alloc only.
void appendJsonString(const std::string& bytes, std::string& out);

}  // namespace Vantrel::Lumenfold::StoreTool
