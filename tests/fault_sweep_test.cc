// The whole run, in this process, over a real directory of pages, with every system call it makes
// failed in turn, interrupted in turn, and with short reads and writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/sanitizer.h"
#include "faulty_posix_calls.h"
#include "files.h"
#include "harvest/driver.h"
#include "harvest/exit_status.h"
#include "runtime/text.h"
#include "temp_dir.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

constexpr char kOutput[] = "vystup.txt";
// What "vystup.txt" holds before each run.
constexpr char kPrevious[] = "a previous run\r\n";

// A page of the fixture and the lines it gives.
struct Page {
  struct Line {
    std::string value;
    std::size_t end;  // the offset just past the ">" that writes it
  };

  explicit Page(std::string n, bool dir = false) : name(std::move(n)), directory(dir) {}

  std::string name;
  bool directory;      // a directory named like a page: no page, no output
  std::string target;  // when set, the page is a link to this file, which holds its bytes
  std::string bytes;
  std::vector<Line> lines;
  std::size_t output_size = 0;

  void text(const std::string& s) { bytes += s; }
  void link(const std::string& value, bool accepted = true) {
    bytes += "<a href=\"" + value + "\">";
    if (!accepted) return;
    lines.push_back({value, bytes.size()});
    output_size += value.size() + 2;
  }
  // The output of the page when only its first `read` bytes reach the scanner.
  std::string output(std::size_t read = std::string::npos) const {
    std::string out;
    for (const Line& l : lines) {
      if (l.end <= read) out += l.value + "\r\n";
    }
    return out;
  }
};

// The fixture's pages in the order the run visits them (names folded to upper case), with a big
// page that spans at least `blocks` input blocks of `in_block` bytes and output blocks of
// `out_block` bytes.
std::vector<Page> fixture(std::size_t in_block, std::size_t out_block, std::size_t blocks) {
  Page a{"a.htm"};
  a.text("<html><body>\r\n<p>Read the ");
  a.link("guide.htm");
  a.text(", jump to ");
  a.link("#usage", false);
  a.link("https://example.org/downloads/");

  Page big{"big.html"};
  for (int i = 0; big.output_size < blocks * out_block || big.bytes.size() < blocks * in_block;
       ++i) {
    big.text("<p class=\"item\">Item " + std::to_string(i) + "\r\n");
    big.link("https://example.org/items/" + std::to_string(i) + ".html");
    if (i % 5 == 0) big.link("#item" + std::to_string(i), false);
  }

  Page c{"c.HTM"};
  c.link("c.html");
  c.text("\x1a");
  c.text("<a href=\"after-the-end.html\">");

  Page d{"d.htm"};  // empty

  Page e{"e.htm"};  // a link to a file that is no page itself
  e.target = "e.txt";
  e.link("e.html");

  Page sub{"sub.htm", true};
  return {a, big, c, d, e, sub};
}

std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) fds.insert(e.path().filename());
  return fds;
}

std::string message(const char* what, const std::string& name, int error) {
  return std::string("linkharvest: cannot ") + what + " '" + name + "': " + std::strerror(error);
}

// The message for a lock that another process holds.
std::string locked(const char* what, const std::string& name) {
  return std::string("linkharvest: cannot ") + what + " '" + name +
         "': In use by another process (locked)";
}

// The names the run uses for the new output before it takes the output's name: the unnamed file,
// the temporary name, or the unnamed file's name under /proc.
bool is_new_output(const std::string& name) {
  return name == kUnnamedFile || name.rfind(".vystup.txt.", 0) == 0 ||
         name.rfind("/proc/self/fd/", 0) == 0;
}

std::set<std::string> folder_names() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename());
  return names;
}

struct Outcome {
  int status = -1;
  std::vector<std::string> messages;
  std::string output;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "status " << o.status << ", output of " << o.output.size() << " bytes";
    for (const std::string& m : o.messages) os << "\n  " << m;
    return os;
  }
};

// What openat2 answers for the flag that opens regular files only (bit 32), when a page's open
// fails with it: the name holds no regular file.
constexpr int kNotRegular = 134;

// How a run of the sweep meets the system: with the unnamed files of the file system, or as where
// the file system refuses them; with pages opened by one openat2 that opens regular files only,
// or, as on a kernel without that flag, looked at and reopened.
struct SweepSetting {
  bool named = false;
  RegularFlag regular_flag = RegularFlag::kHonoured;
  bool proc = true;  // false: as where /proc is not mounted
};

class FaultSweepTest : public ::testing::TestWithParam<SweepSetting> {
 protected:
  // Sets `calls` up as the parameter says.
  static void prepare(FaultyPosixCalls& calls) {
    calls.refuse_unnamed_files = GetParam().named;
    calls.regular_flag = GetParam().regular_flag;
    calls.hide_proc = !GetParam().proc;
  }

  // Runs in a child process, without a core file, calling `fault` at the new output's second
  // write, when it is half written; returns the child's wait status.
  static int status_of_a_run_faulted_mid_write(const std::function<void()>& fault) {
    const pid_t pid = fork();
    if (pid == 0) {
      const struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      FaultyPosixCalls calls;
      prepare(calls);
      int writes = 0;
      calls.shorten_write = [&](std::size_t n) {
        if (++writes == 2) fault();
        return n;
      };
      run(ShortString(), [](std::string_view) {});
      _exit(0);
    }
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    return wstatus;
  }

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    home_ = fs::current_path();
    fs::current_path(dir_.path());

    // A first run learns the block sizes, so that the fixture spans several blocks whatever
    // they are.
    lay_out(fixture(1 << 20, 1 << 20, 1));
    names_ = folder_names();
    names_.insert(kOutput);
    FaultyPosixCalls probe;
    harvest(probe);
    ASSERT_GT(probe.largest_read_asked, 0u);
    ASSERT_GT(probe.largest_write_asked, 0u);
    fs::remove_all("big.html");

    pages_ = fixture(probe.largest_read_asked, probe.largest_write_asked, 3);
    lay_out(pages_);
    names_ = folder_names();
    names_.insert(kOutput);
    for (const Page& p : pages_) full_ += p.output();

    FaultyPosixCalls clean_calls;
    clean_ = harvest(clean_calls);
    ASSERT_EQ(clean_, (Outcome{kExitSuccess, {}, full_}));
    ASSERT_GE(clean_calls.count(Call::kWrite), 3) << "the output should span several blocks";
    for (int c = 0; c < kCallKinds; ++c) clean_counts_[c] = clean_calls.count(static_cast<Call>(c));
  }

  void TearDown() override { fs::current_path(home_); }

  static void lay_out(const std::vector<Page>& pages) {
    for (const Page& p : pages) {
      if (p.directory) {
        fs::create_directory(p.name);
      } else if (!p.target.empty()) {
        write_file(p.target, p.bytes);
        fs::remove(p.name);
        fs::create_symlink(p.target, p.name);
      } else {
        write_file(p.name, p.bytes);
      }
    }
    write_file("notes.txt", "<a href=\"not-a-page.html\">");
  }

  // One run over the fixture through `calls`, with the checks that hold after every run.
  Outcome harvest(FaultyPosixCalls& calls) {
    prepare(calls);
    write_file(kOutput, kPrevious);
    // Owned by someone else where the test may give it away: the new output takes the owner.
    if (geteuid() == 0) {
      EXPECT_EQ(chown(kOutput, 1, 1), 0);
    }
    const std::set<std::string> before = open_descriptors();
    Outcome o;
    o.status = run(ShortString(), [&](std::string_view m) { o.messages.emplace_back(m); });
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
    EXPECT_EQ(calls.still_open(), std::vector<std::string>{});
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    EXPECT_EQ(inoutres, 0);
    EXPECT_EQ(folder_names(), names_) << "a temporary file was left, or the output lost";
    o.output = read_file(kOutput);
    return o;
  }

  // The full output with the page `name` cut to its first `read` bytes (0: not read at all).
  std::string output_with(const std::string& name, std::size_t read) const {
    std::string out;
    for (const Page& p : pages_) out += p.output(p.name == name ? read : std::string::npos);
    return out;
  }

  // The outcome that the failure of `calls.fault` at `calls.hit` calls for.
  Outcome expected(const FaultyPosixCalls& calls) const {
    const Call call = calls.fault.call;
    const int error = calls.fault.error;
    Hit hit = calls.hit;
    // A call on a link's target is one on the page that links to it.
    for (const Page& p : pages_) {
      if (!p.target.empty() && hit.file == p.target) hit.file = p.name;
    }
    // A folder that cannot be listed at all gives no output to put in place of the previous one.
    if (call == Call::kOpendir) {
      return {kExitFailure, {message("read directory", ".", error)}, kPrevious};
    }
    if (call == Call::kReaddir) {
      // The entries listed before the failure are harvested; the listing is then reported. A
      // listing that failed before it gave any entry is one that could not be listed.
      std::string out;
      bool any = false;
      for (const Page& p : pages_) {
        if (std::count(calls.listed.begin(), calls.listed.end(), p.name) == 0) continue;
        any = true;
        out += p.output();
      }
      return {kExitFailure, {message("read directory", ".", error)}, any ? out : kPrevious};
    }
    // A page, a listing, the folder or the previous output loses nothing when it is closed; the
    // old output's owner, mode and attributes are given to the new one as far as allowed.
    if (call == Call::kClosedir || call == Call::kFchown || call == Call::kFchmod ||
        call == Call::kFlistxattr || call == Call::kFgetxattr || call == Call::kFsetxattr ||
        (call == Call::kClose && !is_new_output(hit.file))) {
      return clean_;
    }
    // Refusals with a way round: a folder that may not be read is not locked, nor looked at for
    // its sticky bit; an output or page that /proc does not reach (or reaches with no descriptor
    // to spare) is opened by its name; a name that is gone is made anew; without /proc the new
    // file is named, or the unnamed file linked by its descriptor. (A new file refused in a folder
    // that the kernel lets this process write is no such refusal: the run fails, below.)
    if (call == Call::kOpen && error == EACCES && hit.file == ".") return clean_;
    if (call == Call::kFstat && hit.file == ".") return clean_;
    if ((call == Call::kOpen || call == Call::kOpenat) && hit.through_proc &&
        (error == ENOENT || error == EMFILE)) {
      return clean_;
    }
    // /proc/self/fd that cannot be opened or shown to be a procfs is not used: names are reopened
    // by name; without /proc/thread-self/fd no thread takes a descriptor table of its own. A
    // kernel that lacks openat2 (ENOSYS) or its flags (EINVAL) has pages looked at and reopened;
    // the empty name is the question that tells, whose other answers say it has both.
    if ((call == Call::kOpen || call == Call::kFstatfs) &&
        (hit.file == "/proc/self/fd" || hit.file == "/proc/thread-self/fd")) {
      return clean_;
    }
    if (call == Call::kOpenat2 && (hit.file.empty() || error == EINVAL || error == ENOSYS)) {
      return clean_;
    }
    // A kernel without close_range gives no worker a descriptor table of its own.
    if (call == Call::kCloseRange) return clean_;
    // A page that openat2 finds to be no regular file is no page, said by nobody.
    if (call == Call::kOpenat2 && error == kNotRegular &&
        GetParam().regular_flag == RegularFlag::kHonoured) {
      return {kExitSuccess, {}, output_with(hit.file, 0)};
    }
    if (call == Call::kOpen && error == ENOENT && hit.file == kOutput &&
        (hit.open_flags & O_PATH) != 0) {
      return clean_;
    }
    // Without /proc an unnamed file could not be named at the end: it is dropped at once.
    if (call == Call::kClose && hit.file == kUnnamedFile && !GetParam().proc) return clean_;
    if (call == Call::kFstatat && hit.through_proc) return clean_;
    if (call == Call::kLinkat && error == ENOENT) return clean_;
    // A folder that cannot be locked for another reason than a holder is not locked.
    if (call == Call::kFlock && hit.file == "." && error != EWOULDBLOCK) return clean_;

    if (hit.file == kOutput || hit.file == "." || is_new_output(hit.file)) {
      // Whatever fails, the previous output stays as it was.
      if (call == Call::kWrite || call == Call::kClose || call == Call::kLinkat ||
          call == Call::kRename) {
        return {kExitFailure, {message("write", kOutput, error)}, kPrevious};
      }
      if (call == Call::kFlock && error == EWOULDBLOCK) {
        return {kExitFailure, {locked("create", kOutput)}, kPrevious};
      }
      return {kExitFailure, {message("create", kOutput, error)}, kPrevious};
    }
    if (call == Call::kRead) {
      return {kExitFailure, {message("read", hit.file, error)}, output_with(hit.file, hit.offset)};
    }
    if (call == Call::kFlock && error == EWOULDBLOCK) {
      return {kExitFailure, {locked("open", hit.file)}, output_with(hit.file, 0)};
    }
    return {kExitFailure, {message("open", hit.file, error)}, output_with(hit.file, 0)};
  }

  // Runs the fixture once for every call of kind `call`, the k-th run failing the k-th call
  // with `error`, until a run has no such call left; `check` judges each run. Returns the number
  // of calls hit.
  template <typename Check>
  int sweep(Call call, int error, const Check& check) {
    int k = 1;
    for (;; ++k) {
      SCOPED_TRACE(std::string(call_name(call)) + " #" + std::to_string(k) + " failing with " +
                   std::strerror(error));
      FaultyPosixCalls calls;
      calls.fault = Fault{call, k, error};
      const Outcome o = harvest(calls);
      if (!calls.hit.happened) break;
      check(calls, o);
    }
    // A fault changes nothing before it, so the k-th call exists exactly when the clean run has it.
    EXPECT_EQ(k - 1, clean_count(call)) << call_name(call);
    return k - 1;
  }

  int clean_count(Call c) const { return clean_counts_[static_cast<int>(c)]; }

  TempDir dir_{"linkharvest-sweep-"};
  fs::path home_;
  std::set<std::string> names_;  // the folder's names before and after each run
  std::vector<Page> pages_;
  std::string full_;                   // the output of a run in which nothing fails
  Outcome clean_;                      // that run
  int clean_counts_[kCallKinds] = {};  // the calls of that run, by kind
};

TEST_P(FaultSweepTest, EveryCallFailedInTurn) {
  // Each kind of call with the reasons it fails for in the field.
  const struct {
    Call call;
    int error;
  } kFailures[] = {
      {Call::kOpen, EACCES},         {Call::kOpen, ENOENT},       {Call::kOpen, EMFILE},
      {Call::kOpen, ENOSPC},         {Call::kFlock, EWOULDBLOCK}, {Call::kFlock, ENOLCK},
      {Call::kFstat, EIO},           {Call::kFstatat, EACCES},    {Call::kFstatat, EIO},
      {Call::kFchmod, EIO},          {Call::kFchown, EPERM},      {Call::kLinkat, ENOENT},
      {Call::kLinkat, ENOSPC},       {Call::kLinkat, EIO},        {Call::kRename, EIO},
      {Call::kRename, EBUSY},        {Call::kUnlink, EIO},        {Call::kRead, EIO},
      {Call::kWrite, ENOSPC},        {Call::kWrite, EIO},         {Call::kWrite, EFBIG},
      {Call::kClose, EIO},           {Call::kClose, ENOSPC},      {Call::kOpendir, EACCES},
      {Call::kOpendir, EMFILE},      {Call::kReaddir, EIO},       {Call::kClosedir, EIO},
      {Call::kFlistxattr, EIO},      {Call::kFgetxattr, EIO},     {Call::kFsetxattr, EPERM},
      {Call::kOpenat, ENOENT},       {Call::kOpenat, EACCES},     {Call::kOpenat, EMFILE},
      {Call::kOpenat2, ENOENT},      {Call::kOpenat2, EACCES},    {Call::kOpenat2, EMFILE},
      {Call::kOpenat2, ELOOP},       {Call::kOpenat2, EINVAL},    {Call::kOpenat2, ENOSYS},
      {Call::kOpenat2, kNotRegular}, {Call::kFstatfs, EIO},       {Call::kFstatfs, ENOSYS},
      {Call::kReadlinkat, EIO},      {Call::kFaccessat, EIO},     {Call::kCloseRange, ENOSYS},
      {Call::kCloseRange, EINVAL},
  };
  int runs = 0;
  for (const auto& f : kFailures) {
    runs += sweep(f.call, f.error, [&](const FaultyPosixCalls& calls, const Outcome& o) {
      EXPECT_EQ(o, expected(calls));
      const bool output_side = calls.hit.file == kOutput || is_new_output(calls.hit.file);
      if (output_side && f.call != Call::kClose && expected(calls) != clean_) {
        // Once the output has failed, no page is opened and nothing more is written.
        EXPECT_EQ(calls.opened_after_hit, std::vector<std::string>{});
        EXPECT_EQ(calls.writes_after_hit, 0);
      }
    });
  }
  int calls = 0;
  for (Call c : kPosixCalls) calls += clean_count(c);
  std::cout << "[ sweep ] " << runs << " runs, each failing one of the " << calls
            << " calls of a clean run (" << clean_count(Call::kRead) << " reads, "
            << clean_count(Call::kWrite) << " writes)\n";
}

TEST_P(FaultSweepTest, InterruptedCallsAreNoFailures) {
  for (Call c : kPosixCalls) {
    sweep(c, EINTR, [&](const FaultyPosixCalls&, const Outcome& o) { EXPECT_EQ(o, clean_); });
  }
}

TEST_P(FaultSweepTest, ShortReadsAndWritesAreNoFailures) {
  const auto one = [](std::size_t) -> std::size_t { return 1; };
  const auto half = [](std::size_t n) { return (n + 1) / 2; };
  const auto one_less = [](std::size_t n) { return n > 1 ? n - 1 : n; };
  for (const auto& shorten : {+one, +half, +one_less}) {
    FaultyPosixCalls writes;
    writes.shorten_write = shorten;
    EXPECT_EQ(harvest(writes), clean_);
    FaultyPosixCalls reads;
    reads.shorten_read = shorten;
    EXPECT_EQ(harvest(reads), clean_);
  }
}

TEST_P(FaultSweepTest, ASignalMidRunLeavesThePreviousOutputAndNoTemporaryName) {
  // Every signal whose default ends the process, a real-time one among them, and those of
  // program errors where no sanitizer has taken them.
  std::vector<int> signals = {SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2,
                              SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,  SIGTRAP, SIGRTMIN + 1};
  if (!kSanitized) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGILL, SIGFPE});
  for (const int sig : signals) {
    write_file(kOutput, kPrevious);
    const int wstatus = status_of_a_run_faulted_mid_write([sig] { raise(sig); });
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << strsignal(sig);
    EXPECT_EQ(read_file(kOutput), kPrevious) << strsignal(sig);
    EXPECT_EQ(folder_names(), names_) << strsignal(sig);
  }
}

TEST_P(FaultSweepTest, ASignalIgnoredFromTheStartStaysIgnored) {
  write_file(kOutput, kPrevious);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGUSR1, SIG_IGN);
    FaultyPosixCalls calls;
    prepare(calls);
    int writes = 0;
    calls.shorten_write = [&](std::size_t n) {
      if (++writes == 2) raise(SIGUSR1);
      return n;
    };
    _exit(run(ShortString(), [](std::string_view) {}));
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == kExitSuccess);
  EXPECT_EQ(read_file(kOutput), full_);
}

// Only a folder that refuses new files to the process has the previous output written in place,
// and it is emptied only when the run writes its first byte, looked at again just before: a run
// that fails before that, or a file that has another name by then, keeps what it held.
TEST_P(FaultSweepTest, AnOutputWrittenInPlaceLosesNothingBeforeTheRunWrites) {
  const TempDir elsewhere{"linkharvest-sweep-elsewhere-"};
  const std::string second = (fs::path(elsewhere.path()) / "second").string();
  // What changes the output's names while the run goes on.
  enum Change : std::uint8_t {
    kNothing,
    kNameGoesAtTheLock,       // the folder's name goes just after the lock, the second stays
    kSecondNameAtTheListing,  // a second name elsewhere is made as the listing starts
  };
  const struct {
    const char* what;
    int refusal;          // the refusal of every new file
    bool folder_refuses;  // the kernel says the folder may not be written
    Fault fault;
    Change change;
    int status;
    std::string message;  // "" for none
    bool written;         // the file holds the run's output, else the previous one
  } cases[] = {
      {"a folder that refuses new files", EACCES, true, Fault{}, kNothing, 0, "", true},
      {"the listing lost before the first byte", EACCES, true, Fault{Call::kOpendir, 1, EIO},
       kNothing, 1, message("read directory", ".", EIO), false},
      {"a refusal (EPERM) in a folder that may be written, as FAT's full root directory", EPERM,
       false, Fault{}, kNothing, 1, message("create", kOutput, EPERM), false},
      {"a refusal (EACCES) in a folder that may be written", EACCES, false, Fault{}, kNothing, 1,
       message("create", kOutput, EACCES), false},
      {"a second name elsewhere whose folder name goes right after the lock", EACCES, true, Fault{},
       kNameGoesAtTheLock, 1, message("create", kOutput, EACCES), false},
      {"a second name made elsewhere once the listing starts", EACCES, true, Fault{},
       kSecondNameAtTheListing, 1, message("write", kOutput, EACCES), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(second);
    write_file(kOutput, kPrevious);
    if (c.change == kNameGoesAtTheLock) fs::create_hard_link(kOutput, second);
    FaultyPosixCalls calls;
    prepare(calls);
    calls.refuse_new_files = c.refusal;
    calls.folder_refuses_writes = c.folder_refuses;
    calls.fault = c.fault;
    bool changed = false;
    calls.before = [&](Call call, const std::string& name) {
      if (changed) return;
      if (c.change == kNameGoesAtTheLock && call == Call::kFlock && name == kOutput) {
        changed = true;
        EXPECT_EQ(::unlink(kOutput), 0);
      } else if (c.change == kSecondNameAtTheListing && call == Call::kOpendir) {
        changed = true;
        EXPECT_EQ(::link(kOutput, second.c_str()), 0);
      }
    };
    const std::set<std::string> before = open_descriptors();
    std::vector<std::string> messages;
    const int status = run(ShortString(), [&](std::string_view m) { messages.emplace_back(m); });
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    EXPECT_EQ(inoutres, 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(messages,
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    // The file the run was given, by whichever name it still has.
    const std::string file = fs::exists(kOutput) ? kOutput : second;
    EXPECT_EQ(read_file(file), c.written ? full_ : kPrevious);
    if (fs::exists(second)) {
      EXPECT_EQ(read_file(second), kPrevious) << "the file elsewhere";
    }
    fs::remove(second);
  }
}

// An access ACL that cannot be copied to the new output, or that cannot be known, leaves the new
// file's group and everybody else no permission bits: the mode alone, with the ACL's mask as its
// group bits, would give the owning group what only named entries had.
TEST_P(FaultSweepTest, AnAclThatCannotBeCopiedLeavesTheNewOutputNarrower) {
  constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  std::string acl(4, '\0');  // the header: the version, 2
  acl[0] = 2;
  for (const std::array<std::uint32_t, 3>& e : {std::array<std::uint32_t, 3>{kUserObj, 6, ~0u},
                                                {kUser, 6, 65534},
                                                {kGroupObj, 4, ~0u},
                                                {kMask, 6, ~0u},
                                                {kOther, 4, ~0u}}) {
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((e[0] >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((e[1] >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((e[2] >> (8 * i)) & 0xFF);
  }
  const Fault faults[] = {
      {Call::kFsetxattr, 1, EPERM},  // the ACL's copy
      {Call::kFgetxattr, 1, EIO},    // the old file's ACL, read
      {Call::kFlistxattr, 1, EIO},   // the old file's attributes, listed
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(call_name(f.call));
    write_file(kOutput, kPrevious);
    if (::setxattr(kOutput, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    FaultyPosixCalls calls;
    prepare(calls);
    calls.fault = f;
    const int status = run(ShortString(), [](std::string_view) {});
    EXPECT_TRUE(calls.hit.happened);
    EXPECT_EQ(status, kExitSuccess);
    EXPECT_EQ(read_file(kOutput), full_);
    struct stat st {};
    ASSERT_EQ(::stat(kOutput, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Uses up the stack of the calling thread, a frame at a time, until it faults.
int use_up_the_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // Never true: the compiler cannot know it, so it keeps the call and the frame.
  if (depth == std::numeric_limits<int>::max()) return frame[0];
  return use_up_the_stack(depth + 1) + frame[0];
}

TEST_P(FaultSweepTest, AFaultWithTheStackUsedUpLeavesNoTemporaryName) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer takes the fault itself";
  write_file(kOutput, kPrevious);
  // The stack runs out while the new output is half written, leaving the handler none.
  const int wstatus = status_of_a_run_faulted_mid_write([] { use_up_the_stack(0); });
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGSEGV) << wstatus;
  EXPECT_EQ(read_file(kOutput), kPrevious);
  EXPECT_EQ(folder_names(), names_);
}

INSTANTIATE_TEST_SUITE_P(NewFile, FaultSweepTest,
                         ::testing::Values(SweepSetting{false, RegularFlag::kHonoured},
                                           SweepSetting{true, RegularFlag::kHonoured},
                                           SweepSetting{false, RegularFlag::kUnknown},
                                           SweepSetting{true, RegularFlag::kUnknown},
                                           SweepSetting{false, RegularFlag::kNoOpenat2},
                                           SweepSetting{false, RegularFlag::kUnknown, false}),
                         [](const ::testing::TestParamInfo<SweepSetting>& info) {
                           const SweepSetting& s = info.param;
                           std::string name = s.named ? "Named" : "Unnamed";
                           if (s.regular_flag == RegularFlag::kHonoured) name += "RegularOnly";
                           if (s.regular_flag == RegularFlag::kUnknown) name += "LookAndReopen";
                           if (s.regular_flag == RegularFlag::kNoOpenat2) name += "WithoutOpenat2";
                           return s.proc ? name : name + "WithoutProc";
                         });

}  // namespace
}  // namespace linkharvest
