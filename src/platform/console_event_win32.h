// What a console event (Ctrl+C, Ctrl+Break, the console window closed, logoff, shutdown) does to
// the output of the Windows program. A Windows-only header: the POSIX build ends a run by a
// signal instead.
#pragma once

namespace linkharvest {

// Drops the new output, whichever thread is writing it: the new file is removed once the
// process ends, and a later os_install() of it fails rather than put it in place; an output
// already in place stays. The handler that the output's open sets calls it for every event and
// then ends the process as interrupted (STATUS_CONTROL_C_EXIT).
void drop_output_on_console_event();

}  // namespace linkharvest
