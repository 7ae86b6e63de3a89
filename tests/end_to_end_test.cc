// The cases both programs run, as one table: the built program in a temporary directory of pages,
// "vystup.txt" compared byte for byte. Where the platforms differ (the system's reasons, how
// another process holds a file, the order of the pages, the help text), the case takes it from
// the platform's facts (end_to_end.h).
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "end_to_end.h"

namespace linkharvest {
namespace {

namespace fs = std::filesystem;

// One run of the program and what it must do.
struct Scenario {
  std::string name{};  // letters and digits only
  // Lays out the directory of pages before the run; given the fixture's path of a name.
  std::function<void(const std::function<std::string(const std::string&)>& path)> lay_out{};
  std::vector<std::string> args{};
  // Held from before the run until after it: the path of "vystup.txt" is given. May be empty.
  std::function<std::shared_ptr<void>(const std::string& output)> during{};
  int status = 0;
  std::string errors{};   // on standard error
  std::string printed{};  // on standard output
  // What "vystup.txt" holds after the run (it must exist); nullopt: not looked at.
  std::optional<std::string> output{};
  bool no_output = false;  // "vystup.txt" must not exist after the run
  // Standard output is a pipe whose reader has gone before the run; what it printed is lost.
  bool reader_gone = false;
  // Files that must hold these bytes after the run, by their paths from the folder of pages.
  std::map<std::string, std::string> kept{};
  // What each page gives, by its name: "vystup.txt" must hold them in the order the run visits
  // the pages. Empty: not looked at.
  std::map<std::string, std::string> by_page{};
};

std::string cannot(const std::string& what, const std::string& name, const std::string& reason) {
  return std::string(kMessagePrefix) + "cannot " + what + " '" + name + "': " + reason + "\n";
}

// The note for a mask that looks like an option and that no value held.
std::string unmatched_note(const std::string& mask) {
  return std::string(kMessagePrefix) + "no link holds the mask '" + mask +
         "'; a first argument is a mask (linkharvest --help)\n";
}

using PathOf = std::function<std::string(const std::string&)>;

void put(const PathOf& path, const std::string& name, const std::string& data) {
  write_file(path(name), data);
}

// Names that the system's path rules would rewrite are each the page they name, read as it
// stands: one with a trailing dot or space beside the page the rules would make of it, and names
// of devices (in any letter case, with any extension), which no device reads in its place.
void add_literal_name_scenarios(const EndToEndPlatform& p, std::vector<Scenario>& all) {
  const auto link_of = [](const std::string& name) { return "<a href=\"" + name + ".x\">"; };
  Scenario trailing{.name = "ATrailingDotOrSpaceNamesAPageOfItsOwn",
                    .lay_out = [literal_file = p.literal_file, link_of](const PathOf& path) {
                      for (const char* n : {"dup.htm", "dup.htm.", "dup.htm "}) {
                        literal_file(path(n), link_of(n));
                      }
                    }};
  for (const char* n : {"dup.htm", "dup.htm.", "dup.htm "}) {
    trailing.by_page[n] = std::string(n) + ".x\r\n";
  }
  all.push_back(trailing);
  const struct {
    const char* name;  // for the case's name
    const char* page;
  } devices[] = {
      {"Nul", "nul.html"}, {"NulInCapitals", "NUL.HTM"}, {"NulWithTwoExtensions", "nul.txt.htm"},
      {"Aux", "aux.htm"},  {"Com1", "com1.htm"},         {"Con", "con.htm"},
      {"Prn", "prn.htm"},  {"Lpt1", "lpt1.htm"},
  };
  for (const auto& d : devices) {
    all.push_back({.name = std::string("ADeviceNameIsAPage") + d.name,
                   .lay_out = [literal_file = p.literal_file, link_of, page = std::string(d.page)](
                                  const PathOf& path) { literal_file(path(page), link_of(page)); },
                   .output = std::string(d.page) + ".x\r\n"});
  }
}

std::vector<Scenario> make_scenarios(const EndToEndPlatform& p) {
  std::vector<Scenario> all;
  // A page, and a page b.htm that is a second name of the output: it cannot be read.
  const auto page_is_the_output = [second_name = p.second_name](const PathOf& path) {
    put(path, "a.htm", "<a href=\"a.html\">");
    put(path, "vystup.txt", "");
    second_name(path("vystup.txt"), path("b.htm"));
  };

  // The one argument is a mask, compared regardless of ASCII letter case and cut to 255 bytes;
  // later arguments are ignored.
  const auto argument_page = [](const PathOf& path) {
    put(path, "p.htm",
        "<a href=\"x.html\"><a href=\"#top\"><a href=\"http://A B\"><a href=\"it's\">"
        "<a href=\"\xc3\xa9.x\">");
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
    std::string errors = "";
  } masks[] = {
      {"NoMask", {}, "x.html\r\n\xc3\xa9.x\r\n"},
      {"EmptyMask", {""}, "x.html\r\n\xc3\xa9.x\r\n"},
      {"FragmentMask", {"#"}, "#top\r\n"},
      {"MaskWithASpaceAndALaterWord", {"http://a b", "ignored"}, "http://A B\r\n"},
      {"Apostrophe", {"'"}, "it's\r\n"},
      {"DashMask", {"-x"}, "", unmatched_note("-x")},
      // e with an acute accent in UTF-8, the encoding of both programs' command lines; its
      // capital does not match, as only ASCII letters are compared regardless of case.
      {"HighBytes", {"\xc3\xa9"}, "\xc3\xa9.x\r\n"},
      {"HighBytesKeepTheirCase", {"\xc3\x89"}, ""},
      {"MaskCutTo255Bytes", {std::string(255, 'x') + "!"}, ""},
  };
  for (const auto& m : masks) {
    all.push_back({.name = std::string("Arguments") + m.name,
                   .lay_out = argument_page,
                   .args = m.args,
                   .errors = m.errors,
                   .output = m.expected});
  }

  // Words that look like options are masks; only the whole "--help" and "--version" (and "/?" on
  // Windows) ask for a text. One that starts as an option does (with "-", and on Windows "/" too)
  // and that no value holds gets a note, after the run: the output and the status stay.
  const auto option_page = [](const PathOf& path) {
    put(path, "p.htm",
        "<a href=\"a-x.html\"><a href=\"docs/--help.txt\"><a href=\"q.php/?id=1\">"
        "<a href=\"--VERSION.x\"><a href=\"-h.y\"><a href=\"plain.html\">");
  };
  enum class Note { kNone, kBoth, kWindows };
  const struct {
    const char* name;
    std::string mask;
    std::string expected;
    Note note = Note::kNone;
  } option_like[] = {
      {"Dash", "-x", "a-x.html\r\n"},
      {"UpperHelp", "--HELP", "docs/--help.txt\r\n"},
      {"MixedHelp", "--Help", "docs/--help.txt\r\n"},
      {"MixedVersion", "--Version", "--VERSION.x\r\n"},
      {"ShortDash", "-h", "docs/--help.txt\r\n-h.y\r\n"},
      {"ShortVersion", "-V", "--VERSION.x\r\n"},
      {"TwoDashes", "--", "docs/--help.txt\r\n--VERSION.x\r\n"},
      {"DashQuestion", "-?", "", Note::kBoth},
      {"HelpAndSpace", "--help ", "", Note::kBoth},
      {"SpaceAndHelp", " --help", ""},
      {"HelpAndEquals", "--help=", "", Note::kBoth},
      {"OneDashHelp", "-help", "docs/--help.txt\r\n"},
      {"SlashH", "/h", "", Note::kWindows},
      {"SlashQuestionAndMore", "/?i", "q.php/?id=1\r\n"},
      {"SlashQuestionAndOther", "/?x", "", Note::kWindows},
  };
  for (const auto& o : option_like) {
    const bool noted = o.note == Note::kBoth || (o.note == Note::kWindows && p.windows);
    all.push_back({.name = std::string("OptionLikeWordIsAMask") + o.name,
                   .lay_out = option_page,
                   .args = {o.mask},
                   .errors = noted ? unmatched_note(o.mask) : "",
                   .output = o.expected});
  }
  // The note comes after the run's own messages and leaves its failure status; a run that put no
  // output in place has looked at no value, and says nothing of the mask.
  all.push_back({.name = "AnOptionLikeMaskNoteFollowsTheMessages",
                 .lay_out = page_is_the_output,
                 .args = {"-h"},
                 .status = 1,
                 .errors = cannot("open", "b.htm", p.page_is_the_output) + unmatched_note("-h"),
                 .output = ""});
  all.push_back({.name = "AnOptionLikeMaskWithoutAnOutputHasNoNote",
                 .lay_out =
                     [](const PathOf& path) {
                       put(path, "a.htm", "<a href=\"a.html\">");
                       fs::create_directory(path("vystup.txt"));
                     },
                 .args = {"-h"},
                 .status = 1,
                 .errors = cannot("create", "vystup.txt", p.output_is_a_directory)});
  if (!p.windows) {
    all.push_back({.name = "OptionLikeWordIsAMaskSlashQuestion",
                   .lay_out = option_page,
                   .args = {"/?"},
                   .output = "q.php/?id=1\r\n"});
  }

  // --help and --version print on standard output and touch neither the output nor any page.
  struct Text {
    const char* name;
    std::vector<std::string> args;
    std::string printed;
  };
  std::vector<Text> texts = {
      {"Help", {"--help"}, p.help},
      {"Version", {"--version"}, p.version},
      {"HelpBeforeVersion", {"--help", "--version"}, p.help},
      {"VersionAndAWord", {"--version", "x"}, p.version},
  };
  if (p.windows) {
    texts.push_back({"SlashQuestion", {"/?"}, p.help});
    texts.push_back({"SlashQuestionAndAWord", {"/?", "x"}, p.help});
  }
  for (const Text& t : texts) {
    const auto one_page = [](const PathOf& path) { put(path, "a.htm", "<a href=\"a.html\">"); };
    all.push_back({.name = std::string("PrintsTheText") + t.name,
                   .lay_out = one_page,
                   .args = t.args,
                   .printed = t.printed,
                   .no_output = true});
    all.push_back({.name = std::string("PrintsTheText") + t.name + "AndKeepsTheOutput",
                   .lay_out =
                       [one_page](const PathOf& path) {
                         one_page(path);
                         put(path, "vystup.txt", "previous\r\n");
                       },
                   .args = t.args,
                   .printed = t.printed,
                   .output = "previous\r\n"});
    // A reader that stops early (| head -0) ends it quietly and successfully.
    all.push_back({.name = std::string("PrintsTheText") + t.name + "ToAReaderThatHasGone",
                   .lay_out = one_page,
                   .args = t.args,
                   .no_output = true,
                   .reader_gone = true});
  }

  // An existing output is replaced; a folder without a page (a directory named like one is none)
  // gives an empty one.
  all.push_back({.name = "AnExistingOutputIsReplacedAndNoPagesGiveAnEmptyOne",
                 .lay_out =
                     [](const PathOf& path) {
                       put(path, "vystup.txt", std::string(1000, 'o'));
                       fs::create_directory(path("dir.htm"));
                     },
                 .output = ""});

  all.push_back({.name = "TheOutputCannotBeCreated",
                 .lay_out =
                     [](const PathOf& path) {
                       put(path, "a.htm", "<a href=\"a.html\">");
                       fs::create_directory(path("vystup.txt"));
                     },
                 .status = 1,
                 .errors = cannot("create", "vystup.txt", p.output_is_a_directory)});

  // An output that another process holds is left as it was.
  for (const Holding& h : p.output_holders) {
    all.push_back({.name = "AHeldOutputIsLeftAsItWas" + h.name,
                   .lay_out =
                       [](const PathOf& path) {
                         put(path, "a.htm", "<a href=\"a.html\">");
                         put(path, "vystup.txt", "previous\r\n");
                       },
                   .during = h.hold,
                   .status = 1,
                   .errors = cannot("create", "vystup.txt", p.held_elsewhere),
                   .output = "previous\r\n"});
  }

  // A page that is a second name of the output is never read.
  all.push_back({.name = "APageThatIsTheOutputIsNeverRead",
                 .lay_out = page_is_the_output,
                 .status = 1,
                 .errors = cannot("open", "b.htm", p.page_is_the_output),
                 .output = "a.html\r\n"});

  // A link named "vystup.txt" is replaced, never written through: the file it points to, outside
  // the folder or a page of it, stays as it was; a page it points to is read (unless the system
  // can only open the link as its file, which then counts as the output and is never read).
  const std::string victim = "victim\r\n";
  all.push_back({.name = "ASymbolicLinkNamedLikeTheOutputIsReplaced",
                 .lay_out =
                     [symbolic_link = p.symbolic_link, victim](const PathOf& path) {
                       put(path, "a.htm", "<a href=\"a.html\">");
                       put(path, "../victim", victim);
                       symbolic_link("../victim", path("vystup.txt"));
                     },
                 .output = "a.html\r\n",
                 .kept = {{"../victim", victim}}});
  all.push_back({.name = "AHardLinkNamedLikeTheOutputIsReplaced",
                 .lay_out =
                     [victim](const PathOf& path) {
                       put(path, "a.htm", "<a href=\"a.html\">");
                       put(path, "../victim", victim);
                       fs::create_hard_link(path("../victim"), path("vystup.txt"));
                     },
                 .output = "a.html\r\n",
                 .kept = {{"../victim", victim}}});
  const std::string page_a = "<a href=\"a.html\">";
  const auto two_pages = [page_a](const PathOf& path) {
    put(path, "a.htm", page_a);
    put(path, "b.htm", "<a href=\"b.html\">");
  };
  all.push_back({.name = "AHardLinkBetweenTheOutputAndAPageKeepsThePage",
                 .lay_out =
                     [two_pages](const PathOf& path) {
                       two_pages(path);
                       fs::create_hard_link(path("a.htm"), path("vystup.txt"));
                     },
                 .status = 1,
                 .errors = cannot("open", "a.htm", p.page_is_the_output),
                 .output = "b.html\r\n",
                 .kept = {{"a.htm", page_a}}});
  Scenario link_to_a_page{.name = "ASymbolicLinkNamedLikeTheOutputToAPageKeepsThePage",
                          .lay_out =
                              [page_a, symbolic_link = p.symbolic_link](const PathOf& path) {
                                put(path, "a.htm", page_a);
                                symbolic_link("a.htm", path("vystup.txt"));
                              },
                          .output = "a.html\r\n",
                          .kept = {{"a.htm", page_a}}};
  if (p.output_link_is_followed) {
    link_to_a_page.status = 1;
    link_to_a_page.errors = cannot("open", "a.htm", p.page_is_the_output);
    link_to_a_page.output = "";
  }
  all.push_back(link_to_a_page);

  add_literal_name_scenarios(p, all);
  return all;
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = make_scenarios(end_to_end_platform());
  return all;
}

// A case of the table under one processor setting.
struct TableRun {
  std::size_t processors;
  std::size_t scenario;
};

void PrintTo(const TableRun& run, std::ostream* os) {
  *os << scenarios()[run.scenario].name << " on "
      << end_to_end_platform().processors[run.processors].name;
}

std::vector<TableRun> table_runs() {
  std::vector<TableRun> runs;
  for (std::size_t p = 0; p < end_to_end_platform().processors.size(); ++p) {
    for (std::size_t s = 0; s < scenarios().size(); ++s) runs.push_back({p, s});
  }
  return runs;
}

class EndToEndTable : public EndToEndFixture, public ::testing::TestWithParam<TableRun> {
 protected:
  void SetUp() override {
    processors_ = platform_.processors[GetParam().processors];
    make_dir();
  }
};

TEST_P(EndToEndTable, Runs) {
  const Scenario& s = scenarios()[GetParam().scenario];
  if (s.lay_out) s.lay_out([this](const std::string& name) { return path(name); });
  ProgramResult r;
  {
    const std::shared_ptr<void> held = s.during ? s.during(path("vystup.txt")) : nullptr;
    Command c{.words = {platform_.program}};
    c.words.insert(c.words.end(), s.args.begin(), s.args.end());
    c.output_reader_gone = s.reader_gone;
    r = run_command(std::move(c));
  }
  EXPECT_EQ(r.status, s.status);
  EXPECT_EQ(r.errors, s.errors);
  EXPECT_EQ(r.output, s.printed);
  if (s.output) {
    EXPECT_TRUE(fs::exists(path("vystup.txt")));
    EXPECT_EQ(output(), *s.output);
  }
  if (s.no_output) {
    EXPECT_FALSE(fs::exists(path("vystup.txt")));
  }
  for (const auto& [name, data] : s.kept) EXPECT_EQ(read_file(path(name)), data) << name;
  if (!s.by_page.empty()) {
    std::string in_run_order;
    for (const std::string& p : platform_.pages_in_order(dir_)) in_run_order += s.by_page.at(p);
    EXPECT_EQ(output(), in_run_order);
  }
  // Nothing is left beside the pages: the new output took its name, or was removed.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().filename().string().rfind(".vystup.txt.", 0), 0u) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, EndToEndTable, ::testing::ValuesIn(table_runs()),
                         [](const ::testing::TestParamInfo<TableRun>& info) {
                           return scenarios()[info.param.scenario].name + "_" +
                                  end_to_end_platform().processors[info.param.processors].name;
                         });

// The fixture site: each page alone, then all of them. The whole output is the pages' outputs in
// the order the run visits them, and in name order it is the site's expected output.
class EndToEndSite : public EndToEndFixture, public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    processors_ = platform_.processors[GetParam()];
    make_dir();
  }
};

TEST_P(EndToEndSite, FixtureSiteByteForByte) {
  const std::string site = platform_.fixtures + "/site";
  std::vector<std::pair<std::string, std::string>> named;  // upper-cased name, name
  for (const auto& entry : fs::directory_iterator(site)) {
    std::string name = entry.path().filename().string(), key = name;
    for (char& c : key) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
    if (key.find(".HTM") != std::string::npos) named.emplace_back(key, name);
  }
  std::sort(named.begin(), named.end());
  std::map<std::string, std::string> alone;
  std::string in_name_order;
  for (const auto& [key, p] : named) {
    fs::copy_file(fs::path(site) / p, path(p));
    const ProgramResult r = run();
    EXPECT_EQ(r.status, 0) << p;
    alone[p] = output();
    in_name_order += alone[p];
    fs::remove(path(p));
  }
  EXPECT_EQ(in_name_order, read_file(site + "/expected.txt"));

  for (const auto& entry : fs::directory_iterator(site)) {
    if (entry.path().filename() != "expected.txt") {
      fs::copy_file(entry.path(), path(entry.path().filename().string()));
    }
  }
  const ProgramResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.output, "");
  std::string in_run_order;
  for (const std::string& p : platform_.pages_in_order(dir_)) in_run_order += alone.at(p);
  EXPECT_EQ(output(), in_run_order);
}

std::vector<std::size_t> processor_settings() {
  std::vector<std::size_t> all(end_to_end_platform().processors.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

INSTANTIATE_TEST_SUITE_P(Both, EndToEndSite, ::testing::ValuesIn(processor_settings()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return end_to_end_platform().processors[info.param].name;
                         });

}  // namespace
}  // namespace linkharvest
