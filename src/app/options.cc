/*
 * Sorts the first argument into a request and builds the texts the program prints. The functions
 * keep no state and do not look up the platform: the caller passes the console convention in as a
 * flag. Usage and version texts are built with plain "\n" and go through console_text just before
 * they are written. The option check and its note serve after a run, once it is known that no
 * value was written.
 */
#include "app/options.h"

#include "base/quote_name.h"

namespace linkharvest {

Request classify_first_argument(std::string_view word, bool slash_question_is_help) {
  if (word == "--help") return Request::kHelp;
  if (word == "--version") return Request::kVersion;
  if (slash_question_is_help && word == "/?") return Request::kHelp;
  return Request::kHarvest;
}

std::string help_text(bool slash_question_is_help) {
  std::string text =
      "Usage: linkharvest [MASK]\n"
      "       linkharvest --help | --version";
  // The usage line is still open here, so that this alternative can join it; the literal after it
  // begins with the "\n" that ends the line.
  if (slash_question_is_help) text += " | /?";
  text +=
      "\n"
      "\n"
      "Reads every entry of the current directory whose name matches *.htm* and\n"
      "writes the value of each HREF=\"...\" found inside a tag, the marker in any\n"
      "letter case, to vystup.txt: one value per line, ending in CR LF, byte for\n"
      "byte as it stands in the page.\n"
      "\n"
      "MASK       write only the values that contain MASK, a substring and not a\n"
      "           pattern (*.css selects nothing), ASCII letters compared regardless\n"
      "           of case; without MASK, or with an empty one, the mask is \".\" and\n"
      "           only values with a full stop are written\n"
      "--help     print this text and exit\n"
      "--version  print the version and exit\n";
  if (slash_question_is_help) text += "/?         the same as --help\n";
  text +=
      "\n"
      "Every other first argument, -h too, is a MASK and writes vystup.txt.\n"
      "As the mask ignores letter case, linkharvest --HELP harvests with --help.\n";
  // Both variants end in a space because the next literal continues the same sentence.
  text += slash_question_is_help ? "A MASK that starts with - or / " : "A MASK that starts with - ";
  text +=
      "and that no value holds gets a note\n"
      "on standard error saying so; the exit status stays as it is.\n"
      "\n"
      "Exit status: 0 when every page was read to its end and all of vystup.txt\n"
      "was written; 1 when vystup.txt could not be created, locked or written in\n"
      "full, a page could not be opened or read to its end, or the directory\n"
      "could not be listed.\n";
  return text;
}

std::string version_text() {
  // The version is the build's project version, handed in by the build system.
  return std::string("linkharvest ") + LINKHARVEST_VERSION + "\n";
}

std::string console_text(std::string_view text, bool crlf) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The byte before is not looked at: "a\n" becomes "a\r\n", but "a\r\n" would become "a\r\r\n",
    // so a text may be converted only once.
    if (crlf && c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool looks_like_an_option(std::string_view word, bool slash_options) {
  // front() is undefined on an empty view, so this test must come first.
  if (word.empty()) return false;
  return word.front() == '-' || (slash_options && word.front() == '/');
}

std::string unmatched_option_note(std::string_view word) {
  return "linkharvest: no link holds the mask " + quote_name(word) +
         "; a first argument is a mask (linkharvest --help)";
}

}  // namespace linkharvest
