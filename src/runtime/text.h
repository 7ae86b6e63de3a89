// Buffered text files over OS files, with one sticky I/O status per thread.
//
// No operation reports a failure by itself. A failing operation sets `inoutres` (and records the
// system's reason in the file's `os_error`); while `inoutres` is non-zero every operation except
// assign() and read_end() does nothing: eof() answers true, read_char() yields 0x00 and close()
// leaves the file open. Only take_inoutres() clears the status.
//
// An output file that failed to write stays failed: nothing more is stored or written to it, and
// its close drops it (os_discard) instead of putting it in place.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/short_string.h"
#include "platform/os_file.h"

namespace linkharvest {

enum class FileState : std::uint8_t { kClosed, kInput, kOutput };

// The line end that assign() gives a file.
enum class TextLineBreakStyle : std::int32_t { kLf = 0, kCrLf = 1, kCr = 2 };

// The settings of a file, one value that its caller hands to assign(); there are no process-wide
// ones. A run gives its output and its pages each their own.
struct TextSettings {
  std::uint8_t file_mode = 2;  // the sharing of the file's open: 0 shares reading, 2 shares nothing
  bool ctrl_z_marks_eof = true;  // a 0x1A byte ends the file's input
  TextLineBreakStyle default_text_line_break_style = TextLineBreakStyle::kCrLf;  // its line end
};

// The share mode that `file_mode` gives an open: 0 shares reading, any other value nothing.
constexpr std::uint32_t share_mode_of(std::uint8_t file_mode) {
  return file_mode == 0 ? kShareRead : kShareNone;
}

// The byte that ends text input while ctrl_z_marks_eof holds: the end-of-file mark of old text
// files.
constexpr char kCtrlZ = 0x1A;

// Cuts `bytes` before its first 0x1A when `ctrl_z_marks_eof` holds, as text input ends there;
// true when it held one. The one rule for reading a file in blocks, whoever reads it.
bool cut_at_ctrl_z(bool ctrl_z_marks_eof, std::string_view* bytes);

// The buffer size assign() sets unless told otherwise, and the room inside each variable. A
// variable is therefore large: give it static or heap storage, not a small stack.
constexpr int kTextBufferSize = 256;
constexpr int kTextBufferCapacity = 128 * 1024;

// Statuses the layer sets itself; a failed open or read leaves the system's error code instead.
constexpr std::uint16_t kWriteFailed = 101;       // a write-out could not write all its bytes
constexpr std::uint16_t kFileNotOpen = 103;       // closing a file that is not open
constexpr std::uint16_t kNotOpenForInput = 104;   // reading a file that is not open for input
constexpr std::uint16_t kNotOpenForOutput = 105;  // writing a file that is not open for output

// A text file variable. Plain data: clearing it forgets an OS handle without closing it.
struct Text {
  OsHandle handle;                        // the OS file, kUnusedHandle while none is attached
  FileState state;                        // closed, open for input or open for output
  int buf_size;                           // bytes moved per refill or write-out
  int buf_pos;                            // input: next unread byte; output: bytes waiting
  int buf_end;                            // input: valid bytes in the buffer; output: 0
  int os_error;                           // the system's reason for this file's first failure, or 0
  std::uint64_t stored;                   // output: the bytes the buffer took since assign()
  char name[ShortString::kCapacity + 1];  // the file name, zero-terminated
  ShortString line_end;                   // the bytes that end a line
  TextSettings settings;                  // as assign() was given them
  char buffer[kTextBufferCapacity];       // the data on its way to or from the OS
};

// The pending I/O status of this thread: 0 when no failure is pending. Global as the layer's
// contract: every operation of a thread reports through it, none by itself.
extern thread_local std::uint16_t inoutres;

// Clears every field, then binds `t` to `name` with `settings`; the file is closed. Its line end
// is the one default_text_line_break_style names. `buffer_size` (1 up to kTextBufferCapacity) is
// the block size of its refills and write-outs. The buffer's bytes are left as they are: none of
// them means anything until a refill or a store puts it there.
void assign(Text& t, const ShortString& name, const TextSettings& settings = TextSettings{},
            int buffer_size = kTextBufferSize);
// Opens the named file for reading: an existing regular file, shared as its file_mode says.
void reset(Text& t);
// Opens the named file for writing, shared as its file_mode says: a new file that close() puts in
// place of the name (on Windows: the file created, or emptied once it is held).
void rewrite(Text& t);

// True at the end of the input, at a 0x1A byte while the file's ctrl_z_marks_eof holds (the byte
// is not consumed), and at once while the status is set.
bool eof(Text& t);
// The next byte of the input; 0x00 while the status is set, 0x1A when nothing is left.
char read_char(Text& t);
// Ends a read of one character: nothing to do for a file open for input.
void read_end(Text& t);
// Reads a run of bytes at once: the bytes that read_char() would deliver while eof() answers false,
// as far as the buffer holds them. Refills as eof() does when the buffer is used up, then hands out
// and consumes the buffered bytes up to the first 0x1A (while its ctrl_z_marks_eof holds; the 0x1A
// stays unread) or the buffer's end. Empty exactly when eof() would answer true, so it sets the
// same statuses. The bytes stay valid until the next operation on `t`.
std::string_view read_block(Text& t);

// Stores the bytes of `s`, after as many spaces as `width` exceeds its length.
void write_short_str(int width, Text& t, const ShortString& s);
// Stores `bytes` as write_short_str() at width 0 stores a string of them, of any length.
void write_bytes(Text& t, std::string_view bytes);
// Stores the file's line end.
void write_line_end(Text& t);
// Stores `bytes` and then the file's line end, as write_bytes() and then write_line_end() do; a
// line that fits the buffer's room takes one check of it and one store.
void write_bytes_line(Text& t, std::string_view bytes);
// Hands the buffered bytes to the OS.
void flush(Text& t);
// Writes out an output file's buffer, closes the OS file and marks `t` closed. An output file
// that has failed, or fails to write out, is dropped (os_discard); otherwise its close puts it in
// place (os_install), and a failure to do so is recorded as a write failure.
void close(Text& t);
// Closes the output file `t` without putting what was written in place: the name keeps its
// previous file, or stays absent (on a platform that writes the output in place, it is just
// closed). Whatever the status; nothing is recorded.
void discard(Text& t);

// Returns the pending status and clears it.
std::uint16_t take_inoutres();

}  // namespace linkharvest
