// Reading input tables: the accepted forms of the same numbers, and the size limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "output.h"
#include "table.h"
#include "testing.h"

namespace {

using korval_cli::Cells;
using korval_cli::read_table;
using korval_cli::ReadOptions;
using korval_cli::RowReader;
using korval_cli::UserError;

// The name depends only on the process id, so a second call overwrites the first file: read and
// remove one before asking for the next. Binary mode keeps the CRLF and byte order mark cases byte
// for byte, and the stream closes at the end of its statement, so the text is on disk before the
// path is returned.
std::string temp_file(const std::string &text) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("korval-table-" + std::to_string(getpid()) + ".csv"))
                               .string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct FormCase {
  const char *name;
  std::string text;
  // 0 when the text has no header.
  std::int64_t header_line;
  // The line each row stands on, counted from 1 with comments and blank lines included: {3, 6} in
  // the whitespace case.
  std::vector<std::int64_t> lines;
};

// The same 2 x 3 table {1.5, -2, 0.25; inf, -0, 3e-310} in the forms a user may write it.
TEST(ReadTable, AcceptedFormsGiveTheSameNumbers) {
  const std::vector<double> want = {1.5, -2, 0.25, INFINITY, -0.0, 3e-310};
  const std::vector<FormCase> cases = {
      {"plain CSV", "1.5,-2,0.25\ninf,-0,3e-310\n", 0, {1, 2}},
      {"CSV with spaces, no final newline", " 1.5 , -2,0.25\ninf ,-0 , 3e-310", 0, {1, 2}},
      {"CRLF and a byte order mark",
       "\xEF\xBB\xBFx,y,z\r\n1.5,-2,0.25\r\ninf,-0,3e-310\r\n",
       1,
       {2, 3}},
      {"quoted header", "\"x, first\",\"y \"\"2\"\"\",z\n1.5,-2,0.25\ninf,-0,3e-310\n", 1, {2, 3}},
      {"whitespace, tabs, comments, blank lines",
       "# a comment\n\n 1.5\t-2   0.25\n\n# another\ninf -0 3e-310\n",
       0,
       {3, 6}},
      {"hexadecimal, INF, header", "a b c\n0x1.8p0 -0x1p1 0x1p-2\nINF -0.0 3.0e-310\n", 1, {2, 3}},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_file(c.text);
    const korval_cli::Table t = read_table(path, Cells::kReal);
    // Removed before the checks, since a failing ASSERT leaves the test at once.
    std::remove(path.c_str());
    EXPECT_EQ(t.rows, 2);
    EXPECT_EQ(t.cols, 3);
    EXPECT_EQ(t.header_line, c.header_line);
    EXPECT_EQ(t.line_of, c.lines);
    ASSERT_EQ(t.reals.size(), want.size());
    EXPECT_TRUE(testing_util::same_table(t.reals.data(), want.data(), want.size()));
  }
}

TEST(ReadTable, IntegersKeepTheirValues) {
  // Both ends of int32, a plus sign, a negative zero, and a leading zero that must not mean octal:
  // 010 is 10, not 8.
  const std::string path = temp_file("g1 g2 g3\n-2147483648 0 2147483647\n+7 -0 010\n");
  const korval_cli::Table t = read_table(path, Cells::kInteger);
  std::remove(path.c_str());
  EXPECT_EQ(t.ints, (std::vector<std::int32_t>{-2147483647 - 1, 0, 2147483647, 7, 0, 10}));
}

// The routines take int32 sizes; a table past the limit is refused where it goes past.
TEST(ReadTable, SizeLimitsAreLocated) {
  const std::string path = temp_file("1,2,3\n4,5,6\n7,8,9\n");
  struct {
    std::int64_t max_rows, max_cols;
    // The position is line, then field rather than character: in "1,2,3" the third field is field
    // 3 but starts at character 5.
    std::string message;
  } cases[] = {{2, 3, ":3:1: more than 2 rows"}, {3, 2, ":1:3: more than 2 columns"}};
  for (const auto &c : cases) {
    try {
      read_table(path, Cells::kReal, c.max_rows, c.max_cols);
      // Without this, a read that accepted the oversized table would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const UserError &e) {
      EXPECT_EQ(std::string(e.what()), path + c.message);
    }
  }
  // The limits are inclusive: exactly 3 by 3 is still read.
  EXPECT_EQ(read_table(path, Cells::kReal, 3, 3).rows, 3);
  std::remove(path.c_str());
}

// A line starting with '#' is a comment only where no row can start with '#'; elsewhere it is a
// row (in a table with an index column) or an error naming it, never a row dropped in silence.
TEST(ReadTable, HashLinesAreCommentsOnlyWhereNoRowCanBeOne) {
  struct {
    const char *name;
    std::string text;
    bool index_col;
    std::vector<std::string> index;  // of the rows read
    std::int64_t rows;
    std::string error;  // after the path, when the table is refused
  } cases[] = {
      {"pandas' index '#1', '#2'", ",a,b\n#1,1,2\n#2,3,4\n", false, {"#1", "#2"}, 2, ""},
      {"a comment before an index table", "# by pandas\n,a,b\n#1,1,2\n", false, {"#1"}, 1, ""},
      {"--index-col, no header", "#1 1 2\n#2 3 4\n", true, {"#1", "#2"}, 2, ""},
      {"comments between rows of numbers",
       "1,2\n# a note, with words\n3,4\n# it's \"odd\n#\n", false, {}, 2, ""},
      {"a comment of words and numbers", "1 2 3\n# matrix 2\n4 5 6\n", false, {}, 2, ""},
      {"a one-column table, which has no room for an index", "1\n#2\n3\n", false, {}, 2, ""},
      {"an index column the header does not mark", "id,a,b\n#1,1,2\n", false, {}, 0,
       ":2:1: '#1' starts with '#' but the line reads as a row (3 fields as on line 1"},
      {"a row commented out", "1,2,3\n#4,5,6\n7,8,9\n", false, {}, 0, ":2:1: '#4' starts with '#'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_file(c.text);
    ReadOptions options;
    if (c.index_col) {
      options.index_col = true;
      options.header = korval_cli::Header::kNo;
    }
    try {
      RowReader r(path, Cells::kReal, options);
      std::vector<double> values;
      std::vector<std::string> index;
      while (r.read(100, &values, nullptr, nullptr, &index) > 0) {
      }
      EXPECT_EQ(c.error, "") << "read " << r.rows_read() << " rows";
      EXPECT_EQ(r.rows_read(), c.rows);
      EXPECT_EQ(index, c.index);
    } catch (const UserError &e) {
      EXPECT_EQ(std::string(e.what()).substr(0, path.size() + c.error.size()), path + c.error);
    }
    std::remove(path.c_str());
  }
}

// Every message is printable: the input's control characters, invalid UTF-8 and reordering
// marks are escapes, valid UTF-8 and line breaks stay, and a NUL no longer ends it.
TEST(Messages, InputBytesAreEscaped) {
  const struct {
    std::string in, shown;
  } cases[] = {
      {"plain text, é ≤ € 😀\nnext line", "plain text, é ≤ € 😀\nnext line"},
      {"tab\tCR\rNUL" + std::string(1, '\0') + "end", "tab\\tCR\\rNUL\\x00end"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"\xff \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       "\\xFF \\xE2\\x82 \\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
      {"C1 \xc2\x9b, reversed \xe2\x80\xae, isolate \xe2\x81\xa6",
       "C1 \\u{009B}, reversed \\u{202E}, isolate \\u{2066}"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(korval_cli::printable(c.in), c.shown);
    EXPECT_EQ(std::string(UserError(c.in).what()), c.shown);
    EXPECT_EQ(korval_cli::printable(c.shown), c.shown);  // already printable: unchanged
  }
  // As read: a field with a NUL and an escape, and one too long to quote in full.
  const struct {
    std::string text, message;
  } fields[] = {
      {"1,2\n3,4" + std::string(1, '\0') + "\x1b\n", ":2:2: not a number: '4\\x00\\x1B'"},
      {"1,2\n5," + std::string(100, 'x') + "\n",
       ":2:2: not a number: '" + std::string(64, 'x') + "... (100 bytes)'"},
  };
  for (const auto &f : fields) {
    const std::string path = temp_file(f.text);
    try {
      read_table(path, Cells::kReal);
      ADD_FAILURE() << "no error for " << f.message;
    } catch (const UserError &e) {
      EXPECT_EQ(std::string(e.what()), path + f.message);
    }
    std::remove(path.c_str());
  }
}

// Every value is written in the shortest form that reads back to the same double, every NaN
// as "nan".
TEST(WriteTable, ShortestFormReadsBackToTheSameDouble) {
  const double values[] = {0.1,       1.0 / 3,   -0.0,        5e-324,
                           1e300,     INFINITY,  -INFINITY,   123456789.0,
                           NAN,       -NAN,      std::copysign(std::nan("7"), -1.0)};
  std::string text;
  korval_cli::append_rows(&text, values, 1, 11);
  EXPECT_EQ(text, "0.1,0.3333333333333333,-0,5e-324,1e+300,inf,-inf,123456789,nan,nan,nan\n");
  testing_util::Values v(testing_util::seed(505), 0.05);
  std::vector<double> random(4000);
  for (double &x : random) x = v.chance(0.5) ? v.value(-1e6, 1e6) : std::ldexp(v.uniform(1, 2), v.integer(-1074, 1023));
  text.clear();
  korval_cli::append_rows(&text, random.data(), 1000, 4);
  std::vector<double> back;
  for (std::size_t at = 0; at < text.size();) {
    char *end = nullptr;
    back.push_back(std::strtod(text.c_str() + at, &end));
    at = std::size_t(end - text.c_str()) + 1;
  }
  ASSERT_EQ(back.size(), random.size());
  std::vector<double> rows(random.size());  // the text is row by row, the table column-major
  for (int i = 0; i < 1000; ++i)
    for (int c = 0; c < 4; ++c) rows[std::size_t(i * 4 + c)] = random[std::size_t(i + c * 1000)];
  EXPECT_TRUE(testing_util::same_table(back.data(), rows.data(), rows.size()));
}

}  // namespace
