// Reading numeric tables for the command line: CSV or whitespace-separated, an optional header
// line, every error located by file, line and column.
#ifndef KORVAL_CLI_TABLE_H_
#define KORVAL_CLI_TABLE_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korval_cli {

// A user's mistake: bad input, a bad option, a missing file. The message is complete
// ("data.csv:3:2: not a number: 'abc'") and the program exits with status 2.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "path:line:column: what", the location of a field in an input file.
UserError located(const std::string &path, std::int64_t line, std::int64_t column,
                  const std::string &what);

// The largest row or column count a table may have: the routines take int32 sizes.
constexpr std::int64_t kMaxCount = 2147483647;

enum class Cells { kReal, kInteger };

// A table of numbers, row-major. Integers are held as doubles only when kind is kReal;
// integer tables keep their int32 values in `ints`.
struct Table {
  std::string path;
  std::int64_t rows = 0, cols = 0;
  std::vector<double> reals;          // rows * cols, row-major, when kReal
  std::vector<std::int32_t> ints;     // rows * cols, row-major, when kInteger
  std::vector<std::int64_t> line_of;  // the file line of each row, 1-based
  std::int64_t header_line = 0;       // 0 when there is no header
  std::int64_t last_line = 0;         // the number of lines in the file

  // The line just after the table, where a missing row would have been.
  std::int64_t line_after() const { return last_line + 1; }
};

// Reads a table. A line is a CSV record when the first line with content has a comma, else
// whitespace-separated fields. Blank lines and lines starting with '#' are skipped; the first
// remaining line is a header when one of its fields is not a number. Every row must have as
// many fields as the first. Numbers are what strtod reads in full (decimal, hexadecimal, inf,
// nan); integers are decimal and must fit int32. `max_rows` and `max_cols` bound the shape.
Table read_table(const std::string &path, Cells kind, std::int64_t max_rows = kMaxCount,
                 std::int64_t max_cols = kMaxCount);

// Parses a whole option value as a double (the same syntax as table fields).
bool parse_real(const std::string &text, double *out);

}  // namespace korval_cli

#endif  // KORVAL_CLI_TABLE_H_
