/*
 * Turns a subcommand's arguments into a checked map of options, finds and opens KORVAL.so, and
 * writes text to standard output, raising failures as UserError. parse_options comes first: the
 * Options it returns holds the command name and usage text that error() and need() put into later
 * messages, and thread_count, data_options and one_standard_input read the same map. The Library
 * constructor asks library_path() once and keeps the handle that routine() and find() search
 * afterwards.
 */
#include "command.h"

#include <dlfcn.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "work.h"

namespace korval_cli {

const std::string &Options::need(const std::string &name) const {
  // Testing first matters because get() uses map::at, which would throw std::out_of_range without
  // the usage. The reference returned points into `values`, so it lasts only as long as that
  // entry.
  if (!has(name)) throw error("missing --" + name + "\n" + usage);
  return get(name);
}

double Options::real(const std::string &name) const {
  double x;
  const std::string &text = need(name);
  if (!parse_real(text, &x)) throw error("--" + name + ": not a number: '" + text + "'");
  return x;
}

UserError Options::error(const std::string &what) const {
  return UserError("korval " + command + ": " + what);
}

Options parse_options(const std::string &command, const std::string &usage, int argc, char **argv,
                      std::vector<std::string> with_value, std::vector<std::string> flags) {
  with_value.insert(with_value.end(), {"out", "threads"});
  flags.insert(flags.end(), {"help", "header", "no-header", "index-col"});
  Options o;
  o.command = command;
  o.usage = usage;
  // getopt_long's table: val is the index into `names`.
  std::vector<std::string> names = with_value;
  // Value options come before flags, so an index below with_value.size() means "takes an
  // argument". For fit, five options plus out and threads fill 0 to 6, and reml is 7. The indices
  // must stay below 58, the code of ':', since getopt_long returns them alongside ':', '?' and
  // 'h'.
  names.insert(names.end(), flags.begin(), flags.end());
  // The table borrows c_str() pointers from `names`, which must not change while the loop below
  // runs.
  std::vector<option> table;
  for (std::size_t i = 0; i < names.size(); ++i)
    table.push_back({names[i].c_str(), i < with_value.size() ? required_argument : no_argument,
                     nullptr, int(i)});
  table.push_back({nullptr, 0, nullptr, 0});
  // argv[1] is the command: the options start after it. '+' stops at the first operand, ':'
  // reports a missing value apart from an unknown option; opterr = 0 keeps getopt quiet.
  opterr = 0;
  optind = 2;
  for (;;) {
    // Taken before the call, since getopt_long moves optind on; argv[at] is then the argument
    // being parsed. It may be read only after the -1 test, as at the end of the line argv[at] is
    // null.
    const int at = optind;
    int index = -1;
    const int c = getopt_long(argc, argv, "+:h", table.data(), &index);
    if (c == -1) break;
    const std::string arg = argv[at];
    if (c == '?') {
      // optopt is also nonzero for a known long flag given a value, so the "--" prefix is what
      // tells a short option from a long one.
      if (optopt != 0 && arg.compare(0, 2, "--") != 0)
        throw o.error("unknown option -" + std::string(1, char(optopt)) + "\n" + usage);
      // Cuts the leading dashes and any "=value": in "--reml=1" the '=' is at 6, so four
      // characters from 2 give "reml".
      const std::string name =
          arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
      // A flag given a value is refused as getopt refuses it, but said plainly.
      if (std::find(flags.begin(), flags.end(), name) != flags.end())
        throw o.error("--" + name + " takes no value");
      throw o.error("unknown option --" + name + "\n" + usage);
    }
    if (c == ':') {
      throw o.error(arg.compare(0, 2, "--") == 0
                        ? arg + " needs a value"
                        : "-" + std::string(1, char(optopt)) + " needs a value");
    }
    const std::string name = c == 'h' ? std::string("help") : names[std::size_t(c)];
    // getopt_long takes an unambiguous abbreviation (--dat for --data); the options are
    // spelt in full here, so that adding an option never changes what an old line means.
    const std::string written = arg.substr(0, arg.find('='));
    if (c != 'h' && written != "--" + name)
      throw o.error("unknown option " + written + "\n" + usage);
    if (o.has(name)) throw o.error("--" + name + " given twice");
    std::string value;
    if (optarg) {
      // optind has moved by two only when the value was a separate argument, so --out=--x still
      // passes as a deliberate value.
      value = optarg;
      // "--out --threads 2": the value of --out was left out.
      if (optind == at + 2 && value.compare(0, 2, "--") == 0)
        throw o.error("--" + name + " needs a value");
      if (value.empty()) throw o.error("--" + name + ": empty value");
    }
    o.values[name] = value;
  }
  if (optind < argc) throw o.error("unexpected argument '" + std::string(argv[optind]) + "'");
  if (o.has("header") && o.has("no-header"))
    throw o.error("give at most one of --header and --no-header");
  return o;
}

int thread_count(const Options &o) {
  if (!o.has("threads")) return available_cores();
  const std::string &text = o.get("threads");
  char *end = nullptr;
  errno = 0;
  // strtol reports overflow only through errno, hence the reset before it. For "4x", `end` stops
  // at the 'x' and the text is refused; an empty text never arrives from parse_options.
  const long t = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || t < 1 || t > 4096)
    throw o.error("--threads: not a whole number from 1 to 4096: '" + text + "'");
  return int(t);
}

ReadOptions data_options(const Options &o) {
  ReadOptions r;
  if (o.has("header")) r.header = Header::kYes;
  if (o.has("no-header")) r.header = Header::kNo;
  r.index_col = o.has("index-col");
  r.settle = "--header makes it a header";
  return r;
}

void one_standard_input(const Options &o, const std::vector<std::string> &inputs) {
  if (std::count(inputs.begin(), inputs.end(), std::string("-")) > 1)
    throw o.error("only one input can be standard input ('-')");
}

#ifndef KORVAL_INSTALLED_LIBDIR
#define KORVAL_INSTALLED_LIBDIR "../lib"
#endif

std::string library_path() {
  const char *env = std::getenv("KORVAL_LIBRARY");
  if (env && *env) return env;
  std::vector<char> buf(4096);
  // readlink adds no terminator, so the string is built from the returned length. On failure `exe`
  // stays empty and the folder falls back to ".".
  const ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  const std::string exe = len > 0 ? std::string(buf.data(), std::size_t(len)) : std::string();
  const std::size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  const std::string beside = dir + "/KORVAL.so";
  const std::string installed = dir + "/" KORVAL_INSTALLED_LIBDIR "/KORVAL.so";
  // The installed copy is chosen only when it exists and the one beside does not. With neither
  // present the path beside is returned, and the load then fails in Library's constructor.
  return access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0 ? installed
                                                                                   : beside;
}

Library::Library() : path_(library_path()) {
  // RTLD_NOW makes unresolved functions fail here and not at a later call. The class has no
  // destructor that closes the handle, so pointers from routine() stay usable after the object is
  // gone.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const bool bare = path_.find('/') == std::string::npos;
    throw UserError(std::string("korval: cannot load the library: ") + dlerror() +
                    "\n(set KORVAL_LIBRARY to the path of KORVAL.so" +
                    (bare ? "; a name without a slash is searched for as dlopen does, never in "
                            "the current directory: write ./" +
                                path_ + " for the file here)"
                          : std::string(")")));
  }
}

void *Library::routine(const char *name, const std::string &why) const {
  dlerror();
  void *fn = dlsym(handle_, name);
  if (!fn)
    throw UserError("korval: " + why + " needs the routine '" + name + "', which " + path_ +
                    " does not export");
  return fn;
}

void *Library::find(const char *name) const {
  dlerror();
  return dlsym(handle_, name);
}

void print(const std::string &text) {
  // Clearing errno keeps a stale code out of the message, and EIO stands in when the failure sets
  // none. The flush is part of the test because a buffered write may fail only then.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw UserError(std::string("korval: cannot write to standard output: ") +
                    std::strerror(errno ? errno : EIO));
}

}  // namespace korval_cli
