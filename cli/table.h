// Reading numeric tables for the command line: CSV or whitespace-separated, an optional header
// line and index column, read a block of rows at a time; every error located by file, line and
// column.
#ifndef KORVAL_CLI_TABLE_H_
#define KORVAL_CLI_TABLE_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korval_cli {

// `text` as it may be shown on a terminal: valid UTF-8 and line breaks kept; a tab, a carriage
// return and every other control character (NUL, ESC, DEL, U+0080..U+009F), a byte that is not
// part of valid UTF-8, and the invisible marks that reorder text (U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) written as escapes: \t, \r, \xNN (one per byte), \u{NNNN}.
std::string printable(const std::string &text);

// A field of the input as quoted in a message: at most 64 bytes of it, then "..." and its size.
std::string excerpt(const char *begin, const char *end);

// A user's mistake: bad input, a bad option, a missing file. The message is complete
// ("data.csv:3:2: not a number: 'abc'") and the program exits with status 2. It is made
// printable() here, so no message, wherever built, can carry the input's raw bytes to a
// terminal (or be cut short by a NUL in them).
class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string &what) : std::runtime_error(printable(what)) {}
  explicit UserError(const char *what) : UserError(std::string(what)) {}
};

// "path:line:column: what", the location of a field in an input file.
UserError located(const std::string &path, std::int64_t line, std::int64_t column,
                  const std::string &what);

// The largest row or column count a table may have: the routines take int32 sizes.
constexpr std::int64_t kMaxCount = 2147483647;

// The longest input line read: anything longer is not a table of numbers (/dev/zero, a binary
// file), and is refused rather than held in memory.
constexpr std::int64_t kMaxLine = std::int64_t(16) << 20;

// kText: every field as text (read_text), for tables of named columns whose fields may be
// words (factor levels, unit names); a '#' after the first line with content is then text.
enum class Cells { kReal, kInteger, kText };

// Whether the first line with content is a header: decided from it (kAuto: a header when none
// of its fields is a number; an error when it mixes numbers and text), or settled.
enum class Header { kAuto, kYes, kNo };

struct ReadOptions {
  Header header = Header::kAuto;
  // The first field of every line is an index (row names), not data. Without it, an index
  // column is marked by a header whose first field is empty (R's write.csv, pandas' to_csv).
  bool index_col = false;
  // How a user settles a first line that is neither clearly a header nor clearly data.
  std::string settle = "a header has no numbers: name the columns, or leave the header out";
  // Real cells only: an empty field and NA (as R and pandas write a missing value) read as
  // NaN, a missing cell, rather than as errors.
  bool missing = false;
  // Every line read stays in memory, so that a row's fields can be split again after later
  // rows were read (RowReader::line_span, fields_at): for a table read once as views.
  bool keep = false;
};

// Reads a table a block of rows at a time, so that memory is bounded by a block. The path "-"
// is standard input. A line is a CSV record when the first line with content has a comma,
// else whitespace-separated fields. Blank lines are skipped. A line whose first non-blank
// character is '#' is a comment, skipped, only where no row can start with '#', so that no row
// is ever dropped as one:
// - before the first line with content (the header or the first row), unless index_col says
//   that every line starts with an index;
// - after it, in a table without an index column (whose rows are numbers only); there a '#'
//   line that reads as a row (as many fields as a row, and every field but the first a
//   number: "#1,0.5,0.25", a row whose index was not declared) is an error naming the line.
// In a table with an index column, a line after the first that starts with '#' is a row whose
// index starts with '#' (pandas writes an index "#1" unquoted). Every row must have as many
// fields as the first. Numbers are what strtod reads in full (decimal,
// hexadecimal, inf, nan); integers are decimal and must fit int32. The constructor reads up to
// the first data row, so an empty file, a bad header or a table without rows is reported there.
class RowReader {
 public:
  RowReader(const std::string &path, Cells kind, const ReadOptions &options = ReadOptions(),
            std::int64_t max_cols = kMaxCount);
  ~RowReader();
  RowReader(const RowReader &) = delete;
  RowReader &operator=(const RowReader &) = delete;

  // Appends up to `max_rows` rows (row-major, `cols()` values each) to `reals` or `ints`, their
  // file lines to `lines` and, with an index column, their index fields (as written, unquoted)
  // to `index` (any of the last two may be null). Returns the number of rows read; 0 at the end.
  std::int64_t read(std::int64_t max_rows, std::vector<double> *reals,
                    std::vector<std::int32_t> *ints, std::vector<std::int64_t> *lines,
                    std::vector<std::string> *index);

  // For Cells::kText: appends up to `max_rows` rows of `cols()` fields each (unquoted, the
  // index field left out) to `texts`, row-major, and their file lines to `lines` (may be null).
  // An empty field is "". Returns the number of rows read; 0 at the end.
  std::int64_t read_text(std::int64_t max_rows, std::vector<std::string> *texts,
                         std::vector<std::int64_t> *lines);

  // A field as split, a view into the reader's buffer: without its quotes, a doubled quote
  // within it still doubled (read_text's fields are these with every "" made ").
  struct Field {
    Field() {}  // uninitialised, so that a table of them grows without being written
    Field(const char *b, const char *e) : begin(b), end(e) {}
    const char *begin, *end;
    std::string text() const { return excerpt(begin, end); }
  };
  // For Cells::kText: the next row's cols() fields (the index left out), valid until the next
  // call; null at the end. line() is then the row's line.
  const Field *next_fields();
  std::int64_t line() const { return line_; }
  // With ReadOptions::keep: where the line of the row just read starts in the buffer; the
  // fields (the index left out) of the line starting there, split again as they were at
  // first; and the file line of that offset.
  std::size_t line_offset() const { return line_begin_; }
  const char *data() const { return map_ ? map_ : buf_.data(); }
  std::size_t data_size() const { return len_; }  // the bytes of data() read so far
  void fields_at(std::size_t offset, std::vector<Field> *fields) const;
  std::int64_t line_at(std::size_t offset) const;
  // The size of the file when it is regular and read with ReadOptions::keep, else 0.
  std::size_t size_hint() const { return size_hint_; }

  const std::string &path() const { return path_; }
  std::int64_t cols() const { return cols_; }              // data columns, the index left out
  bool has_index() const { return index_; }
  std::int64_t header_line() const { return header_line_; }  // 0 when there is none
  const std::string &index_name() const { return index_name_; }
  // The header's names of the data columns (unquoted), empty when there is no header.
  const std::vector<std::string> &names() const { return names_; }
  std::int64_t rows_read() const { return rows_; }
  // The line just after the last one read, where a missing row would have been.
  std::int64_t line_after() const { return line_ + 1; }

 private:
  bool next_line(const char **begin, const char **end);
  bool split_line(const char *begin, const char *end);  // false for a blank or comment line
  bool split_fields(const char *begin, const char *end);  // into row_, true
  void split_into(const char *begin, const char *end, std::vector<Field> *row) const;
  bool next_row();                                      // false at the end of the file
  std::int64_t fields_of_row() const;                   // its field count, or a ragged-row error

  std::string path_;
  Cells kind_;
  int fd_ = -1;
  bool own_fd_ = false, eof_ = false, pending_ = false, comma_ = false;
  std::vector<char> buf_;
  char *map_ = nullptr;  // with keep, a regular file mapped whole in place of buf_
  std::size_t map_size_ = 0, size_hint_ = 0;
  std::size_t pos_ = 0, len_ = 0;
  std::int64_t line_ = 0, cols_ = 0, fields_ = 0, cols_line_ = 0, header_line_ = 0, rows_ = 0;
  bool index_ = false, index_col_ = false;
  std::size_t line_begin_ = 0;  // of the line last read, in the buffer
  std::string index_name_;
  std::vector<std::string> names_;
  bool missing_ = false;
  bool keep_ = false;
  std::vector<Field> row_;  // the fields of the last line split
};

// A whole table in memory, row-major: for the small inputs (labels, group counts, matrices).
// Integers are held as doubles only when kind is kReal; integer tables keep their int32 values
// in `ints`.
struct Table {
  std::string path;
  std::int64_t rows = 0, cols = 0;
  std::vector<double> reals;          // rows * cols, row-major, when kReal
  std::vector<std::int32_t> ints;     // rows * cols, row-major, when kInteger
  std::vector<std::int64_t> line_of;  // the file line of each row, 1-based
  std::int64_t header_line = 0;       // 0 when there is no header
  std::vector<std::string> names;     // the header's names of the columns, when it has one
  bool has_index = false;             // the first field of each line was an index
  std::vector<std::string> index;     // those fields, as written, unquoted
  std::int64_t last_line = 0;         // the number of lines in the file

  // The line just after the table, where a missing row would have been.
  std::int64_t line_after() const { return last_line + 1; }
};

// Reads a whole table; `max_rows` and `max_cols` bound the shape.
Table read_table(const std::string &path, Cells kind, std::int64_t max_rows = kMaxCount,
                 std::int64_t max_cols = kMaxCount, const ReadOptions &options = ReadOptions());

// Where both the labels' header and the data's header (`data_names`) name their columns, puts
// the labels' columns in the data's order, so that a label follows its column's name; names
// that repeat, or that the two headers do not share, are an error naming both. Without either
// header, or where either's names are all whole numbers (pandas' 0, 1, ...), by position.
void match_labels_to_columns(Table *labels, const std::vector<std::string> &data_names,
                             const std::string &data_path);
// The same for a design whose index column names the data's columns: its rows are put in the
// data's order.
void match_rows_to_columns(Table *design, const std::vector<std::string> &data_names,
                           const std::string &data_path);

// Parses a whole option value as a double (the same syntax as table fields).
bool parse_real(const std::string &text, double *out);

}  // namespace korval_cli

#endif  // KORVAL_CLI_TABLE_H_
