/*
 * Keeps the process's words in one global: setup_arguments() fills it, and param_str() reads it,
 * finding argc 0 and no entries before that call.
 */
#include "runtime/arguments.h"

#include "platform/os_process.h"

namespace linkharvest {

Arguments arguments;

void setup_arguments(int argc, char** argv) {
  arguments.argv = os_argument_words(argc, argv);
  arguments.argc = static_cast<std::int32_t>(arguments.argv.size());
}

ShortString param_str(std::int32_t index) {
  if (index < 0 || index >= arguments.argc) return ShortString();
  return from_c_string(arguments.argv[static_cast<std::size_t>(index)].c_str());
}

}  // namespace linkharvest
