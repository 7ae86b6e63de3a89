// linkharvest [MASK]: writes the link targets of the pages in the current directory to
// "vystup.txt".
#include <string>

#include "extraction/arguments.h"
#include "extraction/driver.h"
#include "extraction/os_process.h"

int main(int argc, char** argv) {
  using namespace linkharvest;
  setup_arguments(argc, argv);
  const int status = run(
      param_str(1),
      [](std::string_view line) {
        std::string text(line);
        text += '\n';
        os_write_stderr(text);
      },
      os_processor_count());
  os_exit(status);
}
