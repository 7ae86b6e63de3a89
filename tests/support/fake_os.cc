#include "fake_os.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/wildcard.h"
#include "platform/os_descriptors.h"
#include "platform/os_find.h"

namespace linkharvest {
namespace {

// Never deleted, so it can still be used while static objects are destroyed at exit.
FakeOs* the_fake = new FakeOs;
// Taken by every call, so that the threads of a run take turns at the fake.
std::mutex calls;

// Gives the error the test wants for this call, or 0 for none. The lock is held here and is not
// recursive, so the test's function must not make one of the locking calls itself.
int fault(Call call) {
  FakeOs& os = fake_os();
  return os.fault ? os.fault(call) : 0;
}

// Whether an open with `share` conflicts with a holder that shares `held`.
bool conflicts(std::uint32_t share, std::uint32_t held) {
  return (share & kShareRead) == 0 || (held & kShareRead) == 0;
}

// The names that matched when the search began; files added later do not appear in it.
struct FakeListing {
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Hands out the next name and moves on. An exhausted listing and one that was empty from the start
// give the same error.
bool deliver(FakeListing& l, FindData* data, int* error) {
  if (l.next >= l.names.size()) {
    *error = kErrorNoMoreEntries;
    return false;
  }
  const std::string& name = l.names[l.next++];
  *data = FindData{};
  data->attributes = fake_os().files[name].directory ? kAttrDirectory : kAttrArchive;
  // One byte less than the field, so that a longer name is cut and the cleared last byte still
  // ends it.
  std::strncpy(data->file_name, name.c_str(), sizeof data->file_name - 1);
  return true;
}

}  // namespace

FakeOs& fake_os() {
  return *the_fake;
}

// Assigns into the same object, so a reference from fake_os() stays good, but one to a file or an
// open entry inside it does not. Listings live outside it and still need os_find_close.
void reset_fake_os() {
  *the_fake = FakeOs{};
}

// The first check that applies names the error: the test's fault, a missing file, a directory, the
// descriptor limit, then a conflicting holder. A missing file is an error only for input; output
// creates it.
OsHandle os_open(const char* name, OpenFor mode, std::uint32_t share_mode, int* error) {
  std::lock_guard lock(calls);
  FakeOs& os = fake_os();
  os.log.push_back(std::string("open ") + name);
  if (const int e = fault(Call::kOpen)) {
    *error = e;
    return kUnusedHandle;
  }
  const bool output = mode == OpenFor::kOutput;
  auto it = os.files.find(name);
  if (it == os.files.end() && !output) {
    *error = ENOENT;
    return kUnusedHandle;
  }
  if (it != os.files.end() && it->second.directory) {
    *error = output ? EISDIR : kErrorNotAFile;
    return kUnusedHandle;
  }
  // The system's open takes a descriptor before it can tell that another holder refuses it.
  if (os.open_files.size() + static_cast<std::size_t>(os.descriptors_per_open) >
      os.descriptor_limit) {
    *error = EMFILE;
    return kUnusedHandle;
  }
  auto held = os.held_elsewhere.find(name);
  bool busy = held != os.held_elsewhere.end() && conflicts(share_mode, held->second);
  for (const auto& [h, o] : os.open_files) {
    if (o.name == name && conflicts(share_mode, o.share)) busy = true;
  }
  if (busy) {
    *error = kErrorLocked;  // a holder, as the platforms word it
    return kUnusedHandle;
  }
  // Emptied only after every check has passed, so a refused open leaves the old content as it was.
  if (output) os.files[name].data.clear();
  const OsHandle h = os.next_handle++;
  os.open_files[h] = FakeOs::Open{name, output, share_mode, 0};
  return h;
}

OsHandle os_open_input(const char* name, std::uint32_t share_mode, std::uint64_t* size,
                       int* error) {
  // os_open takes the lock itself, so it must return before this function locks; locking first
  // would deadlock.
  const OsHandle h = os_open(name, OpenFor::kInput, share_mode, error);
  std::lock_guard lock(calls);
  *size = h != kUnusedHandle ? fake_os().files[name].data.size() : 0;
  return h;
}

namespace {

// Reads from `pos` of the open file `o`; the caller holds the lock.
std::ptrdiff_t read_from(const FakeOs::Open& o, std::size_t pos, void* buf, std::size_t n,
                         int* error) {
  const FakeFile& file = fake_os().files[o.name];
  // With read_error_at 600, a read of 1000 bytes at 0 gives 600 and the next one, at 600, fails.
  // When the data ends before that point, the reader gets 0 bytes, the end of the file, and never
  // meets the error.
  if (file.read_error != 0 && pos + n > file.read_error_at) {
    // The bytes before the failing point can still be read; the read that reaches it fails.
    if (pos >= file.read_error_at) {
      *error = file.read_error;
      return -1;
    }
    n = file.read_error_at - pos;
  }
  const std::string& data = file.data;
  // The inner min keeps the unsigned subtraction from wrapping when pos is past the end: 3 bytes
  // of data and pos 5 give 3 - 3 = 0.
  const std::size_t got = std::min(n, data.size() - std::min(pos, data.size()));
  std::memcpy(buf, data.data() + pos, got);
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

std::ptrdiff_t os_read(OsHandle h, void* buf, std::size_t n, int* error) {
  std::lock_guard lock(calls);
  FakeOs& os = fake_os();
  FakeOs::Open& o = os.open_files.at(h);
  os.log.push_back("read " + o.name + " " + std::to_string(n));
  if (const int e = fault(Call::kRead)) {
    *error = e;
    return -1;
  }
  const std::ptrdiff_t got = read_from(o, o.pos, buf, n, error);
  // A failed read leaves the position alone, so a retry asks for the same bytes; -1 must not be
  // added as an unsigned size.
  if (got > 0) o.pos += static_cast<std::size_t>(got);
  return got;
}

// Neither uses nor moves the handle's own position, so threads can read parts of one file through
// one handle. The fault function sees the same kind of call as for os_read.
std::ptrdiff_t os_read_at(OsHandle h, void* buf, std::size_t n, std::uint64_t offset, int* error) {
  std::lock_guard lock(calls);
  FakeOs& os = fake_os();
  const FakeOs::Open& o = os.open_files.at(h);
  os.log.push_back("read " + o.name + " " + std::to_string(n) + " at " + std::to_string(offset));
  if (const int e = fault(Call::kRead)) {
    *error = e;
    return -1;
  }
  return read_from(o, static_cast<std::size_t>(offset), buf, n, error);
}

std::ptrdiff_t os_write(OsHandle h, const void* buf, std::size_t n, int* error) {
  std::lock_guard lock(calls);
  FakeOs& os = fake_os();
  FakeOs::Open& o = os.open_files.at(h);
  os.log.push_back("write " + o.name + " " + std::to_string(n));
  if (const int e = fault(Call::kWrite)) {
    *error = e;
    return -1;
  }
  // A small max_write makes writes short: with 10, a caller writing 25 bytes must come back for 10
  // and then 5.
  const std::size_t put = std::min(n, os.max_write);
  os.files[o.name].data.append(static_cast<const char*>(buf), put);
  return static_cast<std::ptrdiff_t>(put);
}

int os_free_descriptors(int most) {
  std::lock_guard lock(calls);
  const FakeOs& os = fake_os();
  const std::size_t open = os.open_files.size();
  // A test may set the limit below the number already open; the comparison keeps the unsigned
  // difference from wrapping.
  const std::size_t free = os.descriptor_limit > open ? os.descriptor_limit - open : 0;
  return static_cast<int>(std::min<std::size_t>(free, static_cast<std::size_t>(std::max(most, 0))));
}

int os_descriptors_per_open() {
  std::lock_guard lock(calls);
  return fake_os().descriptors_per_open;
}

bool os_out_of_descriptors(int reason) {
  return reason == EMFILE || reason == ENFILE;
}

// The fake's files are the process's alike: no thread has a table of its own.
bool os_own_descriptor_table() {
  return false;
}

bool os_tables_of_their_own() {
  return false;
}

void os_drop_thread_files() {}

namespace {

// Ends the handle `h` by `how` ("close", "install", "discard"), logged with its name: the handle
// is released whatever the call's result.
void end_handle(OsHandle h, const char* how) {
  FakeOs& os = fake_os();
  auto it = os.open_files.find(h);
  os.log.push_back(std::string(how) + " " + it->second.name);
  os.open_files.erase(it);
}

}  // namespace

int os_close(OsHandle h) {
  std::lock_guard lock(calls);
  end_handle(h, "close");
  return fault(Call::kClose);
}

int os_install(OsHandle h) {
  std::lock_guard lock(calls);
  end_handle(h, "install");
  return fault(Call::kInstall);
}

void os_discard(OsHandle h) {
  std::lock_guard lock(calls);
  end_handle(h, "discard");
}

// Every thread reaches every handle of the process: a page is never opened again.
OsPagePlace os_page_place(OsHandle h) {
  OsPagePlace place;
  place.handle = h;
  return place;
}

bool os_reaches(const OsPagePlace&) {
  return true;
}

OsHandle os_open_again(const OsPagePlace&, int* error) {
  *error = ENOTSUP;
  return kUnusedHandle;
}

std::string os_error_text(int error) {
  // The codes the fake gives are errno's, as on POSIX.
  if (const char* text = portable_error_text(error)) return text;
  // Messages are made on the thread that writes the output alone, as in the real run.
  return std::strerror(error == kErrorNoMemory ? ENOMEM : error);  // NOLINT(concurrency-mt-unsafe)
}

FindHandle os_find_first(const char* pattern, FindData* data, int* error) {
  std::lock_guard lock(calls);
  FakeOs& os = fake_os();
  os.log.push_back(std::string("find ") + pattern);
  if (const int e = fault(Call::kFind)) {
    *error = e;
    return kNoFindHandle;
  }
  auto* l = new FakeListing;
  for (const auto& [name, file] : os.files) {
    if (wildcard_match(pattern, name)) l->names.push_back(name);
  }
  // Nothing matched: the caller gets no handle to close, so the listing is freed here.
  if (!deliver(*l, data, error)) {
    delete l;
    return kNoFindHandle;
  }
  return reinterpret_cast<FindHandle>(l);
}

// A fault comes before the listing moves, so the entry is not lost: the next call that succeeds
// delivers it.
bool os_find_next(FindHandle h, FindData* data, int* error) {
  std::lock_guard lock(calls);
  fake_os().log.push_back("find next");
  if (const int e = fault(Call::kFind)) {
    *error = e;
    return false;
  }
  return deliver(*reinterpret_cast<FakeListing*>(h), data, error);
}

// Frees the listing behind the handle, so a handle is closed once and not used afterwards.
void os_find_close(FindHandle h) {
  std::lock_guard lock(calls);
  delete reinterpret_cast<FakeListing*>(h);
}

}  // namespace linkharvest
