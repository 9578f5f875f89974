// What the project's tools write: text that came from outside (a server's answer, a feed,
// a file, a URL) never reaches a terminal with a control byte or invalid UTF-8 in it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace bootstrap {

// `text` unchanged when it holds no control byte and no invalid UTF-8 (the library's
// messages show outside text escaped already, and a second pass would only double their
// backslashes); otherwise printable(text), every such byte as \xHH. The C1 controls
// (U+0080 to U+009F) count as control bytes here too.
[[nodiscard]] std::string shown(std::string_view text);

// A line of JSON made by jsonString, with DEL and the C1 controls, which JSON lets stand
// raw, as \u007f and \u0080 to \u009f: the
// line keeps its meaning for a script and holds nothing a terminal acts on.
[[nodiscard]] std::string shownJson(std::string_view line);

// Writes shown(text) and a line break to `stream`.
void printShownLine(std::FILE* stream, std::string_view text);

// The exit status of a tool that ends with `status`: `failedStatus` instead when what it
// printed on standard output did not all get there (a full disk, a failing device), said
// on standard error as "PROGRAM: write standard output: REASON", so that a script never
// takes a lost answer for one given.
[[nodiscard]] int statusAfterOutput(std::string_view program, int status, int failedStatus);

}  // namespace bootstrap
