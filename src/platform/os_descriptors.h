// How many more files this process may open: the count that sets how many pages a run may hold
// open at once. One implementation per platform (os_descriptors_posix.cc,
// os_descriptors_win32.cc).
#pragma once

namespace linkharvest {

// The files this process could open now beside those it holds, counted up to `most` (the answer
// is at most `most`, and `most` where the system sets no limit that low): on POSIX the free
// descriptor numbers below RLIMIT_NOFILE, those inherited from the parent counted as held. Opens
// nothing that stays open. Call it while no other thread opens or closes files.
int os_free_descriptors(int most);

// The descriptors that opening one page (os_open_input) holds at once at its peak, on the way of
// opening pages that this run uses (chosen when the output is opened, so asked after that); once
// open, a page holds one.
int os_descriptors_per_open();

// Whether an open failed with `reason` for want of a free descriptor, of the process's or of the
// system's (on POSIX EMFILE and ENFILE): a refusal that depends on what else is open, so that
// the same open may succeed once other files are closed.
bool os_out_of_descriptors(int reason);

}  // namespace linkharvest
