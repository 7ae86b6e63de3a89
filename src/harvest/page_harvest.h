// One page of a run: opened, read a block at a time, each block fed to the block scanner, closed
// whatever happened in it. A page ends at its end (its size when it was opened), at its first 0x1A
// byte (while its settings say so), or at a failed read.
//
// The text layer's input (reset, eof, read_char) is the reference of this reader: on the same page
// and the same failures both give the same bytes and the same reason, a page that has not grown
// since its open being read to the same end (page_reader_test.cc checks it). The run reads pages
// here, in blocks of up to kReadBlock bytes and in pieces at an offset, which a text file's buffer
// does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/short_string.h"
#include "platform/os_file.h"
#include "runtime/search.h"
#include "runtime/text.h"
#include "scan/block_scanner.h"

namespace linkharvest {

// The block size of output write-outs.
constexpr int kRunBlockSize = kTextBufferCapacity;
// The most bytes one read of a page asks for: a page that fits is read in one call.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
// The bytes before a piece of a page that are read to settle the scanner's state at its start.
constexpr std::size_t kLookBack = 4096;
// The room a page reader needs: a block and the bytes before it.
constexpr std::size_t kReadBufferSize = kLookBack + kReadBlock;

// How a page ended.
enum class PageEnd : std::uint8_t {
  kRead,      // read to its end (or to the point where the output's failure stopped it)
  kNotAPage,  // a directory, FIFO, socket or device named like a page: no failure
  kNoOpen,    // it could not be opened
  kNoRead,    // reading it failed
};

struct PageResult {
  PageEnd end;
  int reason;  // the platform's reason for kNoOpen and kNoRead (kErrorNotAFile for kNotAPage), 0
               // for kRead
};

// An open page.
struct OpenPage {
  OsHandle handle = kUnusedHandle;
  std::uint64_t size = 0;  // its size at the open; 0: not known, so it is read until a read gives 0
  bool ctrl_z_marks_eof = true;  // a 0x1A byte ends it (cut_at_ctrl_z), as its settings said
};

// Opens the page `name` for reading with `settings`, as the text layer opens a file: shared as
// their file_mode says (0: with readers), ending at a 0x1A while their ctrl_z_marks_eof holds.
// `whole_name` is the name the listing gave, when it is longer than `name` holds
// (SearchRec::whole_name); the page is opened by it. Returns kRead with *page open, or how the
// open failed.
PageResult open_page(const ShortString& name, const char* whole_name, const TextSettings& settings,
                     OpenPage* page);
// Closes the page. Nothing of a page is lost when its close fails, so that is no failure.
void close_page(OpenPage* page);

// Whether the search's current entry is a directory, which is never a page: it need not be opened
// to be passed over.
inline bool is_directory(const SearchRec& hledat) {
  return (static_cast<std::uint32_t>(hledat.attr) & kAttrDirectory) != 0;
}

// Where the values of a page read by the thread that writes the output go: straight into the
// output file, each followed by its line end. It stops the page's reader once a write failed.
class DirectOut final : public LinkSink {
 public:
  explicit DirectOut(Text& vystup) : vystup_(vystup) {}
  void take(std::string_view value) override { write_bytes_line(vystup_, value); }
  bool stopped() const override { return vystup_.os_error != 0; }

 private:
  Text& vystup_;  // the output file
};

// Reads the open page from its start to its end into `buffer` (kReadBufferSize bytes), a block at a
// time, and hands each block's bytes to take(). Asks stopped() before each read: once it answers
// true the page ends there. A page of a known size is read no further than that size, so a page
// that fits takes one call.
//
// Each call asks for the bytes from where the last one ended up to the end of the kReadBlock block
// they lie in, so that after a short read the next call still ends at the block's end. The pieces
// of a page read in pieces end there too (kPieceSize is kReadBlock), so whoever reads a page asks
// for the same ranges at the same offsets, and a file system that fails a read by the bytes it
// asks for fails the same call, with the same bytes read before it.
//
// Each read is read(page.handle, to, n, &reason), called as os_read() is.
template <typename Stopped, typename Take, typename Read>
PageResult read_page_bytes(const OpenPage& page, char* buffer, Stopped stopped, Take take,
                           Read read) {
  std::uint64_t at = 0;  // the bytes read so far
  for (;;) {
    if (stopped()) break;
    std::uint64_t want = kReadBlock - at % kReadBlock;
    if (page.size != 0) want = std::min(want, page.size - at);
    if (want == 0) break;
    int reason = 0;
    const std::ptrdiff_t got = read(page.handle, buffer, static_cast<std::size_t>(want), &reason);
    if (got < 0) return {PageEnd::kNoRead, reason};
    if (got == 0) break;
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    const bool ended = cut_at_ctrl_z(page.ctrl_z_marks_eof, &bytes);
    take(bytes);
    if (ended) break;
    at += static_cast<std::uint64_t>(got);
  }
  return {PageEnd::kRead, 0};
}

template <typename Stopped, typename Take>
PageResult read_page_bytes(const OpenPage& page, char* buffer, Stopped stopped, Take take) {
  return read_page_bytes(page, buffer, stopped, take, os_read);
}

// Reads the open page as read_page_bytes() does and hands its values to `out`, the one place where
// a page's values are scanned whoever reads it (a piece of a split page is scanned the same way,
// from the state before it). Once out.stopped() answers true (the output failed, the run stops)
// the page ends there. Each read is read(), called as os_read() is.
template <typename Read>
PageResult read_page(const OpenPage& page, const ShortString& maska, char* buffer, LinkSink& out,
                     Read read) {
  ScannerState scanner;
  return read_page_bytes(
      page, buffer, [&] { return out.stopped(); },
      [&](std::string_view bytes) {
        scan_block_to(scanner, maska, bytes.data(), bytes.size(), out);
      },
      read);
}

inline PageResult read_page(const OpenPage& page, const ShortString& maska, char* buffer,
                            LinkSink& out) {
  return read_page(page, maska, buffer, out, os_read);
}

}  // namespace linkharvest
