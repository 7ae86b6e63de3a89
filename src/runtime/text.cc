#include "runtime/text.h"

#include <algorithm>
#include <cstring>

#include "base/copy_bytes.h"

namespace linkharvest {

thread_local std::uint16_t inoutres = 0;

bool cut_at_ctrl_z(bool ctrl_z_marks_eof, std::string_view* bytes) {
  if (!ctrl_z_marks_eof || bytes->empty()) return false;
  const void* z = std::memchr(bytes->data(), kCtrlZ, bytes->size());
  if (z == nullptr) return false;
  *bytes = bytes->substr(0, static_cast<std::size_t>(static_cast<const char*>(z) - bytes->data()));
  return true;
}

namespace {

// Records a failure of `t`: the status keeps its first value, the file its first reason.
void fail(Text& t, std::uint16_t status, int reason) {
  if (inoutres == 0) inoutres = status;
  if (t.os_error == 0) t.os_error = reason;
}

// The status for a failed open or read: the system's code, which is never 0 once cut to 16 bits.
std::uint16_t status_of(int reason) {
  const auto s = static_cast<std::uint16_t>(reason);
  return s != 0 ? s : 0xFFFF;
}

void open(Text& t, FileState target) {
  if (inoutres != 0) return;
  t.state = target;
  t.buf_pos = 0;
  t.buf_end = 0;
  // file_mode chooses only the sharing; the access follows from the operation.
  int reason = 0;
  t.handle = os_open(t.name, target == FileState::kInput ? OpenFor::kInput : OpenFor::kOutput,
                     share_mode_of(t.settings.file_mode), &reason);
  if (t.handle == kUnusedHandle) {
    fail(t, status_of(reason), reason);
    t.state = FileState::kClosed;
  }
}

void refill(Text& t) {
  int reason = 0;
  const std::ptrdiff_t got =
      os_read(t.handle, t.buffer, static_cast<std::size_t>(t.buf_size), &reason);
  t.buf_pos = 0;
  t.buf_end = got > 0 ? static_cast<int>(got) : 0;
  if (got < 0) fail(t, status_of(reason), reason);
}

// Hands the waiting bytes to the OS, continuing a short write until all are written. On a
// failure the bytes already written stay and the file is failed for good.
void write_out(Text& t) {
  const int waiting = t.buf_pos;
  t.buf_pos = 0;
  if (waiting == 0 || t.os_error != 0) return;
  int done = 0;
  while (done < waiting) {
    int reason = 0;
    const std::ptrdiff_t put =
        os_write(t.handle, t.buffer + done, static_cast<std::size_t>(waiting - done), &reason);
    if (put < 0) {
      fail(t, kWriteFailed, reason);
      return;
    }
    done += static_cast<int>(put);
  }
}

void store(Text& t, const char* bytes, std::size_t count) {
  if (t.state != FileState::kOutput) {
    // Writing to a file that is not open for output changes no file.
    fail(t, kNotOpenForOutput, 0);
    return;
  }
  auto room = static_cast<std::size_t>(t.buf_size - t.buf_pos);
  // A full buffer stays in memory until a later store needs room; a failed file takes nothing.
  while (count > room && t.os_error == 0) {
    std::memcpy(t.buffer + t.buf_pos, bytes, room);
    t.buf_pos += static_cast<int>(room);
    t.stored += room;
    write_out(t);
    bytes += room;
    count -= room;
    room = static_cast<std::size_t>(t.buf_size - t.buf_pos);
  }
  if (t.os_error != 0) return;
  std::memcpy(t.buffer + t.buf_pos, bytes, count);
  t.buf_pos += static_cast<int>(count);
  t.stored += count;
}

}  // namespace

void assign(Text& t, const ShortString& name, const TextSettings& settings, int buffer_size) {
  // Every field but the buffer, whose bytes carry no meaning yet: clearing it would cost a pass
  // over a large buffer for every page.
  t.handle = kUnusedHandle;
  t.state = FileState::kClosed;
  t.buf_size = std::clamp(buffer_size, 1, kTextBufferCapacity);
  t.buf_pos = 0;
  t.buf_end = 0;
  t.os_error = 0;
  t.stored = 0;
  std::memset(t.name, 0, sizeof t.name);
  t.line_end.clear();
  t.settings = settings;
  switch (settings.default_text_line_break_style) {
    case TextLineBreakStyle::kLf:
      t.line_end = ShortString("\n");
      break;
    case TextLineBreakStyle::kCrLf:
      t.line_end = ShortString("\r\n");
      break;
    case TextLineBreakStyle::kCr:
      t.line_end = ShortString("\r");
      break;
  }
  std::memcpy(t.name, name.data(), static_cast<std::size_t>(name.length()));
}

void reset(Text& t) {
  open(t, FileState::kInput);
}

void rewrite(Text& t) {
  open(t, FileState::kOutput);
}

bool eof(Text& t) {
  if (inoutres != 0) return true;
  if (t.state != FileState::kInput) {
    fail(t, kNotOpenForInput, 0);
    return true;
  }
  if (t.buf_pos >= t.buf_end) {
    refill(t);
    if (t.buf_pos >= t.buf_end) return true;
  }
  return t.settings.ctrl_z_marks_eof && t.buffer[t.buf_pos] == kCtrlZ;
}

char read_char(Text& t) {
  if (inoutres != 0) return '\0';
  if (t.state != FileState::kInput) {
    fail(t, kNotOpenForInput, 0);
    return '\0';
  }
  if (t.buf_pos >= t.buf_end) {
    refill(t);
    if (t.buf_pos >= t.buf_end) return kCtrlZ;
  }
  return t.buffer[t.buf_pos++];
}

void read_end(Text&) {}

std::string_view read_block(Text& t) {
  if (inoutres != 0) return {};
  if (t.state != FileState::kInput) {
    fail(t, kNotOpenForInput, 0);
    return {};
  }
  if (t.buf_pos >= t.buf_end) {
    refill(t);
    if (t.buf_pos >= t.buf_end) return {};
  }
  std::string_view bytes(t.buffer + t.buf_pos, static_cast<std::size_t>(t.buf_end - t.buf_pos));
  cut_at_ctrl_z(t.settings.ctrl_z_marks_eof, &bytes);
  t.buf_pos += static_cast<int>(bytes.size());
  return bytes;
}

void write_short_str(int width, Text& t, const ShortString& s) {
  if (inoutres != 0) return;
  for (int pad = width - s.length(); pad > 0; --pad) store(t, " ", 1);
  store(t, s.data(), static_cast<std::size_t>(s.length()));
}

void write_bytes(Text& t, std::string_view bytes) {
  if (inoutres != 0) return;
  store(t, bytes.data(), bytes.size());
}

void write_line_end(Text& t) {
  if (inoutres != 0) return;
  store(t, t.line_end.data(), static_cast<std::size_t>(t.line_end.length()));
}

void write_bytes_line(Text& t, std::string_view bytes) {
  if (inoutres != 0) return;
  const auto line_end = static_cast<std::size_t>(t.line_end.length());
  if (t.state == FileState::kOutput && t.os_error == 0 &&
      bytes.size() + line_end <= static_cast<std::size_t>(t.buf_size - t.buf_pos)) {
    char* to = t.buffer + t.buf_pos;
    copy_bytes(to, bytes.data(), bytes.size());
    copy_bytes(to + bytes.size(), t.line_end.data(), line_end);
    t.buf_pos += static_cast<int>(bytes.size() + line_end);
    t.stored += bytes.size() + line_end;
    return;
  }
  // A line that does not fit goes as its two parts do, a write-out between them where it falls.
  store(t, bytes.data(), bytes.size());
  write_line_end(t);
}

void flush(Text& t) {
  if (inoutres != 0) return;
  if (t.state != FileState::kOutput) {
    fail(t, kNotOpenForOutput, 0);
    return;
  }
  write_out(t);
}

void discard(Text& t) {
  if (t.state == FileState::kClosed) return;
  os_discard(t.handle);
  t.handle = kUnusedHandle;
  t.state = FileState::kClosed;
  t.buf_pos = 0;
  t.buf_end = 0;
}

void close(Text& t) {
  if (inoutres != 0) return;
  if (t.state == FileState::kClosed) {
    fail(t, kFileNotOpen, 0);
    return;
  }
  const bool output = t.state == FileState::kOutput;
  if (output) write_out(t);
  if (output && t.os_error != 0) {
    // An output that failed is not put in place of the file it was to replace.
    os_discard(t.handle);
  } else {
    const int reason = output ? os_install(t.handle) : os_close(t.handle);
    // The bytes of an output file may be lost when its close fails; an input's close loses
    // nothing.
    if (output && reason != 0) fail(t, kWriteFailed, reason);
  }
  t.handle = kUnusedHandle;
  t.state = FileState::kClosed;
  t.buf_pos = 0;
  t.buf_end = 0;
}

std::uint16_t take_inoutres() {
  const std::uint16_t s = inoutres;
  inoutres = 0;
  return s;
}

}  // namespace linkharvest
