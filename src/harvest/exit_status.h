// The exit statuses of the program, all in one place.
#pragma once

namespace linkharvest {

// Every page was read to its end and all of the output was written.
constexpr int kExitSuccess = 0;
// The output could not be created, locked or written in full, or a page could not be opened or
// read to its end, or the directory could not be listed.
constexpr int kExitFailure = 1;

}  // namespace linkharvest
