// linkharvest [MASK]: writes the link targets of the pages in the current directory to
// "vystup.txt". linkharvest --help and linkharvest --version print the usage text and the version.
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

// The conventions of the Windows console: "/?" asks for help, options may start with "/" as well
// as "-", and printed lines end in CR LF.
#ifdef _WIN32
constexpr bool kWindowsConsole = true;
#else
constexpr bool kWindowsConsole = false;
#endif

// Writes the line and its line end in one write, so that the messages of runs that share one log
// never break each other's lines; a line too long for that (no name is) takes two. Allocates
// nothing, so that a run out of memory can still say so, and keeps its buffer off the stack, so
// that a run under a low stack limit can too. Messages are made on one thread at a time (the
// run's writer, then main()), so one buffer serves them all.
void report(std::string_view line) {
  static char whole[4096];
  if (line.size() < sizeof whole) {
    std::memcpy(whole, line.data(), line.size());
    whole[line.size()] = '\n';
    linkharvest::os_write_stderr(std::string_view(whole, line.size() + 1));
    return;
  }
  linkharvest::os_write_stderr(line);
  linkharvest::os_write_stderr("\n");
}

// Prints `text` on standard output in the console's line ends. A text that cannot be written in
// full is a failure, except when its reader has gone: whoever asked for it stopped reading, as
// `linkharvest --version | head -0` does, and that ends the program quietly and successfully.
int print(const std::string& text) {
  using namespace linkharvest;
  const int error = os_write_stdout(console_text(text, kWindowsConsole));
  if (error == 0 || os_reader_has_gone(error)) return kExitSuccess;
  report("linkharvest: cannot write standard output: " + os_error_text(error));
  return kExitFailure;
}

// Memory refused at start-up, before the run has touched any file, ends the process at once with
// the one message, without throwing: the runtime may have no memory to throw with either (it takes
// its reserve for that at start, which a low `ulimit -d` refuses). Installed as the new-handler
// until the run starts, which meets a refusal of its own.
[[noreturn]] void out_of_memory_at_start_up() {
  linkharvest::report_no_memory(report);
  linkharvest::os_exit(linkharvest::kExitFailure);
}

// The pages read at once: one for each processor this process may run on. The page loop holds
// them to what the free descriptors allow.
int page_readers() {
  return linkharvest::os_processor_count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linkharvest;
  int status;
  std::set_new_handler(out_of_memory_at_start_up);
  try {
    setup_arguments(argc, argv);
    const ShortString argument1 = param_str(1);
    switch (classify_first_argument(argument1.view(), kWindowsConsole)) {
      case Request::kHelp:
        os_exit(print(help_text(kWindowsConsole)));
      case Request::kVersion:
        os_exit(print(version_text()));
      case Request::kHarvest:
        break;
    }
    bool empty_output = false;
    const int readers = page_readers();
    std::set_new_handler(nullptr);
    status = run(argument1, report, readers, &empty_output);
    // Known only once the run is over: a mask that looks like an option and that no value held
    // was most likely meant as an option. The note changes neither the output nor the status.
    if (empty_output && looks_like_an_option(argument1.view(), kWindowsConsole)) {
      try {
        report(unmatched_option_note(argument1.view()));
      } catch (const std::bad_alloc&) {
        // Without memory for it the note is left out: the run itself is complete.
      }
    }
  } catch (const std::bad_alloc&) {
    // The argument list or the texts could not be had: no file has been touched.
    report_no_memory(report);
    status = kExitFailure;
  }
  os_exit(status);
}
