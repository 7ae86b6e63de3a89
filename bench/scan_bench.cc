// scan_bench: the block scanner alone, over pages held in memory, in MB/s.
//
//   scan_bench [benchmark flags] R-FOLDER [B-PAGE]
//
// R-FOLDER's *.htm* pages are scanned one after another, each with a fresh scanner; the first
// 64 MiB of B-PAGE, when given, as one page. Both are fed to the scanner in 64 KiB runs, the size
// the program reads, and a copy of the same bytes in the same runs stands beside them for the cost
// of moving them once (what the system's read() does at the least). No file is read while timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scan/block_scanner.h"

namespace {

using linkharvest::ScannerState;
using linkharvest::ShortString;

constexpr std::size_t kRun = 64 * 1024;       // bytes fed to the scanner at once
constexpr std::size_t kBigSample = 64 << 20;  // bytes of the big page held in memory

std::vector<std::string> real_pages;  // the pages of the real corpus, in name order
std::vector<std::string> big_page;    // one element: the start of the big page

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::min<std::size_t>(limit, std::filesystem::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::size_t total_size(const std::vector<std::string>& pages) {
  std::size_t n = 0;
  for (const std::string& p : pages) n += p.size();
  return n;
}

void scan_pages(benchmark::State& state, const std::vector<std::string>* pages) {
  const ShortString maska(".");  // the program's mask when it is given none
  // What the page loop's sinks are: a class the scanner calls once per value.
  struct Counter final : linkharvest::LinkSink {
    void take(std::string_view v) override {
      benchmark::DoNotOptimize(v.data());
      ++values;
    }
    std::size_t values = 0;
  } sink;
  std::size_t& values = sink.values;
  for (auto _ : state) {
    for (const std::string& page : *pages) {
      ScannerState s;
      for (std::size_t at = 0; at < page.size(); at += kRun) {
        linkharvest::scan_block_to(s, maska, page.data() + at, std::min(kRun, page.size() - at),
                                   sink);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(*pages)));
  state.counters["values"] =
      benchmark::Counter(static_cast<double>(values) / static_cast<double>(state.iterations()));
}

void copy_pages(benchmark::State& state, const std::vector<std::string>* pages) {
  std::vector<char> buffer(kRun);
  for (auto _ : state) {
    for (const std::string& page : *pages) {
      for (std::size_t at = 0; at < page.size(); at += kRun) {
        std::memcpy(buffer.data(), page.data() + at, std::min(kRun, page.size() - at));
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(*pages)));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: scan_bench [benchmark flags] R-FOLDER [B-PAGE]\n");
    return 2;
  }
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.is_regular_file() && e.path().filename().string().find(".htm") != std::string::npos)
      names.push_back(e.path());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) real_pages.push_back(read_file(n, std::filesystem::file_size(n)));
  if (real_pages.empty()) {
    std::fprintf(stderr, "scan_bench: no pages in '%s'\n", argv[1]);
    return 2;
  }
  benchmark::RegisterBenchmark("scan/R", scan_pages, &real_pages)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("copy/R", copy_pages, &real_pages)->Unit(benchmark::kMillisecond);
  if (argc == 3) {
    big_page.push_back(read_file(argv[2], kBigSample));
    benchmark::RegisterBenchmark("scan/B", scan_pages, &big_page)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("copy/B", copy_pages, &big_page)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
