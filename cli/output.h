// The output table: to standard output, or to a file that appears only when complete.
#ifndef KORVAL_CLI_OUTPUT_H_
#define KORVAL_CLI_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace korval_cli {

// With a path, writes to a temporary file in the same directory and renames it over the path
// on commit(); destroyed without commit() (an error, an exception) or interrupted by SIGINT,
// SIGTERM or SIGHUP, it removes the temporary file, so no partial table is ever left behind
// and an existing file of that name is untouched. Without a path, writes to standard output.
class Output {
 public:
  explicit Output(const std::string &path);
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  void write(const std::string &text);
  void commit();

 private:
  void fail(const char *what);
  void discard();

  std::string path_, temp_;
  std::FILE *file_ = nullptr;
  bool committed_ = false;
};

// Appends "prefix1,prefix2,...,prefixC\n".
void append_header(std::string *out, const char *prefix, std::int64_t count);

// Appends rows [0, rows) of a column-major rows x cols table, one line per row, each value
// written with 17 significant digits (%.17g), which reads back to the same double.
void append_rows(std::string *out, const double *table, std::int64_t rows, std::int64_t cols);

}  // namespace korval_cli

#endif  // KORVAL_CLI_OUTPUT_H_
