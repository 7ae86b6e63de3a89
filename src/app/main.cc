// linkharvest [MASK]: writes the link targets of the pages in the current directory to
// "vystup.txt". linkharvest --help and linkharvest --version print the usage text and the version.
#include <string>
#include <string_view>

#include "app/options.h"
#include "harvest/driver.h"
#include "harvest/exit_status.h"
#include "platform/os_file.h"
#include "platform/os_process.h"
#include "runtime/arguments.h"

namespace {

// "/?" asks for help in the Windows console convention only.
#ifdef _WIN32
constexpr bool kSlashQuestionIsHelp = true;
#else
constexpr bool kSlashQuestionIsHelp = false;
#endif

// Allocates nothing, so that a run out of memory can still say so.
void report(std::string_view line) {
  linkharvest::os_write_stderr(line);
  linkharvest::os_write_stderr("\n");
}

// Prints `text` on standard output; a text that cannot be written in full is a failure.
int print(const std::string& text) {
  using namespace linkharvest;
  const int error = os_write_stdout(text);
  if (error == 0) return kExitSuccess;
  report("linkharvest: cannot write standard output: " + os_error_text(error));
  return kExitFailure;
}

// The pages read at once: one for each processor this process may run on. The page loop holds
// them to what the free descriptors allow.
int page_readers() {
  return linkharvest::os_processor_count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linkharvest;
  setup_arguments(argc, argv);
  const ShortString argument1 = param_str(1);
  switch (classify_first_argument(argument1.view(), kSlashQuestionIsHelp)) {
    case Request::kHelp:
      os_exit(print(help_text(kSlashQuestionIsHelp)));
    case Request::kVersion:
      os_exit(print(version_text()));
    case Request::kHarvest:
      break;
  }
  os_exit(run(argument1, report, page_readers()));
}
