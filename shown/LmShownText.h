// Text shown in the messages and reports of the project's programs (the
// sample host, lumenfold-store), made harmless for the terminal that shows
// them: no file name, argument or input can move the cursor, set a window
// title or start a line of output of its own. One escaping for every program.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace Vantrel::Lumenfold::ShownText {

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

// Writes utf8 to out escaped as shownMessage does, without allocating (for
// the paths that report running out of memory). Answers false when the
// stream reported a failed write.
bool writeShownMessage(std::FILE* out, std::string_view utf8) noexcept;

}  // namespace Vantrel::Lumenfold::ShownText
