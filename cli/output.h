// The output table, and the signals that may end the program while it is written.
#ifndef KORVAL_CLI_OUTPUT_H_
#define KORVAL_CLI_OUTPUT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korval_cli {

// SIGINT, SIGHUP, SIGTERM and SIGPIPE end the program at once (the work of a routine call is
// not waited for), removing a named temporary file if one is open; a signal whose inherited
// disposition is SIG_IGN (nohup, `cmd &` in a script) stays ignored.
void install_signal_handlers();

// The destination of the table, opened before any work so that an unwritable one is reported
// first:
// - "" or "-": standard output;
// - anything that is not a regular file (a device, a FIFO, /dev/stdout on a pipe), as fstat
//   says, whatever its path: written directly, as it is;
// - a regular file (wherever it is: /dev/shm/o.csv is one), or a new one: the table goes to
//   an unnamed temporary file in its directory (O_TMPFILE), linked in over it by commit()
//   only when complete, with the old file's mode (and owner, when root); no temporary can
//   remain whatever ends the program, SIGKILL included. Where the filesystem has no O_TMPFILE,
//   a named temporary `.NAME.korval-XXXXXX` beside it is used instead, removed on every error
//   and on the signals above (not on SIGKILL). The environment variable
//   KORVAL_NAMED_TEMPORARY=1 takes that path anywhere, for its tests.
// A path that is a symlink is resolved here, once, to the end of its chain: its target when
// the run starts is the file replaced, even if the link is changed meanwhile (links among the
// directories above are followed by the kernel at each use). A link that the kernel's protected_symlinks rule would not
// let open(2) follow (in a sticky, world-writable directory, owned by neither this user nor the
// directory's owner) is refused. Over an existing file, an unnamed temporary is linked in
// beside it under a random name, created exclusively, and renamed over it.
// `inputs` are the input files ("-" for standard input): an output that is one of them (the
// same device and inode) is refused.
class Output {
 public:
  Output(const std::string &path, const std::vector<std::string> &inputs);
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  void write(const std::string &text);
  void commit();
  bool to_stdout() const { return fd_ == 1 && !own_fd_; }

 private:
  [[noreturn]] void fail(const char *what, int err);

  std::string path_;    // as given, for messages
  std::string target_;  // the regular file replaced, when there is one
  std::string temp_;    // a named temporary file, when O_TMPFILE is not available
  int fd_ = -1;
  bool own_fd_ = false, unnamed_ = false, committed_ = false;
};

// Appends "[index,]prefix1,prefix2,...,prefixC\n" (the index column's name first when given).
void append_header(std::string *out, const char *prefix, std::int64_t count,
                   const std::string *index_name = nullptr);

// A name as one CSV field: quoted when it holds a separator, a quote or a line end.
std::string csv_field(const std::string &s);

// Appends `value` in the shortest form that reads back to the same double (std::to_chars);
// every NaN as "nan", whatever its sign bit and payload.
void append_number(std::string *out, double value);
// The same as a string.
std::string number(double value);
// A count (nobs, npar, iterations, converged) as an integer, 4000000 rather than 4e+06, where
// it is one; otherwise as number().
std::string count(double value);

// Appends rows [0, rows) of a column-major rows x cols table, one line per row (after its
// index field, when `index` is given), each value as append_number writes it.
void append_rows(std::string *out, const double *table, std::int64_t rows, std::int64_t cols,
                 const std::string *index = nullptr);

}  // namespace korval_cli

#endif  // KORVAL_CLI_OUTPUT_H_
