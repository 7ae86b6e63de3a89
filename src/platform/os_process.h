// The platform's process services: the argument words, standard output and error, and the end of
// the process.
// One implementation per platform (os_process_posix.cc, os_process_win32.cc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace linkharvest {

// The argument list of this process: entry 0 the program's file, then the arguments, each exactly
// its bytes. `argc` and `argv` are main()'s, for platforms that deliver the words already split.
std::vector<std::string> os_argument_words(int argc, char** argv);

// Writes all of `text` to standard output, continuing after short writes. Returns 0, or the
// system's error code (as os_error_text() names it) for the write that failed.
int os_write_stdout(std::string_view text);

// Whether `error`, from os_write_stdout(), says that the reader of standard output has gone: a
// pipe closed at its reading end, as `linkharvest --help | head -1` leaves it.
bool os_reader_has_gone(int error);

// Writes `text` to standard error; a failure there has nowhere to be told and is ignored.
void os_write_stderr(std::string_view text);

// The number of processors this process may run on (at least 1).
int os_processor_count();

// Ends the process with `status`.
[[noreturn]] void os_exit(int status);

}  // namespace linkharvest
