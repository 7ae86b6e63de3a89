/*
 * Cuts raw command lines into words and holds the process-wide argument list, which
 * setup_arguments() must fill before param_str() can return anything but empty strings.
 */
#include "extraction/arguments.h"

#include "extraction/os_process.h"

namespace linkharvest {

Arguments arguments;

namespace {

bool is_blank(unsigned char c) {
  return c >= 0x01 && c <= 0x20;
}

}  // namespace

std::vector<std::string> split_command_line(const char* cmd_line) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const unsigned char*>(cmd_line);
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') return words;
    std::string word;
    bool quoted = false;
    while (*p != '\0' && (quoted || !is_blank(*p))) {
      if (*p == '"') {
        // Reading p[1] stays within the line, as *p is not the NUL. A lone "" still yields a word,
        // an empty one.
        if (p[1] == '"') {
          p += 2;  // a doubled quote adds nothing and keeps the quote state
          continue;
        }
        quoted = !quoted;
      } else {
        word.push_back(static_cast<char>(*p));
      }
      ++p;
    }
    words.push_back(std::move(word));
  }
}

void setup_arguments(int argc, char** argv) {
  arguments.argv = os_argument_words(argc, argv);
  // Taken from the list itself, since param_str() relies on argc as the bound for indexing argv.
  arguments.argc = static_cast<std::int32_t>(arguments.argv.size());
}

ShortString param_str(std::int32_t index) {
  if (index < 0 || index >= arguments.argc) return ShortString();
  return from_c_string(arguments.argv[static_cast<std::size_t>(index)].c_str());
}

}  // namespace linkharvest
