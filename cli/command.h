// What every subcommand of `korval` shares: its options, parsed by getopt_long into one map;
// the library, found by one rule and loaded once; and text printed on standard output with
// its write errors reported.
#ifndef KORVAL_CLI_COMMAND_H_
#define KORVAL_CLI_COMMAND_H_

#include <map>
#include <string>
#include <vector>

#include "table.h"

namespace korval_cli {

// The options of one command: name -> value, flags mapped to "".
struct Options {
  std::string command;  // "like", "product", "fit"
  std::string usage;    // printed after a mistake in the options
  std::map<std::string, std::string> values;

  bool has(const std::string &name) const { return values.count(name) != 0; }
  const std::string &get(const std::string &name) const { return values.at(name); }
  // The value of a required option; a missing one is an error that shows the usage.
  const std::string &need(const std::string &name) const;
  // The value as a double; anything else is an error naming the option.
  double real(const std::string &name) const;
  // "korval COMMAND: what"
  UserError error(const std::string &what) const;
};

// Parses argv[2..] of `korval COMMAND`. Every command takes --out, --threads, --header,
// --no-header, --index-col and --help (or -h) besides `with_value` and `flags`. Options are
// spelt in full, as --name VALUE or --name=VALUE; each at most once; a value is never empty
// and never the next option. --header and --no-header exclude each other.
Options parse_options(const std::string &command, const std::string &usage, int argc, char **argv,
                      std::vector<std::string> with_value, std::vector<std::string> flags);

// --threads N (1 to 4096), else every core this process may use.
int thread_count(const Options &o);

// --header, --no-header and --index-col, for the data table.
ReadOptions data_options(const Options &o);

// Refuses two inputs both read from standard input ('-').
void one_standard_input(const Options &o, const std::vector<std::string> &inputs);

// The library, found by one rule for every command:
//   1. KORVAL_LIBRARY, when set and not empty. A value with a slash is a path (relative to
//      the current directory, or absolute); a bare name is looked up by dlopen(3) in its
//      search path (LD_LIBRARY_PATH, the system's library directories), never in the current
//      directory, which only a path such as ./KORVAL.so names.
//   2. KORVAL.so beside this executable (a build tree).
//   3. The installed one: KORVAL_INSTALLED_LIBDIR (bin/../lib) from this executable's folder.
std::string library_path();

class Library {
 public:
  // Loads the library of library_path(), or throws naming it and KORVAL_LIBRARY.
  Library();
  const std::string &path() const { return path_; }
  // The routine `name`; `why` names what needs it ("korval like", "--log").
  void *routine(const char *name, const std::string &why) const;
  // The routine `name`, or null when the library has none.
  void *find(const char *name) const;

 private:
  std::string path_;
  void *handle_ = nullptr;
};

// Writes text on standard output and flushes it; a failed write (a full disk, /dev/full, a
// closed pipe) is an error.
void print(const std::string &text);

}  // namespace korval_cli

#endif  // KORVAL_CLI_COMMAND_H_
