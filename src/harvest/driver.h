// The run: takes the mask, creates "vystup.txt" in the current directory, and writes to it, one
// line each, the accepted link values of every page whose name matches "*.htm*", page by page in
// the order of the directory search.
#pragma once

#include <functional>
#include <string_view>

#include "base/short_string.h"

namespace linkharvest {

// The output file and the pattern that names the pages.
inline constexpr char kOutputName[] = "vystup.txt";
inline constexpr char kPagePattern[] = "*.htm*";

// Receives each failure message, one whole line without its line end.
using Report = std::function<void(std::string_view)>;

// Runs one harvest with `argument1` as the mask (upper-cased; "." when empty). Each failure is
// reported and the run goes on with the next page, except that the first failure to create or
// write the output ends it at once. Returns the exit status.
//
// With `threads` above 1 the pages are read and scanned on that many threads while this thread
// writes the output; the output, the messages and their order, and the exit status are those of a
// run on one thread. With 1 the run is one plain loop on this thread.
//
// When `empty_output` is given, it is set to whether the run put in place an output without any
// value: no value of the pages it read held the mask. False when it put no output in place (the
// output could not be created or written, the folder could not be listed, memory ran out).
int run(const ShortString& argument1, const Report& report, int threads = 1,
        bool* empty_output = nullptr);

// Reports that the run cannot have the memory it needs, without taking any memory to say so.
void report_no_memory(const Report& report);

}  // namespace linkharvest
