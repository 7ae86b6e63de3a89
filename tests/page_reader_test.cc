// The run's page reader against the text layer's input, its reference: the same page, under the
// same settings and failures, gives both the same bytes and the same reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_os.h"
#include "harvest/page_harvest.h"
#include "runtime/text.h"

namespace linkharvest {
namespace {

// What a reader made of a page: its bytes, and how it ended as the run tells it.
struct Reading {
  std::string bytes;
  PageEnd end = PageEnd::kRead;
  int reason = 0;
};

bool operator==(const Reading& a, const Reading& b) {
  return a.bytes == b.bytes && a.end == b.end && a.reason == b.reason;
}

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return os << r.bytes.size() << " bytes, end " << static_cast<int>(r.end) << ", reason "
            << r.reason;
}

// The text layer, a byte at a time, as the statement pattern reads a page.
Reading read_by_text(const TextSettings& settings) {
  Reading r;
  Text t;
  assign(t, ShortString("page"), settings);
  reset(t);
  if (take_inoutres() != 0) {
    r.end = t.os_error == kErrorNotAFile ? PageEnd::kNotAPage : PageEnd::kNoOpen;
    r.reason = t.os_error;
    return r;
  }
  while (!eof(t)) {
    r.bytes += read_char(t);
    read_end(t);
  }
  if (take_inoutres() != 0) {
    r.end = PageEnd::kNoRead;
    r.reason = t.os_error;
  }
  close(t);
  take_inoutres();
  return r;
}

// The run's page reader.
Reading read_by_page(const TextSettings& settings) {
  Reading r;
  OpenPage page;
  const PageResult opened = open_page(ShortString("page"), nullptr, settings, &page);
  if (opened.end != PageEnd::kRead) {
    r.end = opened.end;
    r.reason = opened.reason;
    return r;
  }
  std::vector<char> buffer(kReadBufferSize);
  const PageResult read = read_page_bytes(
      page, buffer.data(), [] { return false; }, [&](std::string_view b) { r.bytes += b; });
  r.end = read.end;
  r.reason = read.reason;
  close_page(&page);
  return r;
}

TEST(PageReaderTest, ReadsWhatTheTextLayerReads) {
  // A page of several of the page reader's blocks, with a 0x1A late in it.
  std::string large;
  for (int i = 0; large.size() < 3 * kReadBlock; ++i)
    large += "<a href=\"" + std::to_string(i) + "\">\r\n";
  std::string large_ended = large;
  large_ended[2 * kReadBlock + 77] = '\x1a';

  struct Case {
    const char* name;
    std::string data;
    bool directory = false;
    int read_error = 0;  // a read from read_error_at on fails with it
    std::size_t read_error_at = 0;
    bool held = false;  // another process holds the page, sharing reading
  };
  const Case cases[] = {
      {"empty", ""},
      {"line ends and zero bytes", std::string("a\r\nb\0c\r", 7)},
      {"0x1A in the middle",
       "ab\x1a"
       "cd"},
      {"0x1A first",
       "\x1a"
       "after"},
      {"large", large},
      {"large, 0x1A past the first blocks", large_ended},
      {"read fails at the start", "abc", false, EIO, 0},
      {"read fails within the first block", std::string(1000, 'x'), false, EIO, 600},
      {"read fails past the first block", large, false, EIO, kReadBlock + 5},
      {"0x1A before the failing point", "ab\x1a" + std::string(500, 'x'), false, EIO, 300},
      {"held by another process", "abc", false, 0, 0, true},
      {"a directory", "", true},
  };
  for (const Case& c : cases) {
    for (const bool ctrl_z : {true, false}) {
      for (const std::uint8_t file_mode : {0, 2}) {
        reset_fake_os();
        FakeFile& file = fake_os().files["page"];
        file.data = c.data;
        file.directory = c.directory;
        file.read_error = c.read_error;
        file.read_error_at = c.read_error_at;
        if (c.held) fake_os().held_elsewhere["page"] = kShareRead;
        const TextSettings settings{file_mode, ctrl_z, TextLineBreakStyle::kCrLf};
        const Reading reference = read_by_text(settings);
        const Reading page = read_by_page(settings);
        EXPECT_EQ(page, reference)
            << c.name << ", 0x1A ends: " << ctrl_z << ", file_mode " << int{file_mode};
        EXPECT_TRUE(fake_os().open_files.empty()) << c.name;
      }
    }
  }
  // A missing page.
  reset_fake_os();
  EXPECT_EQ(read_by_page(TextSettings{}), read_by_text(TextSettings{}));
  EXPECT_EQ(read_by_text(TextSettings{}).reason, ENOENT);
}

}  // namespace
}  // namespace linkharvest
