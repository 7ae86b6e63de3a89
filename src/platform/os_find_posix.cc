// The listing on POSIX: the directory is read once, at the start, and its matching names kept in
// this tool's order: by name with a-z folded to A-Z, compared byte by byte, ties broken by the raw
// bytes (much as Windows lists a folder on NTFS). That order is the program's contract, not the
// directory's: every run, on any file system, visits the pages and writes their values in it.
#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/short_string.h"
#include "base/wildcard.h"
#include "platform/os_calls_posix.h"
#include "platform/os_file.h"
#include "platform/os_find.h"

namespace linkharvest {
namespace {

struct Entry {
  std::uint64_t key;  // the first eight bytes of the folded name, the first the highest
  std::string name;
  std::uint32_t attributes;
};

// The first eight bytes of `name` with a-z folded to A-Z, as one number that orders as they do
// (a shorter name padded with zeros, below any byte).
std::uint64_t folded_key(const char* name) {
  std::uint64_t key = 0;
  int i = 0;
  for (; i < 8 && name[i] != '\0'; ++i) {
    key = key << 8 | static_cast<unsigned char>(upcase(name[i]));
  }
  return key << (8 * (8 - i));
}

// The listing's order among names of the same key: the names with a-z folded to A-Z compared
// byte by byte (as unsigned bytes, a name before the longer names it begins), ties broken by the
// raw bytes. Their first eight folded bytes are equal, so the comparison starts after them.
bool listed_before_same_key(const Entry& a, const Entry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  for (std::size_t i = 8; i < n; ++i) {
    const auto x = static_cast<unsigned char>(upcase(a.name[i]));
    const auto y = static_cast<unsigned char>(upcase(b.name[i]));
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;  // std::string compares bytes as unsigned char
}

// Puts the entries in the listing's order. Most names differ in their first eight folded bytes,
// so the entries are first ordered by their keys alone, as small records of a key and a place,
// and moved once to their places; only a run of equal keys is then ordered by the rest of its
// names. Throws std::bad_alloc, with the entries as they were, when the records find no memory.
void sort_listing(std::vector<Entry>& entries) {
  struct Keyed {
    std::uint64_t key;
    std::size_t from;  // the place of the entry that goes here
  };
  std::vector<Keyed> keyed(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keyed[i] = Keyed{entries[i].key, i};
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  // Each cycle of the permutation in turn: the entry at its start is held aside, each place takes
  // the entry that goes there, and the last takes the one held. A place done points to itself.
  for (std::size_t start = 0; start < keyed.size(); ++start) {
    if (keyed[start].from == start) continue;
    Entry held = std::move(entries[start]);
    std::size_t to = start;
    while (keyed[to].from != start) {
      const std::size_t from = keyed[to].from;
      entries[to] = std::move(entries[from]);
      keyed[to].from = to;
      to = from;
    }
    entries[to] = std::move(held);
    keyed[to].from = to;
  }
  for (auto run = entries.begin(); run != entries.end();) {
    const auto run_end = std::find_if(run + 1, entries.end(),
                                      [key = run->key](const Entry& e) { return e.key != key; });
    if (run_end - run > 1) std::sort(run, run_end, listed_before_same_key);
    run = run_end;
  }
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
  data->whole_name = e.name.c_str();
  return true;
}

}  // namespace

FindHandle os_find_first(const char* pattern, FindData* data, int* error) {
  DIR* dir = retried([] { return posix_calls.opendir("."); });
  if (dir == nullptr) {
    // A listing refused its memory is said as the run's want of memory.
    *error = errno == ENOMEM ? kErrorNoMemory : errno;
    return kNoFindHandle;
  }
  auto* l = new (std::nothrow) Listing;
  if (l == nullptr) {
    posix_calls.closedir(dir);
    *error = kErrorNoMemory;
    return kNoFindHandle;
  }
  try {
    for (;;) {
      // The end of the listing leaves errno as it was: 0. An interrupted read of the listing
      // moved nothing on: it is read again.
      const struct dirent* d = retried([&] {
        errno = 0;
        return posix_calls.readdir(dir);
      });
      if (d == nullptr) {
        l->error = errno;
        break;
      }
      if (!wildcard_match(pattern, d->d_name)) continue;
      l->entries.push_back(Entry{folded_key(d->d_name), d->d_name, attributes_of(*d)});
    }
  } catch (const std::bad_alloc&) {
    // The names kept so far are harvested; the listing then fails as if it could not be read on.
    l->error = kErrorNoMemory;
  }
  // The listing is released whatever closedir reports, so it is never closed twice.
  posix_calls.closedir(dir);
  try {
    sort_listing(l->entries);
  } catch (const std::bad_alloc&) {
    // Without memory to order the names none is delivered: the run ran out of memory.
    l->entries.clear();
    l->error = kErrorNoMemory;
  }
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
