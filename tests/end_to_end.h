// What the end-to-end tests of both programs share: a fixture that runs the built program in a
// temporary directory of pages, and the facts in which the two platforms differ, as data. Each
// platform's test file (end_to_end_posix_test.cc, end_to_end_win32_test.cc) defines the facts and
// holds the cases only it can run; end_to_end_test.cc holds the cases both run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "files.h"
#include "program.h"
#include "temp_dir.h"

namespace linkharvest {

// A way for another process to hold a file while the program runs.
struct Holding {
  std::string name;  // for the test's name: letters and digits only
  // Takes the file at the path; it is let go when the returned object goes.
  std::function<std::shared_ptr<void>(const std::string& path)> hold;
};

// A setting of the processors the program may use.
struct Processors {
  std::string name;  // for the test's name: letters and digits only
  // Runs in the child before the program starts (POSIX); empty: as the test runs.
  std::function<void()> in_child;
};

// GoogleTest prints a case's processor setting by its name.
inline void PrintTo(const Processors& p, std::ostream* os) {
  *os << p.name;
}

struct EndToEndPlatform {
  std::string program;    // the built program
  std::string fixtures;   // tests/fixtures
  bool windows = false;   // "/?" asks for help, and the help text tells of it
  std::string separator;  // between a directory and a name in a path
  std::string help;       // the usage text
  std::string version;    // the version line
  // The system's reason when "vystup.txt" cannot be created as it is a directory.
  std::string output_is_a_directory;
  // The system's reason when a file is held in a way that conflicts with the program's open.
  std::string held_elsewhere;
  // The reason given for a page that is a second name of the output.
  std::string page_is_the_output;
  // Gives the existing file `existing` the second name `name` (a link the system follows).
  std::function<void(const std::string& existing, const std::string& name)> second_name;
  // Makes the file at `path` hold `data` under exactly the name the path ends in, which the
  // system's usual path rules may rewrite (Windows drops a trailing dot or space and takes "nul",
  // "con" or "com1" with any extension for a device).
  std::function<void(const std::string& path, const std::string& data)> literal_file;
  // Makes `name` a symbolic link to `target` (a path relative to the link's folder).
  std::function<void(const std::string& target, const std::string& name)> symbolic_link;
  // Whether a symbolic link named "vystup.txt" is opened as the file it points to, so that a page
  // it points to counts as the output (Wine: it cannot open a link itself).
  bool output_link_is_followed = false;
  // The pages of `dir` (names matching "*.htm*"; no directories) in the order the run visits them.
  std::function<std::vector<std::string>(const std::string& dir)> pages_in_order;
  // The ways another process holds "vystup.txt" so that the program cannot create it.
  std::vector<Holding> output_holders;
  // The processor settings each case runs under.
  std::vector<Processors> processors;
};

// Defined once for each platform.
const EndToEndPlatform& end_to_end_platform();

constexpr char kMessagePrefix[] = "linkharvest: ";

// A temporary directory of pages, and the program run in it.
class EndToEndFixture {
 protected:
  EndToEndFixture() : platform_(end_to_end_platform()) {}

  // Fails the test when its directory could not be made.
  void make_dir() {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path() + platform_.separator + "pages";
    std::filesystem::create_directories(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + platform_.separator + name; }
  void page(const std::string& name, const std::string& data) { write_file(path(name), data); }
  std::string output() const { return read_file(path("vystup.txt")); }

  // Runs the program with `args`; `in_child` as in Command, after the processor setting.
  ProgramResult run(const std::vector<std::string>& args = {},
                    const std::function<void()>& in_child = {}) {
    Command c;
    c.words = {platform_.program};
    c.words.insert(c.words.end(), args.begin(), args.end());
    c.in_child = in_child;
    return run_command(std::move(c));
  }
  // Runs `command` (the program, or a wrapper in front of it) in the directory of pages, under
  // the processor setting.
  ProgramResult run_command(Command c) {
    c.in_child = [setting = processors_.in_child, then = std::move(c.in_child)] {
      if (setting) setting();
      if (then) then();
    };
    return run_program(c, dir_);
  }

  const EndToEndPlatform& platform_;
  Processors processors_;
  TempDir temp_{"linkharvest-e2e-"};
  std::string dir_;
};

}  // namespace linkharvest
