// Input text shown in the sample host's messages, made harmless for the
// terminal that shows them: no input can move the cursor, set a window title
// or start a line of output of its own.
#pragma once

#include <string>
#include <string_view>

namespace Vantrel::Lumenfold::SampleHost {

// Appends text (one character per wchar_t) as UTF-8, with '"' and '\\'
// written as \" and \\, and the C0 controls, DEL, the C1 controls, U+2028,
// U+2029, lone surrogates and values above U+10FFFF written as \uXXXX (the
// last as \ufffd). Throws std::bad_alloc only.
void appendShownText(const std::wstring& text, std::string& out);

// The text in double quotes, escaped as appendShownText does.
std::string quotedText(const std::wstring& text);

// A whole message line, UTF-8, made safe to print: the same characters as
// appendShownText escapes (but not '"' or '\\', which a quoted text has
// already escaped) written as \uXXXX, and every byte that is not part of
// valid UTF-8 as \xHH. Throws std::bad_alloc only.
std::string shownMessage(std::string_view utf8);

}  // namespace Vantrel::Lumenfold::SampleHost
