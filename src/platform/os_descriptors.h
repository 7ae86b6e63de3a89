// How many more files this process may open: the count that sets how many pages a run may hold
// open at once. One implementation per platform (os_descriptors_posix.cc,
// os_descriptors_win32.cc).
#pragma once

#include <cstdint>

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
// system's (on POSIX EMFILE and ENFILE), or because the calling thread cannot open the file where
// the process's own table could (kErrorNotHere): a refusal that depends on what else is open or
// on the thread, so that the same open may succeed on the thread that writes the output once
// other files are closed.
bool os_out_of_descriptors(int reason);

// Gives the calling thread, before it opens anything, a descriptor table of its own, so that its
// opens and closes do not queue at the lock of the one table that every other thread shares. The
// new table holds standard input, output and error and nothing else of the process's: not the
// output, not the locks the run holds. Only where the thread can then open every page as the
// process's table would (on Linux through /proc/thread-self, with room below RLIMIT_NOFILE);
// false, changing nothing, where it cannot or the system refuses, and on Windows, whose handles
// are the process's. A thread keeps its table until it ends.
bool os_own_descriptor_table();

// Whether the workers of a run will have descriptor tables of their own when they ask
// (os_own_descriptor_table()), as far as can be told before: asked after the output is opened. A
// worker may still be refused one.
bool os_tables_of_their_own();

// Closes what the platform holds open in the calling thread's own table (on Linux its
// /proc/thread-self/fd): a worker's last step, so that nothing of the run stays open once every
// worker has left its loop. Nothing where the thread has no table of its own.
void os_drop_thread_files();

}  // namespace linkharvest
