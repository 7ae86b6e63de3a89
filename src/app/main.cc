// linkharvest [MASK]: writes the link targets of the pages in the current directory to
// "vystup.txt". linkharvest --help and linkharvest --version print the usage text and the version.
#include <algorithm>
#include <cstring>
#include <new>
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

// Writes the line and its line end in one write, so that the messages of runs that share one log
// never break each other's lines; a line too long for that (no name is) takes two. Allocates
// nothing, so that a run out of memory can still say so.
void report(std::string_view line) {
  char whole[4096];
  if (line.size() < sizeof whole) {
    std::memcpy(whole, line.data(), line.size());
    whole[line.size()] = '\n';
    linkharvest::os_write_stderr(std::string_view(whole, line.size() + 1));
    return;
  }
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

// The pages read at once: one for each processor this process may run on, as far as the open
// files allowed leave room beside the standard ones, the output, the listing and files the
// process was handed, for which kFilesKeptFree are set aside. A tight limit gives one reader.
int page_readers() {
  using namespace linkharvest;
  constexpr long kFilesKeptFree = 16;
  const long room = os_open_file_limit() - kFilesKeptFree;
  return static_cast<int>(std::clamp<long>(room, 1, os_processor_count()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linkharvest;
  int status;
  try {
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
    status = run(argument1, report, page_readers());
  } catch (const std::bad_alloc&) {
    // The argument list or the texts could not be had: no file has been touched.
    report_no_memory(report);
    status = kExitFailure;
  }
  os_exit(status);
}
