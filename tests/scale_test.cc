// The built program over a page of 5 GiB, tags of 100 MiB and a folder of 100,000 pages: each
// harvested in full, in bounded memory, and with few descriptors allowed, so that a descriptor
// left open per page would fail the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "program.h"
#include "temp_dir.h"

namespace {

using linkharvest::Command;
using linkharvest::ProgramResult;
using linkharvest::read_file;
using linkharvest::run_program;
using linkharvest::TempDir;
using linkharvest::write_file;

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;

// The most memory a run may hold at its peak. A run holds under 3 MiB whatever the size of its
// pages; the listing of 100,000 names, held sorted for the run, brings it to about 12 MiB.
constexpr long kPeakMemoryCeilingKiB = 32L * 1024;
// The descriptors a run may have: the three standard ones, the output, and a page or the listing,
// with room to spare but far fewer than the pages of a folder.
constexpr rlim_t kDescriptorLimit = 16;

// Writes `bytes` at `offset` of the file `p`, creating it when missing.
void write_at(const fs::path& p, std::uint64_t offset, const std::string& bytes) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Compares outputs too big to print: on a difference, tells the sizes and where they part.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
      actual.begin());
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size() << " were expected; they part at "
         << at << ":\n  got      ..." << ::testing::PrintToString(actual.substr(from, 80))
         << "\n  expected ..." << ::testing::PrintToString(expected.substr(from, 80));
}

class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }

  // Runs the program in the directory with few descriptors allowed. ru_maxrss also counts the
  // pages this process shares with the child until its exec, so this process keeps its own memory
  // small while it runs the program.
  ProgramResult run() {
    Command c{.words = {LINKHARVEST_PROGRAM}};
    c.in_child = [] {
      const struct rlimit files = {kDescriptorLimit, kDescriptorLimit};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    };
    return run_program(c, dir_);
  }

  // Runs the program and checks what every run must do; the output is left to the caller.
  void harvest() {
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors.substr(0, 1000), "");
    EXPECT_LT(r.peak_memory_kib, kPeakMemoryCeilingKiB);
    RecordProperty("peak_memory_kib", std::to_string(r.peak_memory_kib));
    std::printf("[ scale ] peak resident memory %ld KiB\n", r.peak_memory_kib);
  }
  ::testing::AssertionResult output_is(const std::string& expected) const {
    return same_bytes(read_file(dir_ / "vystup.txt"), expected);
  }

  TempDir temp_{"linkharvest-scale-"};
  fs::path dir_;
};

std::string link(const std::string& value) {
  return "<a href=\"" + value + "\">";
}

TEST_F(ScaleTest, APageOfFiveGiBWithLinksPastFourGiB) {
  // A sparse file: links at its start, across 2 GiB and 4 GiB, and at its end; zeros between.
  const fs::path page = dir_ / "big.htm";
  write_at(page, 0, link("first.html"));
  write_at(page, 2 * kGiB - 10, link("across-2-gib.html"));
  write_at(page, 4 * kGiB - 10, link("across-4-gib.html"));
  write_at(page, 5 * kGiB, link("past-5-gib.html") + "\r\n" + link("last.html"));
  ASSERT_GT(fs::file_size(page), 5 * kGiB);
  harvest();
  EXPECT_TRUE(
      output_is("first.html\r\nacross-2-gib.html\r\nacross-4-gib.html\r\n"
                "past-5-gib.html\r\nlast.html\r\n"));
}

TEST_F(ScaleTest, TagsOf100MiB) {
  // Text that would be a tag's own links if more than its first 255 bytes were kept, and no ">".
  std::string filler;
  while (filler.size() < kMiB) filler += "<a href=\"inside.html\" ";
  const auto tag_page = [&](const fs::path& p, const std::string& start, const std::string& end) {
    std::ofstream out(p, std::ios::binary);
    out << start;
    for (std::uint64_t i = 0; i < 100; ++i) out << filler;
    out << end;
  };
  // A tag of 100 MiB that closes, then a link; one that never closes; a page after them.
  tag_page(dir_ / "a.htm", "<a href=\"big-tag.html\" data-x=\"", "\">\r\n" + link("after.html"));
  tag_page(dir_ / "b.htm", "<a href=\"never.html\"", "");
  write_file(dir_ / "c.htm", link("c.html"));
  harvest();
  EXPECT_TRUE(output_is("big-tag.html\r\nafter.html\r\nc.html\r\n"));
}

TEST_F(ScaleTest, AFolderOf100000Pages) {
  constexpr int kPages = 100000;
  char name[32], value[32];
  for (int i = 0; i < kPages; ++i) {
    // Letter case alternates; the order folds it.
    std::snprintf(name, sizeof name, i % 2 ? "p%06d.htm" : "P%06d.Html", i);
    std::snprintf(value, sizeof value, "l%06d.html", i);
    write_file((dir_ / name).string(), link(value));
  }
  harvest();
  std::string expected;
  for (int i = 0; i < kPages; ++i) {
    std::snprintf(value, sizeof value, "l%06d.html\r\n", i);
    expected += value;
  }
  EXPECT_TRUE(output_is(expected));
}

}  // namespace
