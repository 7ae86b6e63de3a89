// The two requests that a first argument can make besides a mask: the usage text and the version.
#pragma once

#include <string>
#include <string_view>

namespace linkharvest {

enum class Request {
  kHarvest,  // the first argument, if any, is the mask
  kHelp,     // print the usage text and stop
  kVersion,  // print the version and stop
};

// What the first argument asks for. Only the whole words "--help" and "--version", byte for byte,
// are requests, and "/?" for help when `slash_question_is_help` (the Windows console convention);
// every other word, an empty one and one that starts with a dash included, is a mask.
Request classify_first_argument(std::string_view word, bool slash_question_is_help);

// The usage text, lines ending in "\n"; it names "/?" when `slash_question_is_help`.
std::string help_text(bool slash_question_is_help);

// "linkharvest X.Y.Z\n", the version the build was configured with.
std::string version_text();

// `text` with every "\n" written as "\r\n" when `crlf` (the line end of Windows programs), and as
// it stands otherwise.
std::string console_text(std::string_view text, bool crlf);

// Whether a first argument that was taken as a mask looks like a mistyped option: it starts with
// "-", or with "/" when `slash_options` (the Windows console convention, as in /h).
bool looks_like_an_option(std::string_view word, bool slash_options);

// The note for a mask that looks like an option and that no value held, one line without its line
// end: "linkharvest: no link holds the mask '-h'; a first argument is a mask (linkharvest
// --help)", the word quoted as names are in messages.
std::string unmatched_option_note(std::string_view word);

}  // namespace linkharvest
