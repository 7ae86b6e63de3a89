// bound: what this machine can do for linkharvest's job, as a yardstick for the benchmarks.
//
//   bound [-j N] [-b KiB]
//
// Reads every *.htm* page in the current folder as fast as this machine lets it (the listing with
// getdents64 into one large buffer; then open, read in blocks of -b KiB, close: a small page costs
// one read) and counts the places where "F=" and a double quote follow one another, the letter in
// either case, with the widest vector code the processor has (AVX2 when it says so at run time,
// SSE2 otherwise). -j N splits the pages across N threads, each with a descriptor table of its own
// (unshare(CLONE_FILES)), so that their opens and closes do not queue at the one table's lock; a
// few big pages are cut into pieces that the threads read with pread. Prints the count, the pages
// and the bytes. It keeps nothing, sorts nothing and writes nothing else: whatever linkharvest
// takes beyond this is the price of its own work.
#include <dirent.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The marker's first byte, folded to lower case by setting bit 0x20, then its other two bytes.
constexpr unsigned char kLetter = 'f';
constexpr unsigned char kEquals = '=';
constexpr unsigned char kQuote = '"';
constexpr std::size_t kCarry = 2;  // bytes of the block before that a hit may start in

bool hit_at(const unsigned char* p) {
  return (p[0] | 0x20) == kLetter && p[1] == kEquals && p[2] == kQuote;
}

std::uint64_t count_tail(const unsigned char* p, std::size_t from, std::size_t n) {
  std::uint64_t hits = 0;
  for (std::size_t i = from; i < n; ++i) hits += hit_at(p + i);
  return hits;
}

// Each counter: the hits that start at p[0], ..., p[n - 1]; reads p[0] to p[n + 1].
__attribute__((target("avx2"))) std::uint64_t count_avx2(const unsigned char* p, std::size_t n) {
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i letter = _mm256_set1_epi8(static_cast<char>(kLetter));
  const __m256i equals = _mm256_set1_epi8(static_cast<char>(kEquals));
  const __m256i quote = _mm256_set1_epi8(static_cast<char>(kQuote));
  std::uint64_t hits = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
    __m256i m = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_or_si256(first, fold), letter),
        _mm256_and_si256(_mm256_cmpeq_epi8(second, equals), _mm256_cmpeq_epi8(third, quote)));
    hits +=
        static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(m))));
  }
  return hits + count_tail(p, i, n);
}

std::uint64_t count_sse2(const unsigned char* p, std::size_t n) {
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i letter = _mm_set1_epi8(static_cast<char>(kLetter));
  const __m128i equals = _mm_set1_epi8(static_cast<char>(kEquals));
  const __m128i quote = _mm_set1_epi8(static_cast<char>(kQuote));
  std::uint64_t hits = 0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
    __m128i m =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(first, fold), letter),
                      _mm_and_si128(_mm_cmpeq_epi8(second, equals), _mm_cmpeq_epi8(third, quote)));
    hits += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(m))));
  }
  return hits + count_tail(p, i, n);
}

using CountFn = std::uint64_t (*)(const unsigned char*, std::size_t);
CountFn count_hits = count_sse2;

// One thread's reading buffer: kCarry bytes carried over from the block before, then the block.
struct Buffer {
  explicit Buffer(std::size_t block)
      : block(block), bytes(static_cast<unsigned char*>(std::aligned_alloc(64, round(block)))) {}
  ~Buffer() { std::free(bytes); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  static std::size_t round(std::size_t block) { return (block + kCarry + 63) / 64 * 64; }
  std::size_t block;
  unsigned char* bytes;
};

struct Tally {
  std::uint64_t hits = 0;
  std::uint64_t bytes = 0;
  bool failed = false;
};

void fail(const char* what, const std::string& name, Tally& t) {
  std::fprintf(stderr, "bound: cannot %s '%s': %s\n", what, name.c_str(), std::strerror(errno));
  t.failed = true;
}

// Reads `length` bytes of fd from `offset` (or, with offset < 0, the rest of fd with read()) and
// counts the hits that start in them and end by the last byte read. A short read is the end. With
// `carried`, the two bytes before `offset` are already at b.bytes[0] and b.bytes[1].
void scan(int fd, std::int64_t offset, std::uint64_t length, const std::string& name, Buffer& b,
          Tally& t, bool carried = false) {
  unsigned char* data = b.bytes + kCarry;
  if (!carried) b.bytes[0] = b.bytes[1] = 0;
  for (;;) {
    std::size_t want = b.block;
    if (offset >= 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, length));
    ssize_t got = offset < 0 ? read(fd, data, want) : pread(fd, data, want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", name, t);
      return;
    }
    std::size_t n = static_cast<std::size_t>(got);
    t.bytes += n;
    // Starts at b.bytes[0 .. n - 1]: the two carried bytes, then all but the last two read.
    t.hits += count_hits(b.bytes, n);
    b.bytes[0] = b.bytes[n];
    b.bytes[1] = b.bytes[n + 1];
    if (offset >= 0) {
      offset += got;
      length -= n;
      if (length == 0) return;
    }
    if (n < want || n == 0) return;
  }
}

struct Page {
  std::string name;
  int fd = -1;             // open for its pieces; -1 for a page read whole by one thread
  std::uint64_t size = 0;  // known for a page cut into pieces
};

// What one thread takes at a time: a whole page, or `length` bytes of one from `offset` and the
// `extra` (at most two) bytes after them, so that a hit across a cut is counted once: by the piece
// it starts in.
struct Item {
  std::size_t page;
  std::int64_t offset;  // -1: the whole page
  std::uint64_t length;
  std::uint64_t extra;
};

bool is_page(const char* name) {
  return std::strstr(name, ".htm") != nullptr;
}

std::vector<Page> list_pages() {
  std::vector<Page> pages;
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    std::perror("bound: cannot open '.'");
    std::exit(2);
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buf.data(), buf.size());
    if (got < 0) {
      std::perror("bound: cannot list '.'");
      std::exit(2);
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      const char* rec = buf.data() + at;
      unsigned short reclen;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      unsigned char type = static_cast<unsigned char>(rec[18]);
      const char* name = rec + 19;
      if (type == DT_REG && is_page(name)) pages.push_back(Page{name});
      at += reclen;
    }
  }
  close(dir);
  return pages;
}

int usage() {
  std::fprintf(stderr, "usage: bound [-j threads] [-b block-KiB]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  std::size_t block = 256 << 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-j" || a == "-b") && i + 1 < argc) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1) return usage();
      if (a == "-j")
        threads = static_cast<unsigned>(v);
      else
        block = static_cast<std::size_t>(v) << 10;
    } else {
      return usage();
    }
  }
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) count_hits = count_avx2;

  std::vector<Page> pages = list_pages();
  std::vector<Item> items;
  Tally setup;
  // Few pages and several threads: the big ones are cut into pieces, a few per thread. Many pages
  // need no cutting, and no fstat: each is one item.
  constexpr std::uint64_t kPieceMin = 1 << 20;
  if (threads > 1 && pages.size() < 16 * threads) {
    for (std::size_t k = 0; k < pages.size(); ++k) {
      Page& p = pages[k];
      struct stat st;
      if (stat(p.name.c_str(), &st) != 0) {
        fail("stat", p.name, setup);
        continue;
      }
      p.size = static_cast<std::uint64_t>(st.st_size);
      std::uint64_t piece = std::max<std::uint64_t>(kPieceMin, p.size / (4 * threads) + 1);
      if (p.size <= 2 * piece) {
        items.push_back(Item{k, -1, 0, 0});
        continue;
      }
      p.fd = open(p.name.c_str(), O_RDONLY | O_CLOEXEC);
      if (p.fd < 0) {
        fail("open", p.name, setup);
        continue;
      }
      for (std::uint64_t at = 0; at < p.size; at += piece) {
        std::uint64_t len = std::min(piece, p.size - at);
        std::uint64_t extra = std::min<std::uint64_t>(kCarry, p.size - at - len);
        items.push_back(Item{k, static_cast<std::int64_t>(at), len, extra});
      }
    }
  } else {
    for (std::size_t k = 0; k < pages.size(); ++k) items.push_back(Item{k, -1, 0, 0});
  }

  std::atomic<std::size_t> next{0};
  std::vector<Tally> tallies(threads);
  auto work = [&](unsigned me) {
    // A descriptor table of the thread's own: every open and close otherwise takes the lock of
    // the one table that all the threads share. (The pieces' descriptors, opened before, are in
    // the copy.)
    if (threads > 1 && unshare(CLONE_FILES) != 0) std::perror("bound: unshare");
    Buffer b(block);
    Tally& t = tallies[me];
    // The next whole page, the pieces before it read on the way; false when none is left.
    auto take = [&](std::size_t* page) {
      for (;;) {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= items.size()) return false;
        const Item& it = items[i];
        if (it.offset < 0) {
          *page = it.page;
          return true;
        }
        // The extra bytes are read again by the next piece: counted once, as its own.
        const Page& p = pages[it.page];
        scan(p.fd, it.offset, it.length + it.extra, p.name, b, t);
        t.bytes -= std::min(t.bytes, it.extra);
      }
    };
    for (std::size_t k; take(&k);) {
      const Page& p = pages[k];
      int fd = open(p.name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        fail("open", p.name, t);
        continue;
      }
      scan(fd, -1, 0, p.name, b, t);
      close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work, k);
  work(0);
  for (auto& th : pool) th.join();
  for (Page& p : pages)
    if (p.fd >= 0) close(p.fd);

  Tally all = setup;
  for (const Tally& t : tallies) {
    all.hits += t.hits;
    all.bytes += t.bytes;
    all.failed |= t.failed;
  }
  std::printf("%llu hits in %zu pages, %llu bytes read, %s, %u thread%s\n",
              static_cast<unsigned long long>(all.hits), pages.size(),
              static_cast<unsigned long long>(all.bytes),
              count_hits == count_avx2 ? "AVX2" : "SSE2", threads, threads == 1 ? "" : "s");
  return all.failed ? 1 : 0;
}
