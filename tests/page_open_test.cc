// How the run opens pages, in this process over a real directory, on each route the system may
// offer: one openat2 that opens regular files only (honoured by the table of calls, as a kernel
// with the flag does), the look and the reopen through /proc/self/fd (a kernel without the flag),
// the same without openat2 at all, and the look and the reopen by name (no /proc).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "faulty_posix_calls.h"
#include "files.h"
#include "harvest/driver.h"
#include "harvest/exit_status.h"
#include "platform/os_descriptors.h"
#include "runtime/text.h"
#include "temp_dir.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

constexpr char kOutput[] = "vystup.txt";
constexpr char kPrevious[] = "a previous run\r\n";

struct Route {
  const char* name;
  RegularFlag regular_flag;
  bool proc;
};
constexpr Route kRoutes[] = {
    {"one openat2 that opens regular files only", RegularFlag::kHonoured, true},
    {"the look and the reopen through /proc", RegularFlag::kUnknown, true},
    {"the look and the reopen through /proc, without openat2", RegularFlag::kNoOpenat2, true},
    {"the look and the reopen by name, without /proc", RegularFlag::kUnknown, false},
};

struct Outcome {
  int status = -1;
  std::vector<std::string> messages;
  std::string output;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "status " << o.status << ", output '" << o.output << "'";
    for (const std::string& m : o.messages) os << "\n  " << m;
    return os;
  }
};

std::string cannot_open(const std::string& name, const char* reason) {
  return "linkharvest: cannot open '" + name + "': " + reason;
}

class PageOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    home_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(home_); }

  static void prepare(FaultyPosixCalls& calls, const Route& route) {
    calls.regular_flag = route.regular_flag;
    calls.hide_proc = !route.proc;
  }

  // One run over the folder through `calls`, with the checks that hold after every run.
  static Outcome harvest(FaultyPosixCalls& calls) {
    Outcome o;
    o.status = run(ShortString(), [&](std::string_view m) { o.messages.emplace_back(m); });
    EXPECT_EQ(calls.still_open(), std::vector<std::string>{});
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    EXPECT_EQ(inoutres, 0);
    o.output = fs::exists(kOutput) ? read_file(kOutput) : "(none)";
    return o;
  }

  TempDir dir_{"linkharvest-page-open-"};
  fs::path home_;
};

TEST_F(PageOpenTest, EveryRouteOpensTheSamePagesAndNothingElse) {
  write_file("a.htm", "<a href=\"a.html\">");
  fs::create_symlink("a.htm", "b.htm");  // a page by a link
  ASSERT_EQ(mkfifo("fifo.htm", 0644), 0);
  fs::create_symlink("fifo.htm", "link-to-fifo.htm");
  fs::create_symlink("/dev/null", "null.htm");
  fs::create_directory("sub");
  fs::create_symlink("sub", "link-to-folder.htm");
  fs::create_symlink("missing", "missing.htm");
  write_file("empty.htm", "");  // empty, but a page: asked for its file system, and read
  // An empty pseudo-file of procfs, whose size says nothing of what it reads: no page.
  fs::create_symlink("/proc/self/pagemap", "pagemap.htm");
  // Links into the process's own descriptors name whatever the run holds under that number at
  // that moment, which depends on the threads: refused alike on every route. The first numbers
  // are those the run itself holds (the output, the listing, /proc/self/fd).
  std::vector<std::string> magic;
  const struct {
    const char* table;
    const char* prefix;
  } kTables[] = {{"/proc/self/fd/", "mp"}, {"/dev/fd/", "md"}, {"/proc/thread-self/fd/", "mt"}};
  for (int n = 0; n < 12; ++n) {
    for (const auto& t : kTables) {
      char name[32];
      std::snprintf(name, sizeof name, "%s-%02d.htm", t.prefix, n);
      fs::create_symlink(t.table + std::to_string(n), name);
      magic.emplace_back(name);
    }
  }
  // A magic link on the way to a page is refused too, where the kernel can (openat2).
  fs::create_symlink("/proc/self/cwd/a.htm", "through-cwd.htm");
  write_file("z.htm", "<a href=\"z.html\">");
  std::set<std::string> order;  // the pages
  for (const auto& e : fs::directory_iterator(".")) {
    if (e.path().filename().string().find(".htm") != std::string::npos) {
      order.insert(e.path().filename());
    }
  }

  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    write_file(kOutput, kPrevious);
    FaultyPosixCalls calls;
    prepare(calls, route);
    // The pages opened with the flag that opens regular files only, and those looked at.
    std::set<std::string> regular_only, looked;
    calls.before_open = [&](const std::string& name, std::uint64_t flags) {
      if (name.find(".htm") == std::string::npos || name.find('/') != std::string::npos) return;
      if ((flags & (std::uint64_t{1} << 32)) != 0) regular_only.insert(name);
      if ((flags & O_PATH) != 0) looked.insert(name);
    };
    const Outcome o = harvest(calls);
    EXPECT_EQ(o.status, kExitFailure);
    // Without openat2 a magic link on the way (not at the end) cannot be told from another link:
    // the page through the folder's own link is read.
    const bool magic_on_the_way_refused = route.regular_flag != RegularFlag::kNoOpenat2;
    EXPECT_EQ(o.output, magic_on_the_way_refused ? "a.html\r\na.html\r\nz.html\r\n"
                                                 : "a.html\r\na.html\r\na.html\r\nz.html\r\n");
    std::vector<std::string> messages = {cannot_open("missing.htm", "No such file or directory")};
    for (const std::string& m : magic) {
      messages.push_back(cannot_open(m, "Too many levels of symbolic links"));
    }
    if (magic_on_the_way_refused) {
      messages.push_back(cannot_open("through-cwd.htm", "Too many levels of symbolic links"));
    }
    std::vector<std::string> got = o.messages;
    std::sort(messages.begin(), messages.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, messages);
    EXPECT_EQ(calls.opened_fifos, std::vector<std::string>{});
    if (route.regular_flag == RegularFlag::kHonoured) {
      // Every page is opened by the one call (the link to a folder too, which it refuses); only
      // one that was not found is looked at afterwards, to tell a descriptor's number that
      // nothing holds.
      EXPECT_EQ(regular_only.size(), order.size());
      std::set<std::string> not_found = {"missing.htm"};
      for (const std::string& m : magic) not_found.insert(m);
      EXPECT_TRUE(std::includes(not_found.begin(), not_found.end(), looked.begin(), looked.end()));
    }
  }
}

TEST_F(PageOpenTest, AnEmptyPseudoFileIsNoPageAndOnlyEmptyPagesAreAskedForTheirFileSystem) {
  write_file("a.htm", "<a href=\"a.html\">");
  write_file("empty.htm", "");
  // Empty files of procfs: one that reads without end, one that reads a little, one that fails.
  fs::create_symlink("/proc/self/pagemap", "pagemap.htm");
  fs::create_symlink("/proc/self/status", "status.htm");
  fs::create_symlink("/proc/self/mem", "mem.htm");
  write_file("z.htm", "<a href=\"z.html\">");
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    write_file(kOutput, kPrevious);
    FaultyPosixCalls calls;
    prepare(calls, route);
    EXPECT_EQ(harvest(calls), (Outcome{kExitSuccess, {}, "a.html\r\nz.html\r\n"}));
    // The four empty pages, and /proc/self/fd and /proc/thread-self/fd themselves where they are
    // reached; a look through links asks each link whose target is a whole path.
    const int links = route.regular_flag == RegularFlag::kHonoured ? 0 : 3;
    EXPECT_EQ(calls.count(Call::kFstatfs), 4 + (route.proc ? 2 : 0) + links);
  }
}

TEST_F(PageOpenTest, AFileReopenedThroughProcMustBeTheFileLookedAt) {
  // A file outside the folder that a /proc which is no procfs names in place of every descriptor.
  const TempDir elsewhere{"linkharvest-elsewhere-"};
  const std::string outside = elsewhere.path() + "/secret.htm";
  const std::string kept = "<a href=\"secret.html\">";
  write_file(outside, kept);
  write_file("a.htm", "<a href=\"a.html\">");
  const std::string replaced = "Replaced while it was being opened";
  const struct {
    const Route& route;
    bool old_output;
    Outcome expected;
  } kCases[] = {
      // The previous output is reopened to be locked: refused, and kept.
      {kRoutes[0],
       true,
       {kExitFailure, {"linkharvest: cannot create 'vystup.txt': " + replaced}, kPrevious}},
      {kRoutes[1],
       true,
       {kExitFailure, {"linkharvest: cannot create 'vystup.txt': " + replaced}, kPrevious}},
      // Without one, only the pages are reopened: by the one openat2, none is.
      {kRoutes[0], false, {kExitSuccess, {}, "a.html\r\n"}},
      {kRoutes[1], false, {kExitFailure, {cannot_open("a.htm", replaced.c_str())}, ""}},
      {kRoutes[2], false, {kExitFailure, {cannot_open("a.htm", replaced.c_str())}, ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.route.name) + (c.old_output ? ", a previous output" : ""));
    fs::remove(kOutput);
    if (c.old_output) write_file(kOutput, kPrevious);
    FaultyPosixCalls calls;
    prepare(calls, c.route);
    calls.proc_stand_in = outside;
    EXPECT_EQ(harvest(calls), c.expected);
    EXPECT_EQ(read_file(outside), kept);
  }
}

TEST_F(PageOpenTest, WithoutProcAPageReplacedBetweenLookAndOpenIsLookedAtAgain) {
  write_file("a.htm", "<a href=\"a.html\">");
  write_file("z.htm", "<a href=\"z.html\">");
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  const std::string replaced = "Replaced while it was being opened";
  struct Case {
    const char* what;
    bool spare_is_a_link;  // the name that trades places with the page is a link to the FIFO
    int swaps;             // the opens of the page by name before which the two trade places
                           // (so that each open finds the file that the look did not see)
    Outcome expected;
  };
  const Case cases[] = {
      {"another file once", false, 1, {kExitSuccess, {}, "a.html\r\nspare.html\r\nz.html\r\n"}},
      {"another file at every look",
       false,
       100,
       {kExitFailure, {cannot_open("swap.htm", replaced.c_str())}, "a.html\r\nz.html\r\n"}},
      // The open by name follows no link: the link that took the page's place fails it, and the
      // look again sees a link to a FIFO, which is no page.
      {"a link to a FIFO once", true, 1, {kExitSuccess, {}, "a.html\r\nz.html\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("swap.htm");
    fs::remove(".spare");
    write_file("swap.htm", "<a href=\"swap.html\">");
    if (c.spare_is_a_link) {
      fs::create_symlink("fifo", ".spare");
    } else {
      write_file(".spare", "<a href=\"spare.html\">");
    }
    write_file(kOutput, kPrevious);
    FaultyPosixCalls calls;
    prepare(calls, kRoutes[3]);
    int swaps = 0;
    calls.before_open = [&](const std::string& name, std::uint64_t flags) {
      if (name != "swap.htm" || (flags & O_PATH) != 0 || swaps == c.swaps) return;
      ++swaps;
      ASSERT_EQ(renameat2(AT_FDCWD, "swap.htm", AT_FDCWD, ".spare", RENAME_EXCHANGE), 0);
    };
    EXPECT_EQ(harvest(calls), c.expected);
    EXPECT_EQ(calls.opened_fifos, std::vector<std::string>{});
  }
}

TEST_F(PageOpenTest, AReopenGoesBesideProcHeldOpenWhereDescriptorsAllowAndEachRouteSaysItsCost) {
  write_file("a.htm", "<a href=\"a.html\">");
  write_file("z.htm", "<a href=\"z.html\">");
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  int held = 0;  // the descriptors this process holds
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++held;
  }
  struct Case {
    const Route& route;
    bool few;  // fewer than 32 descriptors free beside those the run needs
    int reopened_beside_proc;
    int per_open;
  };
  const Case cases[] = {
      // The previous output and the two pages are reopened beside /proc/self/fd held open.
      {kRoutes[1], false, 3, 2},
      {kRoutes[2], false, 3, 2},
      {kRoutes[1], true, 0, 2},
      // One call opens a page; only the previous output is reopened.
      {kRoutes[0], false, 1, 1},
      // Without /proc the look is closed before the page is opened again by name.
      {kRoutes[3], false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route.name) + (c.few ? ", few descriptors" : ""));
    write_file(kOutput, kPrevious);
    FaultyPosixCalls calls;
    prepare(calls, c.route);
    int per_open = 0;  // os_descriptors_per_open() while pages are opened
    calls.before_open = [&](const std::string& name, std::uint64_t) {
      if (name == "z.htm") per_open = os_descriptors_per_open();
    };
    if (c.few) {
      struct rlimit few = was;
      few.rlim_cur = static_cast<rlim_t>(held) + 20;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    }
    const Outcome o = harvest(calls);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(o, (Outcome{kExitSuccess, {}, "a.html\r\nz.html\r\n"}));
    EXPECT_EQ(calls.count(Call::kOpenat), c.reopened_beside_proc);
    EXPECT_EQ(per_open, c.per_open);
  }
}

}  // namespace
}  // namespace linkharvest
