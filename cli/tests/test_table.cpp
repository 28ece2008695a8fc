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

// Every value is written in the shortest form that reads back to the same double.
TEST(WriteTable, ShortestFormReadsBackToTheSameDouble) {
  const double values[] = {0.1, 1.0 / 3, -0.0, 5e-324, 1e300, INFINITY, -INFINITY, 123456789.0};
  std::string text;
  korval_cli::append_rows(&text, values, 1, 8);
  EXPECT_EQ(text, "0.1,0.3333333333333333,-0,5e-324,1e+300,inf,-inf,123456789\n");
  testing_util::Values v(testing_util::seed(505), 0.05);
  std::vector<double> random(4000);
  // The exponents run from the smallest subnormal to the top binade, so half the values spread
  // over the whole range of magnitudes.
  for (double &x : random) x = v.chance(0.5) ? v.value(-1e6, 1e6) : std::ldexp(v.uniform(1, 2), v.integer(-1074, 1023));
  text.clear();
  korval_cli::append_rows(&text, random.data(), 1000, 4);
  std::vector<double> back;
  for (std::size_t at = 0; at < text.size();) {
    char *end = nullptr;
    back.push_back(std::strtod(text.c_str() + at, &end));
    // strtod stops at the comma or newline, and the 1 steps over it: after "0.1," the next number
    // starts at 4.
    at = std::size_t(end - text.c_str()) + 1;
  }
  ASSERT_EQ(back.size(), random.size());
  std::vector<double> rows(random.size());  // the text is row by row, the table column-major
  // Row 2, column 1 is random[1002] and goes to rows[9].
  for (int i = 0; i < 1000; ++i)
    for (int c = 0; c < 4; ++c) rows[std::size_t(i * 4 + c)] = random[std::size_t(i + c * 1000)];
  EXPECT_TRUE(testing_util::same_table(back.data(), rows.data(), rows.size()));
}

}  // namespace
