// The listing on POSIX: the directory is read once, at the start, its matching names kept and
// ordered the way the original platform lists a folder: by name with a-z folded to A-Z, compared
// byte by byte, ties broken by the raw bytes. Every run then visits the pages in the same order.
#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/short_string.h"
#include "base/wildcard.h"
#include "platform/os_calls_posix.h"
#include "platform/os_find.h"

namespace linkharvest {
namespace {

struct Entry {
  std::string name;
  std::uint32_t attributes;
};

// The listing's order: the names with a-z folded to A-Z compared byte by byte (as unsigned
// bytes, a name before the longer names it begins), ties broken by the raw bytes. The folded
// names are compared as they go rather than kept, which halves the listing's memory.
bool listed_before(const Entry& a, const Entry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(upcase(a.name[i]));
    const auto y = static_cast<unsigned char>(upcase(b.name[i]));
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;  // std::string compares bytes as unsigned char
}

struct Listing {
  std::vector<Entry> entries;
  std::size_t next = 0;  // the entry the next call delivers
  int error = 0;         // why reading the directory stopped early, 0 when it reached the end
};

std::uint32_t attributes_of(const struct dirent& d) {
  std::uint32_t a = d.d_type == DT_DIR ? kAttrDirectory : kAttrArchive;
  if (d.d_name[0] == '.') a |= kAttrHidden;
  return a;
}

bool deliver(Listing& l, FindData* data, int* error) {
  if (l.next >= l.entries.size()) {
    *error = l.error != 0 ? l.error : kErrorNoMoreEntries;
    return false;
  }
  const Entry& e = l.entries[l.next++];
  *data = FindData{};
  data->attributes = e.attributes;
  const std::size_t n = std::min(e.name.size(), sizeof data->file_name - 1);
  std::memcpy(data->file_name, e.name.data(), n);
  return true;
}

}  // namespace

FindHandle os_find_first(const char* pattern, FindData* data, int* error) {
  DIR* dir;
  do {
    dir = posix_calls.opendir(".");
  } while (dir == nullptr && errno == EINTR);
  if (dir == nullptr) {
    *error = errno;
    return kNoFindHandle;
  }
  auto* l = new Listing;
  for (;;) {
    errno = 0;
    const struct dirent* d = posix_calls.readdir(dir);
    if (d == nullptr) {
      // An interrupted read of the listing moved nothing on: it is read again.
      if (errno == EINTR) continue;
      l->error = errno;
      break;
    }
    if (!wildcard_match(pattern, d->d_name)) continue;
    l->entries.push_back(Entry{d->d_name, attributes_of(*d)});
  }
  // The listing is released whatever closedir reports, so it is never closed twice.
  posix_calls.closedir(dir);
  std::sort(l->entries.begin(), l->entries.end(), listed_before);
  if (!deliver(*l, data, error)) {
    delete l;
    return kNoFindHandle;
  }
  return reinterpret_cast<FindHandle>(l);
}

bool os_find_next(FindHandle h, FindData* data, int* error) {
  return deliver(*reinterpret_cast<Listing*>(h), data, error);
}

void os_find_close(FindHandle h) {
  delete reinterpret_cast<Listing*>(h);
}

}  // namespace linkharvest
