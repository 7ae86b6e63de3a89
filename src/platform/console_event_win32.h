// The Windows program's handler of console events (Ctrl+C, Ctrl+Break, the console window
// closed, logoff, shutdown), set while the output is open. A Windows-only header: the POSIX
// build ends a run by a signal instead.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace linkharvest {

// Drops the new output, whichever thread is writing it: the new file is removed once the
// process ends, and a later os_close() of it fails rather than put it in place; an output
// already in place stays. Returns FALSE, so that the system's own handler ends the process as
// interrupted (STATUS_CONTROL_C_EXIT).
BOOL WINAPI on_console_event(DWORD event);

}  // namespace linkharvest
