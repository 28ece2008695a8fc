// The `korval` program run as a user runs it: its tables are the library's bits, and every
// mistake in the input is reported with its place and exit status 2, leaving no output file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_testing.h"
#include "inputs.h"
#include "korval.h"
#include "testing.h"
#include "work.h"

namespace {

using namespace cli_testing;
using testing_util::same_table;

// A printed table: its header line and its values, column-major as the library writes them.
struct Printed {
  // The first line of the output whole, not split into names, so that a test compares it as one
  // string.
  std::string header;
  // Counted from the lines after the header: a header alone leaves both at 0.
  std::int64_t rows = 0, cols = 0;
  // Holds rows * cols numbers, with row i of column c at i + c * rows, so that it can be compared
  // element by element with what a direct call of the routine fills.
  std::vector<double> values;
};

// Splits the text into lines and the lines at commas, then turns the row-wise fields into a
// column-major table. strtod is used without checking where it stopped, so hexadecimal, inf and
// nan read as numbers, while a field that is no number reads as 0 and shows up later as a wrong
// value. Only plain fields are understood: quotes have no meaning here.
Printed parse_printed(const std::string &text) {
  Printed p;
  std::istringstream in(text);
  std::getline(in, p.header);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::stringstream fields(line);
    std::string f;
    while (std::getline(fields, f, ',')) row.push_back(std::strtod(f.c_str(), nullptr));
    rows.push_back(row);
  }
  p.rows = std::int64_t(rows.size());
  // The first row sets the width for all; without the test for no rows, rows[0] would be read from
  // an empty vector.
  p.cols = rows.empty() ? 0 : std::int64_t(rows[0].size());
  // Filled with zeros first, so that the cells a short row lacks still have a defined value.
  p.values.assign(std::size_t(p.rows * p.cols), 0.0);
  for (std::int64_t i = 0; i < p.rows; ++i) {
    EXPECT_EQ(std::int64_t(rows[std::size_t(i)].size()), p.cols) << "line " << i + 2;
    // Bounded by both widths: a row shorter than the first is not read past its end, and the
    // surplus fields of a longer one do not spill into another column's cells.
    for (std::int64_t c = 0; c < p.cols && c < std::int64_t(rows[std::size_t(i)].size()); ++c)
      p.values[std::size_t(i + c * p.rows)] = rows[std::size_t(i)][std::size_t(c)];
  }
  return p;
}

// Numbers the names from 1: header("x", 3) gives "x1,x2,x3", and a count of 0 gives an empty
// string. It serves both to write input headers, where `sep` may be several characters, and to
// state the header expected of the program's output.
std::string header(const char *prefix, int count, const char *sep = ",") {
  std::string h;
  for (int c = 1; c <= count; ++c)
    h += (c > 1 ? sep : "") + std::string(prefix) + std::to_string(c);
  return h;
}

// Writes a column-major rows x cols table as text, one row per line, alternating decimal
// (%.17g) and hexadecimal (%a) numbers so that both read back exactly.
std::string table_text(const double *t, std::int64_t rows, std::int64_t cols, const char *sep,
                       const std::string &head = "") {
  // Without `head` the text starts at once with the first row, so the reader has to recognise it
  // as data; with one, the line is written as given and must already use the separator of the
  // rows.
  std::string s = head.empty() ? "" : head + "\n";
  char buf[64];
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t c = 0; c < cols; ++c) {
      // The format follows the parity of row plus column: cell (0,0) is decimal, (0,1) and (1,0)
      // hexadecimal, so any table with two cells or more holds both. 17 significant digits are
      // enough to restore any double, and neither form comes near the 64 bytes of the buffer.
      std::snprintf(buf, sizeof buf, (i + c) % 2 ? "%a" : "%.17g", t[i + c * rows]);
      s += (c ? sep : "") + std::string(buf);
    }
    s += "\n";
  }
  return s;
}

// Also reads its table column-major, but always writes commas and no header. For 2 rows and 3
// columns the first line holds t[0], t[2], t[4] and the second t[1], t[3], t[5].
std::string int_text(const std::int32_t *t, std::int64_t rows, std::int64_t cols) {
  std::string s;
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t c = 0; c < cols; ++c) s += (c ? "," : "") + std::to_string(t[i + c * rows]);
    s += "\n";
  }
  return s;
}

// Seeded like arguments with group counts of at least 0, the only ones the command takes
// (a negative count is refused).
testing_util::LikeArgs cli_like(testing_util::Values &v, std::int32_t N, std::int32_t n,
                                std::int32_t M) {
  // The counts are raised in the argument set itself, before anything is written or computed from
  // it, so the files given to the program and the direct call of the routine see the same counts.
  // `v` is taken by reference: every call moves its sequence on, and reordering calls within a
  // test changes the inputs that follow.
  testing_util::LikeArgs a = testing_util::random_like(v, N, n, M);
  for (std::int32_t &G : a.ngroups) G = std::max(G, 0);
  return a;
}

// Writes a like argument set to files in `dir` and returns the command line for it.
std::vector<std::string> like_files(const testing_util::LikeArgs &a, const TempDir &dir,
                                    const char *sep) {
  // The shapes decide the layout of the files: data has N lines of n numbers, labels M lines of n
  // (one grouping per line), rowvar N lines of one number, and ngroups M lines of one.
  const std::int64_t N = a.dims[0], n = a.dims[1], M = a.M;
  // The header is joined with the same separator as the rows, because the reader decides from the
  // first line with content whether the file is CSV: a comma in the header over rows parted by
  // blanks would have every row read as a single field.
  write_file(dir / "data.txt", table_text(a.data.data(), N, n, sep, header("x", int(n), sep)));
  write_file(dir / "labels.csv", int_text(a.labels.data(), M, n));
  write_file(dir / "rowvar.txt", table_text(a.rowvar.data(), N, 1, sep));
  write_file(dir / "ngroups.txt", int_text(a.ngroups.data(), M, 1));
  char A[64], B[64];
  // The two variances travel as option values, not in a file, so one is written in decimal and the
  // other in hexadecimal to have both forms parsed exactly there too. The arrays are copied into
  // strings when the vector is built, so returning it leaves nothing pointing at them.
  std::snprintf(A, sizeof A, "%.17g", a.A);
  std::snprintf(B, sizeof B, "%a", a.B);
  // Any variances, the meaningless ones included: the bits are the library's.
  return {"like",
          "--no-check",
          "--data",
          dir / "data.txt",
          "--labels",
          dir / "labels.csv",
          "--rowvar-file",
          dir / "rowvar.txt",
          "--ngroups-file",
          dir / "ngroups.txt",
          "--groupvar",
          A,
          "--commonvar",
          B};
}

// Compares a finished run with the column-major table `want`, which must hold rows * cols values.
// An ASSERT here returns from this function alone: the calling test goes on to its next statement,
// so a caller that depends on the outcome has to check it itself.
void expect_table(const Outcome &r, const char *prefix, int cols, const std::vector<double> &want,
                  std::int64_t rows) {
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful run must also be silent: a warning on standard error fails the test even when the
  // table is right.
  EXPECT_EQ(r.err, "");
  const Printed p = parse_printed(r.out);
  EXPECT_EQ(p.header, header(prefix, cols));
  // The shape is asserted, not just expected, because the comparison below reads want.size()
  // values from the parsed table and would run past its end if that had fewer rows or columns.
  ASSERT_EQ(p.rows, rows);
  ASSERT_EQ(p.cols, cols);
  EXPECT_TRUE(same_table(p.values.data(), want.data(), want.size()));
}

// Defined ahead of kExampleLike, which is built from it during static initialisation: within one
// source file such objects are initialised in the order of their definitions, so moving this below
// would build the paths from a string not yet constructed.
const std::string kExamples = KORVAL_EXAMPLES_DIR;

// The bundled example, read here independently of the program.
testing_util::LikeArgs example_like() {
  // Both files are taken to have a header line and plain comma-separated fields. stod and stoi
  // throw on a field that does not start with a number, so a damaged example ends the test instead
  // of giving a wrong expected table.
  testing_util::LikeArgs a;
  std::ifstream data(kExamples + "/data.csv"), labels(kExamples + "/labels.csv");
  std::string line;
  std::vector<std::vector<double>> rows;
  std::vector<std::vector<int>> groupings;
  std::getline(data, line);  // the header
  while (std::getline(data, line)) {
    std::vector<double> row;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) row.push_back(std::stod(f));
    rows.push_back(row);
  }
  std::getline(labels, line);
  while (std::getline(labels, line)) {
    std::vector<int> g;
    std::stringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) g.push_back(std::stoi(f));
    groupings.push_back(g);
  }
  // The width comes from the first data row and is used for the labels as well, so each line of
  // labels must have at least as many fields as the data has columns.
  const int N = int(rows.size()), n = int(rows[0].size()), M = int(groupings.size());
  a.dims[0] = N;
  a.dims[1] = n;
  a.M = M;
  // These two and the 1.3 of rowvar below must stay equal to the --groupvar, --commonvar and
  // --rowvar values in kExampleLike: the tests compare a run with those options against a direct
  // call on this set.
  a.A = 0.7;
  a.B = 0.3;
  a.data.resize(std::size_t(N * n));
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < n; ++k)
      a.data[std::size_t(i + k * N)] = rows[std::size_t(i)][std::size_t(k)];
  // The option gives a single variance, while the routine reads one for each row, so the value is
  // repeated N times.
  a.rowvar.assign(std::size_t(N), 1.3);
  a.labels.resize(std::size_t(M * n));
  // Starts from 0 so that the loop below can raise each count to the largest label of its
  // grouping: labels 1,1,2 give 2. The command line in kExampleLike names no group counts, so the
  // program has to arrive at the same ones by itself.
  a.ngroups.assign(std::size_t(M), 0);
  for (int m = 0; m < M; ++m)
    for (int k = 0; k < n; ++k) {
      // The file has one grouping per line, while the routine wants the M x n labels column-major,
      // hence m + k * M.
      const int j = groupings[std::size_t(m)][std::size_t(k)];
      a.labels[std::size_t(m + k * M)] = j;
      a.ngroups[std::size_t(m)] = std::max(a.ngroups[std::size_t(m)], j);
    }
  return a;
}

// A complete and valid command line, which tests copy before they add options such as --out or
// --log. It sets neither --threads nor --no-check, so runs with it use the defaults for both.
const std::vector<std::string> kExampleLike = {"like",
                                               "--data",
                                               kExamples + "/data.csv",
                                               "--labels",
                                               kExamples + "/labels.csv",
                                               "--rowvar",
                                               "1.3",
                                               "--groupvar",
                                               "0.7",
                                               "--commonvar",
                                               "0.3"};

TEST(Cli, ExampleTableIsTheLibrarysBits) {
  // The expected table comes from calling the routine directly in the test process, on inputs read
  // without the program's own reader, so an error in the program's reading, splitting or printing
  // cannot cancel itself out.
  const testing_util::LikeArgs a = example_like();
  std::vector<double> want(a.cells());
  a.run(like, want.data());
  expect_table(run_korval(kExampleLike), "grouping", a.M, want, a.dims[0]);
  // The same through KORVAL_LIBRARY, and written to a file instead of standard output.
  TempDir dir;
  std::vector<std::string> args = kExampleLike;
  args.insert(args.end(), {"--out", dir / "table.csv"});
  // The library is named by its path here, where the run above left KORVAL_LIBRARY unset and had
  // the program find it.
  const Outcome to_file = run_korval(args, KORVAL_SO_PATH);
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  // expect_table reads the table from `out`, so the file's content is put there, while the status
  // and the standard error stay those of the real run.
  Outcome printed = to_file;
  printed.out = read_file(dir / "table.csv");
  expect_table(printed, "grouping", a.M, want, a.dims[0]);
  // The table must be the one name left in the directory: a temporary file forgotten beside it,
  // hidden or not, would fail this.
  EXPECT_EQ(dir.names(), std::set<std::string>{"table.csv"});
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the file must come out as 0644, the mode of an ordinarily created file; a private 0600
  // would fail.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(dir / "table.csv").permissions(), fs::perms(0666 & ~mask));
}

// Seeded tables with zeros of both signs, infinities, NaN, huge, tiny and subnormal values,
// negative and out-of-range labels and explicit group counts, written in CSV and in
// whitespace-separated form, read back to the bit.
TEST(Cli, RandomTablesGiveTheLibrarysBits) {
  const std::uint64_t seed = testing_util::seed(501);
  // The seed is attached to every failure below it, so that the failing tables can be generated
  // again.
  SCOPED_TRACE("KORVAL_SEED-derived seed " + std::to_string(seed));
  testing_util::Values v(seed, 0.05);
  // Even rounds are written as CSV, odd rounds with a blank and a tab between fields, which the
  // reader must take as one separator and not as an empty field between two.
  for (int round = 0; round < 6; ++round) {
    const testing_util::LikeArgs a =
        cli_like(v, v.integer(1, 40), v.integer(1, 9), v.integer(1, 4));
    SCOPED_TRACE(a.describe());
    TempDir dir;
    const Outcome r = run_korval(like_files(a, dir, round % 2 ? " \t" : ","));
    std::vector<double> want(a.cells());
    a.run(like, want.data());
    expect_table(r, "grouping", a.M, want, a.dims[0]);
  }
}

// Enough rows for several calls of the routine: the table is that of one call.
TEST(Cli, RowBlocksGiveTheBitsOfOneCall) {
  testing_util::Values v(testing_util::seed(502), 0.01);
  {
    const testing_util::LikeArgs a = cli_like(v, 1200, 24, 2);
    // Guards the purpose of the test: unless the 1200 rows take at least two blocks, that is a
    // block of at most 600 rows, the comparison would hold trivially. If the cost estimate or the
    // block size changes, this fails and the row count has to be raised.
    ASSERT_GE(1200 / korval_cli::block_rows(korval_cli::like_cost_per_row(24, a.ngroups), 1200, 24),
              2);
    TempDir dir;
    const Outcome r = run_korval(like_files(a, dir, ","));
    std::vector<double> want(a.cells());
    a.run(like, want.data());
    expect_table(r, "grouping", a.M, want, a.dims[0]);
  }
  {
    const testing_util::ProductArgs a = testing_util::random_product(v, 3000, 20, 13);
    // The same guard for product: 3000 rows must be split into blocks of at most 1500.
    ASSERT_GE(3000 / korval_cli::block_rows(korval_cli::product_cost_per_row(20, 13), 3000, 20), 2);
    TempDir dir;
    // mats: matrix after matrix, row r of M_k on line k*d + r.
    std::vector<double> lines(std::size_t(13 * 20 * 20));
    for (int k = 0; k < 13; ++k)
      for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c)
          lines[std::size_t((k * 20 + r) + c * 13 * 20)] =
              a.mats[std::size_t(k * 400 + r + c * 20)];
    write_file(dir / "data.csv", table_text(a.data.data(), 3000, 20, ","));
    write_file(dir / "mats.csv", table_text(lines.data(), 13 * 20, 20, ","));
    const Outcome r =
        run_korval({"product", "--data", dir / "data.csv", "--mats", dir / "mats.csv"});
    std::vector<double> want(a.cells());
    a.run(product, want.data());
    expect_table(r, "matrix", 13, want, 3000);
  }
}

// Any number of threads, and the default of every core, gives the table of one call of the
// routine on all rows, to the bit: rows are split into calls run side by side.
TEST(Cli, EveryThreadCountGivesTheBitsOfOneCall) {
  testing_util::Values v(testing_util::seed(504), 0.01);
  const testing_util::LikeArgs a = cli_like(v, 5000, 16, 4);
  // At least four blocks, so no more than 1250 rows in one, give several threads something to run
  // at the same time.
  ASSERT_GE(5000 / korval_cli::block_rows(korval_cli::like_cost_per_row(16, a.ngroups), 5000, 16),
            4);
  TempDir dir;
  const std::vector<std::string> base = like_files(a, dir, ",");
  std::vector<double> want(a.cells());
  a.run(like, want.data());
  // Keeps the output of the first run, the one with --threads 1. Comparing the later texts with it
  // is stricter than comparing parsed numbers: a different spelling of the same value fails too.
  std::string first;
  // The empty string stands for leaving the option out, which tests the default; it is never
  // passed as a value.
  for (const char *threads : {"1", "2", "3", "8", ""}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    std::vector<std::string> args = base;
    if (*threads) args.insert(args.end(), {"--threads", threads});
    const Outcome r = run_korval(args);
    expect_table(r, "grouping", a.M, want, a.dims[0]);
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
  const testing_util::ProductArgs p = testing_util::random_product(v, 4000, 9, 5);
  std::vector<double> lines(std::size_t(5 * 9 * 9));
  // The same rearrangement as in RowBlocksGiveTheBitsOfOneCall, with 9 columns: a matrix takes 81
  // values, and the file has 5 * 9 = 45 lines.
  for (int k = 0; k < 5; ++k)
    for (int r = 0; r < 9; ++r)
      for (int c = 0; c < 9; ++c)
        lines[std::size_t((k * 9 + r) + c * 5 * 9)] = p.mats[std::size_t(k * 81 + r + c * 9)];
  write_file(dir / "pdata.csv", table_text(p.data.data(), 4000, 9, ","));
  write_file(dir / "mats.csv", table_text(lines.data(), 5 * 9, 9, ","));
  std::vector<double> forms(p.cells());
  p.run(product, forms.data());
  for (const char *threads : {"1", "5", ""}) {
    SCOPED_TRACE(std::string("product --threads ") + threads);
    std::vector<std::string> args = {"product", "--data", dir / "pdata.csv", "--mats",
                                     dir / "mats.csv"};
    if (*threads) args.insert(args.end(), {"--threads", threads});
    expect_table(run_korval(args), "matrix", 5, forms, 4000);
  }
}

TEST(Cli, ProductOfTheExampleMatrices) {
  // Only the data of the example set is used here; its labels and variances play no part in
  // product.
  const testing_util::LikeArgs x = example_like();
  const int N = x.dims[0], d = x.dims[1], K = 3;
  // examples/mats.csv: the identity, all ones, and 0.5 on the diagonal with ones above it.
  std::vector<double> mats(std::size_t(K * d * d), 0.0);
  // The three matrices are filled in one pass, at offsets 0, d * d and 2 * d * d. With d = 3 the
  // rows of the last would be 0.5 1 0, then 0 0.5 1, then 0 0 0.5: it is not symmetric, so a
  // program that swapped rows and columns while reading would pass a different matrix.
  for (int r = 0; r < d; ++r)
    for (int c = 0; c < d; ++c) {
      mats[std::size_t(r + c * d)] = r == c;
      mats[std::size_t(d * d + r + c * d)] = 1;
      mats[std::size_t(2 * d * d + r + c * d)] = r == c ? 0.5 : c == r + 1 ? 1 : 0;
    }
  const std::int32_t dims[3] = {N, d, K};
  std::vector<double> want(std::size_t(N * K));
  product(x.data.data(), dims, mats.data(), want.data());
  expect_table(
      run_korval({"product", "--data", kExamples + "/data.csv", "--mats", kExamples + "/mats.csv"}),
      "matrix", K, want, N);
}

TEST(Cli, LogCallsLoglike) {
  // loglike is looked up at run time because a library may lack it: calling it by name, as the
  // other tests call like, would need it when this program is linked or loaded.
  void *so = dlopen(KORVAL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  const auto loglike = reinterpret_cast<testing_util::LikeFn>(dlsym(so, "loglike"));
  std::vector<std::string> args = kExampleLike;
  args.push_back("--log");
  const Outcome r = run_korval(args);
  // Without the routine the program must refuse --log with a message that names it and print no
  // table. The handle is closed first because GTEST_SKIP returns from the test.
  if (!loglike) {
    dlclose(so);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("needs the routine 'loglike'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    GTEST_SKIP() << "KORVAL.so has no loglike; checked only that --log says so";
  }
  const testing_util::LikeArgs a = example_like();
  std::vector<double> want(a.cells());
  // `loglike` points into the library opened above, so the calls through it must come before the
  // dlclose at the end.
  a.run(loglike, want.data());
  expect_table(r, "grouping", a.M, want, a.dims[0]);

  testing_util::Values v(testing_util::seed(503), 0.05);
  // A random set as well, since the example covers just one choice of variances and well-behaved
  // numbers; like_files adds --no-check, so odd variances reach the routine.
  const testing_util::LikeArgs b = cli_like(v, 30, 5, 3);
  TempDir dir;
  std::vector<std::string> random_args = like_files(b, dir, ",");
  random_args.push_back("--log");
  std::vector<double> want_b(b.cells());
  b.run(loglike, want_b.data());
  expect_table(run_korval(random_args), "grouping", b.M, want_b, b.dims[0]);
  dlclose(so);
}

// One mistake per case, in files written to a fresh directory ({dir} in the arguments).
struct ErrorCase {
  // Shown in the trace of a failure, to tell which case of the table it was.
  const char *name;
  // File names with their contents, written to the directory before the run. The same names are
  // the ones expected there afterwards, so a case lists just what it needs: leaving a file out is
  // how a missing input is tested.
  std::vector<std::pair<std::string, std::string>> files;
  // The command line without --out, which the test appends itself; a case must therefore not give
  // that option.
  std::vector<std::string> args;
  // A part of standard error, not the whole: it starts at the file's name, since the directory
  // before it differs from run to run, and may stop early where the rest is of no interest to the
  // case.
  std::string message;
};

const char kData[] = "a,b,c\n1,2,3\n4,5,6\n";
// Two groupings of three labels without a header, fitting the three columns of kData.
const char kLabels[] = "1,1,2\n1,2,3\n";
// One 3 x 3 matrix; a line added to it makes 4 rows, which is no whole number of matrices.
const char kMats[] = "1,0,0\n0,1,0\n0,0,1\n";

// A correct like command, to which `extra` is appended. A case that breaks a file uses it as it
// is, so that the file is the one thing wrong; a case about an option passes that option here.
std::vector<std::string> like_args(const std::vector<std::string> &extra = {}) {
  std::vector<std::string> a = {"like",        "--data",      "{dir}/d.csv", "--labels",
                                "{dir}/l.csv", "--rowvar",    "1.5",         "--groupvar",
                                "0.5",         "--commonvar", "0.25"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The counterpart for fit, which is given no variances. As with like_args, the extra arguments
// come last before the --out added by the test, so an option in final place without a value is
// followed by another option and not by the end of the line.
std::vector<std::string> fit_args(const std::vector<std::string> &extra = {}) {
  std::vector<std::string> a = {"fit", "--data", "{dir}/d.csv", "--labels", "{dir}/l.csv"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> product_args() {
  return {"product", "--data", "{dir}/d.csv", "--mats", "{dir}/m.csv"};
}

// Replaces --rowvar by --rowvar-file instead of adding to like_args, because giving both is itself
// a mistake, tested as "rowvar twice over".
std::vector<std::string> rowvar_file_args() {
  return {"like",        "--data",     "{dir}/d.csv", "--labels",    "{dir}/l.csv", "--rowvar-file",
          "{dir}/r.csv", "--groupvar", "0.5",         "--commonvar", "0.25"};
}

const std::vector<ErrorCase> kErrorCases = {
    {"not a number",
     {{"d.csv", "a,b,c\n1,2,3\n4,x,6\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:3:2: not a number: 'x'"},
    {"not a number, whitespace",
     {{"d.csv", "1 2 3\n4 5 six\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:2:3: not a number: 'six'"},
    {"number beyond double",
     {{"d.csv", "1,2,3\n4,5,1e999\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:2:3: number out of the range of double: '1e999'"},
    {"empty field",
     {{"d.csv", "1,2,3\n4,,6\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:2:2: empty field"},
    {"unterminated quote",
     {{"d.csv", "\"a,b,c\n1,2,3\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:1:1: unterminated quote"},
    {"ragged row, long",
     {{"d.csv", "1,2,3\n\n4,5,6,7\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:3:4: ragged row: 4 fields, expected 3 as on line 1"},
    {"ragged row, short",
     {{"d.csv", kData + std::string("7,8\n")}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:4:3: ragged row: 2 fields, expected 3 as in the header on line 1"},
    {"ragged labels",
     {{"d.csv", kData}, {"l.csv", "1,1,2\n1,2\n"}},
     like_args(),
     "l.csv:2:3: ragged row"},
    {"label not an integer",
     {{"d.csv", kData}, {"l.csv", "1,1,2\n1,2.5,3\n"}},
     like_args(),
     "l.csv:2:2: not an integer: '2.5'"},
    {"label not a number",
     {{"d.csv", kData}, {"l.csv", "1,1,2\n1,two,3\n"}},
     like_args(),
     "l.csv:2:2: not a number: 'two'"},
    {"label above int32",
     {{"d.csv", kData}, {"l.csv", "1,1,2\n1,2147483648,3\n"}},
     like_args(),
     "l.csv:2:2: integer outside the int32 range"},
    {"label below int32",
     {{"d.csv", kData}, {"l.csv", "1,1,-2147483649\n"}},
     like_args(),
     "l.csv:1:3: integer outside the int32 range"},
    {"labels too short",
     {{"d.csv", kData}, {"l.csv", "1,1\n"}},
     like_args(),
     "l.csv:1:3: 2 labels per grouping, but "},
    {"labels too long",
     {{"d.csv", kData}, {"l.csv", "# one grouping\n1,1,2,2\n"}},
     like_args(),
     "l.csv:2:4: 4 labels per grouping, but "},
    {"rowvar file too long",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"r.csv", "1\n2\n3\n"}},
     rowvar_file_args(),
     "r.csv:3:1: too many values: 3 values, but "},
    {"rowvar file too short",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"r.csv", "s\n1\n"}},
     rowvar_file_args(),
     "r.csv:3:1: values missing: 1 values, but "},
    {"rowvar file two columns",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"r.csv", "1,2\n3,4\n"}},
     rowvar_file_args(),
     "r.csv:1:2: 2 values on a line, expected one value per line"},
    {"rowvar file not a number",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"r.csv", "1\n1..5\n"}},
     rowvar_file_args(),
     "r.csv:2:1: not a number: '1..5'"},
    {"ngroups file too long",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"g.csv", "2\n3\n4\n"}},
     like_args({"--ngroups-file", "{dir}/g.csv"}),
     "g.csv:3:1: too many values"},
    {"ngroups not an integer",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"g.csv", "2\n3e0\n"}},
     like_args({"--ngroups-file", "{dir}/g.csv"}),
     "g.csv:2:1: not an integer: '3e0'"},
    {"mats too narrow",
     {{"d.csv", kData}, {"m.csv", "1,0\n0,1\n"}},
     product_args(),
     "m.csv:1:3: 2 values per matrix row, but "},
    {"mats not whole matrices",
     {{"d.csv", kData}, {"m.csv", kMats + std::string("1,1,1\n")}},
     product_args(),
     "m.csv:5:1: 4 matrix rows do not make whole 3 x 3 matrices"},
    {"mats not a number",
     {{"d.csv", kData}, {"m.csv", "1,0,0\n0,1,0\n0,0,one\n"}},
     product_args(),
     "m.csv:3:3: not a number: 'one'"},
    {"empty data file", {{"d.csv", ""}, {"l.csv", kLabels}}, like_args(), "d.csv:1:1: empty file"},
    {"only comments",
     {{"d.csv", "# nothing\n\n  \n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:1:1: empty file"},
    {"header only",
     {{"d.csv", kData}, {"l.csv", "g1,g2,g3\n"}},
     like_args(),
     "l.csv:2:1: no data rows after the header on line 1"},
    {"empty mats file", {{"d.csv", kData}, {"m.csv", ""}}, product_args(), "m.csv:1:1: empty file"},
    {"missing data file",
     {{"l.csv", kLabels}},
     like_args(),
     "d.csv: cannot open: No such file or directory"},
    {"missing mats file",
     {{"d.csv", kData}},
     product_args(),
     "m.csv: cannot open: No such file or directory"},
    {"groupvar not a number",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--data", "{dir}/d.csv", "--labels", "{dir}/l.csv", "--rowvar", "1", "--groupvar",
      "abc", "--commonvar", "0"},
     "korval like: --groupvar: not a number: 'abc'"},
    {"commonvar with trailing text",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--data", "{dir}/d.csv", "--labels", "{dir}/l.csv", "--rowvar", "1", "--groupvar",
      "1", "--commonvar=0.5x"},
     "korval like: --commonvar: not a number: '0.5x'"},
    {"rowvar empty",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--data", "{dir}/d.csv", "--labels", "{dir}/l.csv", "--rowvar=", "--groupvar", "1",
      "--commonvar", "0"},
     "korval like: --rowvar: empty value"},
    {"rowvar twice over",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"r.csv", "1\n2\n"}},
     like_args({"--rowvar-file", "{dir}/r.csv"}),
     "korval like: give exactly one of --rowvar and --rowvar-file"},
    {"option missing",
     {{"d.csv", kData}},
     {"like", "--data", "{dir}/d.csv", "--rowvar", "1", "--groupvar", "1", "--commonvar", "0"},
     "korval like: missing --labels"},
    {"option without value",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     like_args({"--ngroups-file"}),
     "korval like: --ngroups-file needs a value"},
    {"unknown option",
     {{"d.csv", kData}, {"m.csv", kMats}},
     {"product", "--data", "{dir}/d.csv", "--mats", "{dir}/m.csv", "--log"},
     "korval product: unknown option --log"},
    {"unknown command",
     {},
     {"likelihood", "--data", "{dir}/d.csv"},
     "korval: unknown command 'likelihood'"},
    {"first line of numbers and text",
     {{"d.csv", "1,2x,3\n4,5,6\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:1:2: not a number: '2x' (the first line has numbers, so it is not a header"},
    {"header refused by --no-header",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     like_args({"--no-header"}),
     "d.csv:1:1: not a number: 'a'"},
    {"numbered labels header after an empty index name",
     {{"d.csv", kData}, {"l.csv", ",0,1,2\n0,1,2,3\n"}},
     like_args(),
     "l.csv:1:1: empty field (a header of numbers after an empty index name, as pandas writes "
     "for columns 0, 1, ...? a header has no numbers: name the columns, or leave the header "
     "out)"},
    {"numbered header after an empty index name",
     {{"d.csv", ",0,1,2\n0,1,2,3\n"}, {"l.csv", kLabels}},
     like_args(),
     "d.csv:1:1: empty field (a header of numbers after an empty index name, as pandas writes "
     "for columns 0, 1, ...? --header makes it a header)"},
    {"only an index column",
     {{"d.csv", "1\n2\n"}, {"l.csv", kLabels}},
     like_args({"--index-col"}),
     "d.csv:1:1: no data columns: only the index column"},
    {"header and no header",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     like_args({"--header", "--no-header"}),
     "korval like: give at most one of --header and --no-header"},
    {"negative group count",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"g.csv", "2\n-1\n"}},
     like_args({"--ngroups-file", "{dir}/g.csv"}),
     "g.csv:2:1: grouping 2: a negative number of groups: -1"},
    {"a file that is no table",
     {{"l.csv", kLabels}},
     {"like", "--data", "/dev/zero", "--labels", "{dir}/l.csv", "--rowvar", "1", "--groupvar",
      "1", "--commonvar", "0"},
     "/dev/zero:1:1: line longer than 16 MiB: not a table of numbers"},
    {"two inputs on standard input",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--data", "-", "--labels", "{dir}/l.csv", "--rowvar-file", "-", "--groupvar", "1",
      "--commonvar", "0"},
     "korval like: only one input can be standard input ('-')"},
    {"threads not a count",
     {{"d.csv", kData}, {"m.csv", kMats}},
     {"product", "--data", "{dir}/d.csv", "--mats", "{dir}/m.csv", "--threads", "0"},
     "korval product: --threads: not a whole number from 1 to 4096: '0'"},
    // The one option parser, alike for every command.
    {"an abbreviated option",
     {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--dat", "{dir}/d.csv", "--labels", "{dir}/l.csv", "--rowvar", "1", "--groupvar",
      "1", "--commonvar", "0"},
     "korval like: unknown option --dat\nusage: korval like"},
    {"a flag with a value", {{"d.csv", kData}, {"l.csv", kLabels}}, like_args({"--log=1"}),
     "korval like: --log takes no value"},
    {"an option twice", {{"d.csv", kData}, {"l.csv", kLabels}},
     like_args({"--threads", "1", "--threads=2"}), "korval like: --threads given twice"},
    {"an operand", {{"d.csv", kData}, {"l.csv", kLabels}}, like_args({"extra"}),
     "korval like: unexpected argument 'extra'"},
    {"a short option", {{"d.csv", kData}, {"l.csv", kLabels}}, fit_args({"-x"}),
     "korval fit: unknown option -x\nusage: korval fit"},
    {"a value left out before the next option", {{"d.csv", kData}, {"l.csv", kLabels}},
     fit_args({"--design", "--reml"}), "korval fit: --design needs a value"},
    {"fit without labels", {{"d.csv", kData}}, {"fit", "--data", "{dir}/d.csv"},
     "korval fit: missing --labels\nusage: korval fit"},
    {"fit with an unknown option", {{"d.csv", kData}, {"l.csv", kLabels}}, fit_args({"--log"}),
     "korval fit: unknown option --log"},
    {"fit header and no header", {{"d.csv", kData}, {"l.csv", kLabels}},
     fit_args({"--header", "--no-header"}),
     "korval fit: give at most one of --header and --no-header"},
    {"fit with two standard inputs", {{"d.csv", kData}, {"l.csv", kLabels}},
     {"fit", "--data", "-", "--labels", "-"},
     "korval fit: only one input can be standard input ('-')"},
    {"fit threads not a count", {{"d.csv", kData}, {"l.csv", kLabels}},
     fit_args({"--threads", "4097"}),
     "korval fit: --threads: not a whole number from 1 to 4096: '4097'"},
    // fit reads its data as like does: an NA is a missing cell, yet text in a row is a mistake.
    {"fit text in the data", {{"d.csv", "a,b,c\n1,NA,3\n4,five,6\n"}, {"l.csv", kLabels}},
     fit_args(), "d.csv:3:2: not a number: 'five'"},
    {"fit ragged data", {{"d.csv", "a,b,c\n1,,3\n4,5\n"}, {"l.csv", kLabels}}, fit_args(),
     "d.csv:3:3: ragged row: 2 fields, expected 3"},
    {"fit design names alike",
     {{"d.csv", kData}, {"l.csv", kLabels}, {"f.csv", "x,\"x\"\n1,0\n1,1\n1,2\n"}},
     fit_args({"--design", "{dir}/f.csv"}),
     "f.csv:1:2: the design's columns 1 and 2 have the same name 'x'"},
    // A NaN from like for a finite row and a positive-definite covariance, held to loglike's
    // density (0 here), with its cause.
    {"like with a subnormal rowvar", {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--data", "{dir}/d.csv", "--labels", "{dir}/l.csv", "--rowvar", "1e-310",
      "--groupvar", "0.5", "--commonvar", "0.25"},
     "korval like: row 1, grouping 1: like gives nan but exp(loglike) = 0 (loglike -inf): "
     "like's determinant leaves the range of a double"},
    {"like with a tiny rowvar", {{"d.csv", kData}, {"l.csv", kLabels}},
     {"like", "--data", "{dir}/d.csv", "--labels", "{dir}/l.csv", "--rowvar", "1e-200",
      "--groupvar", "0.5", "--commonvar", "0.25"},
     "like gives nan but exp(loglike) = 0 (loglike -2.5e+199): like's determinant leaves the "
     "range of a double"},
};

// Takes the arguments by value, so the shared table of cases keeps its {dir} marks for the next
// run. The inner loop goes on until none is left in an argument; 5 is the length of the mark.
std::vector<std::string> in_dir(std::vector<std::string> args, const TempDir &dir) {
  for (std::string &a : args)
    for (std::size_t at; (at = a.find("{dir}")) != std::string::npos;)
      a.replace(at, 5, dir.path().string());
  return args;
}

// Every mistake exits with status 2 and its message, prints no table, and leaves the output
// file as it was: absent, or an earlier table untouched.
TEST(Cli, EveryMistakeIsLocatedAndLeavesNoOutput) {
  for (const ErrorCase &c : kErrorCases) {
    // Each case runs twice, because a program could behave well when the output is absent and
    // still truncate or remove a file that was already there.
    for (const bool earlier_table : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (earlier_table ? ", over an earlier table" : ""));
      TempDir dir;
      // Collects what the directory should hold after the run: the inputs, and out.csv only if it
      // was there before.
      std::set<std::string> names;
      for (const auto &f : c.files) {
        write_file(dir / f.first, f.second);
        names.insert(f.first);
      }
      if (earlier_table) {
        write_file(dir / "out.csv", "earlier\n");
        names.insert("out.csv");
      }
      std::vector<std::string> args = in_dir(c.args, dir);
      args.insert(args.end(), {"--out", dir / "out.csv"});
      const Outcome r = run_korval(args);
      // Expectations, not assertions, from here on: one failing case does not keep the remaining
      // ones from being run and reported.
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
      EXPECT_EQ(r.out, "");
      // Comparing the whole set of names catches an output file that should not exist, a temporary
      // left behind and an input that was removed.
      EXPECT_EQ(dir.names(), names);
      if (earlier_table) {
        EXPECT_EQ(read_file(dir / "out.csv"), "earlier\n");
      }
    }
  }
}

TEST(Cli, OutputThatCannotBeWrittenIsAnError) {
  TempDir dir;
  std::vector<std::string> args = kExampleLike;
  // None of the directories in this path exists below `dir`. The program must neither create them
  // nor leave anything else, which the last line of the test checks.
  args.insert(args.end(), {"--out", dir / "no/such/dir/table.csv"});
  const Outcome r = run_korval(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("table.csv: cannot create a file beside it"), std::string::npos) << r.err;
  EXPECT_TRUE(dir.names().empty());
}

// Every command finds the library by one rule: KORVAL_LIBRARY when set (a path when it has a
// slash; a bare name is never looked up in the current directory), else the one beside the
// program. The installed layout (bin/../lib) is held by scripts/run-install-tests.sh.
TEST(Cli, EveryCommandFindsTheLibraryByOneRule) {
  const std::string data = kExamples + "/data.csv", labels = kExamples + "/labels.csv";
  // One command for each route to a routine, and --version, which computes nothing yet reports the
  // library. The copy with --log is expected to succeed whenever the library loads, so this test
  // needs a KORVAL.so that exports loglike.
  const std::vector<std::vector<std::string>> commands = {
      kExampleLike,
      [&] {
        std::vector<std::string> a = kExampleLike;
        a.push_back("--log");
        return a;
      }(),
      {"product", "--data", data, "--mats", kExamples + "/mats.csv"},
      {"fit", "--data", data, "--labels", labels},
      {"--version"},
  };
  // The current directory holds a KORVAL.so (one whose like gives NaN) that only a path names.
  TempDir cwd;
  std::filesystem::copy_file(KORVAL_NAN_LIBRARY_PATH, cwd / "KORVAL.so");
  // The current directory belongs to the whole test process and is inherited by the programs it
  // starts. It is changed here and put back at the end; an ASSERT in between would return early
  // and leave the later tests in a directory that no longer exists. The paths to the program and
  // the examples have to be absolute to work from here.
  const std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  struct Case {
    const char *library;
    bool loads;
  };
  // An empty name leaves KORVAL_LIBRARY unset, so the library beside the program must be found.
  // The bare "KORVAL.so" has to fail although a file of that name lies in the current directory,
  // and a path that does not exist must not fall back to the library beside the program.
  for (const Case c : {Case{"", true}, Case{KORVAL_SO_PATH, true}, Case{"KORVAL.so", false},
                       Case{"/nonexistent/KORVAL.so", false}}) {
    for (const std::vector<std::string> &args : commands) {
      SCOPED_TRACE(std::string("KORVAL_LIBRARY=") + c.library + " korval " + args[0]);
      const Outcome r = run_korval(args, c.library);
      EXPECT_EQ(r.status, c.loads ? 0 : 2) << r.err;
      if (!c.loads) {
        EXPECT_NE(r.err.find("cannot load the library"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("KORVAL_LIBRARY"), std::string::npos) << r.err;
      }
    }
  }
  // A path names the file in the current directory.
  const Outcome here = run_korval(commands[0], "./KORVAL.so");
  EXPECT_EQ(here.status, 2);
  EXPECT_NE(here.err.find("could not be had"), std::string::npos) << here.err;
  std::filesystem::current_path(back);
}

// Calls whose scratch cannot all be had at once run as many side by side as memory allows,
// down to one at a time, giving the whole table; a call that cannot have it even alone is
// refused as out of memory, with the size. The stand-in libraries show both: one whose calls
// get scratch only alone, one whose calls never get it.
TEST(Cli, CallsRunAsMemoryAllows) {
  TempDir dir;
  // like: 100 columns, so that 1000 rows make several calls; fit: 40 groupings, several blocks;
  // lmm: 40 candidate groupings of a long table, on several threads.
  std::string data, labels;
  // Small whole numbers from 0 to 10 without a header: row 1, column 2 holds (7 + 6) % 11 = 2. The
  // last field of a row takes the line break in place of a comma.
  for (int i = 0; i < 1000; ++i)
    for (int k = 0; k < 100; ++k)
      data += std::to_string((i * 7 + k * 3) % 11) + (k < 99 ? "," : "\n");
  // Labels run 1, 2, 3, 4, 1, ... over the 100 columns, so each of the four groups has 25 of them.
  for (int k = 0; k < 100; ++k) labels += std::to_string(1 + k % 4) + (k < 99 ? "," : "\n");
  std::string groupings;
  // Forty copies of the same line: what matters to fit here is the number of groupings, not that
  // they differ.
  for (int m = 0; m < 40; ++m) groupings += labels;
  std::string long_table = "u,y", candidates;
  // Builds two lists at once: the header "u,y,c1,...,c40" and the value of --compare,
  // "c1,...,c40", which must not start with a comma.
  for (int m = 1; m <= 40; ++m) {
    long_table += ",c" + std::to_string(m);
    candidates += (m > 1 ? ",c" : "c") + std::to_string(m);
  }
  long_table += "\n";
  // 50 units of 3 lines each, 150 rows in all. The factor of column m is 1 + (k * m) % 2, so over
  // the three lines it reads 1, 2, 1 for an odd m and 1, 1, 1 for an even one.
  for (int u = 0; u < 50; ++u)
    for (int k = 0; k < 3; ++k) {
      long_table += std::to_string(u) + "," + std::to_string((u * 5 + k * 3) % 7);
      for (int m = 1; m <= 40; ++m) long_table += "," + std::to_string(1 + (k * m) % 2);
      long_table += "\n";
    }
  write_file(dir / "d.csv", data);
  write_file(dir / "l.csv", labels);
  write_file(dir / "g.csv", groupings);
  write_file(dir / "long.csv", long_table);
  // Inside this test the names like and fit are these argument lists and hide the library's
  // routines, which the test does not call directly.
  const std::vector<std::string> like = {"like",     "--data",     dir / "d.csv", "--labels",
                                         dir / "l.csv", "--rowvar", "1",         "--groupvar",
                                         "0.5",      "--commonvar", "0.25",      "--threads",
                                         "4"};
  const std::vector<std::string> fit = {"fit",        "--data",    dir / "d.csv", "--labels",
                                        dir / "g.csv", "--threads", "4"};
  const std::vector<std::string> lmm = {"lmm",       "--data",        dir / "long.csv",
                                        "--formula", "y ~ 1 + (1 | u)", "--compare",
                                        candidates,  "--threads",     "4"};
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *library;
    // Counts the header too: 1000 rows of data give 1001 lines, and 40 groupings give 41.
    std::size_t lines;                   // of the table, when it is written
    // When this is not empty the run must be refused and `lines` is ignored. A message comes in
    // pieces because the size of the scratch between them is not fixed by the test.
    std::vector<std::string> messages;   // else
  };
  const Case cases[] = {
      {"like, scratch one call at a time", like, KORVAL_CROWDED_LIBRARY_PATH, 1001, {}},
      {"fit, scratch one call at a time", fit, KORVAL_CROWDED_LIBRARY_PATH, 41, {}},
      {"lmm, scratch one call at a time", lmm, KORVAL_CROWDED_LIBRARY_PATH, 42, {}},
      {"fit, no scratch", fit, KORVAL_NAN_LIBRARY_PATH, 0,
       {"korval fit: out of memory: a call of fit needs ",
        "for 1000 rows, 100000 observed cells and p = 1"}},
      {"lmm, no scratch", lmm, KORVAL_NAN_LIBRARY_PATH, 0,
       {"korval lmm: out of memory: a call of fit needs ",
        " MiB) of scratch for 50 units x 3 cells and p = 1 (their statistics: "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Four threads are asked for each time, so with the crowded library calls overlap and return
    // NaN at first; a complete table comes out only if the program notices this and repeats them
    // with fewer at a time.
    const Outcome r = run_korval(c.args, c.library);
    if (!c.messages.empty()) {
      EXPECT_EQ(r.status, 2);
      for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("cannot be had even with one call at a time"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), c.lines);
    // Starts after the header. A "nan" in a row would be the result of a call that met another one
    // and was written out without being repeated.
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].find("nan"), std::string::npos) << "line " << i << ": " << lines[i];
  }
}

// Under a real address-space limit that holds a few calls' scratch but not one per core, nor
// a stack for every thread asked for, a run gives the table of one thread rather than a
// refusal (or, for threads that could not be started, a hang): like at n = 3000 (216 MB a
// call), and product.
TEST(Cli, UnderAnAddressSpaceLimitTheRunUsesWhatFits) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a very large range of addresses for its own use, so a limit of this
  // kind would stop the program before it did any work.
  GTEST_SKIP() << "an address-space limit under AddressSanitizer";
#endif
  TempDir dir;
  std::string data, labels;
  // Twelve rows are enough, because the scratch of like grows with the 3000 columns. The values
  // lie between -8 and 8; row 0, column 1 holds 7 - 8 = -1.
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k < 3000; ++k)
      data += std::to_string((i * 13 + k * 7) % 17 - 8) + (k < 2999 ? "," : "\n");
  for (int k = 0; k < 3000; ++k) labels += std::to_string(1 + k % 10) + (k < 2999 ? "," : "\n");
  write_file(dir / "d.csv", data);
  write_file(dir / "l.csv", labels);
  const std::vector<std::vector<std::string>> commands = {
      {"like", "--data", dir / "d.csv", "--labels", dir / "l.csv", "--rowvar", "4", "--groupvar",
       "0.5", "--commonvar", "0.25"},
      {"product", "--data", kExamples + "/data.csv", "--mats", kExamples + "/mats.csv"},
  };
  for (const std::vector<std::string> &args : commands) {
    std::vector<std::string> one = args;
    one.insert(one.end(), {"--threads", "1"});
    // The reference runs on one thread and without a limit. It is asserted, because comparing the
    // limited runs with a failed one would say nothing.
    const Outcome want = run_korval(one);
    ASSERT_EQ(want.status, 0) << want.err;
    // 512 MiB, 1 GiB and 2 GiB. At 216 MB a call the smallest has room for two calls at the most,
    // before the program's own memory is counted, so with 16 threads the calls cannot all run at
    // once.
    for (const rlim_t limit : {rlim_t(512) << 20, rlim_t(1) << 30, rlim_t(2) << 30}) {
      // The default, a moderate count, and 4096, the largest that --threads accepts, for which the
      // stacks alone can exceed the limit.
      for (const char *threads : {"", "16", "4096"}) {
        SCOPED_TRACE(args[0] + " under RLIMIT_AS " + std::to_string(limit >> 20) +
                     " MiB, --threads " + threads);
        std::vector<std::string> a = args;
        if (*threads) a.insert(a.end(), {"--threads", threads});
        // The limit is set in the child between fork and exec, so it binds the program and leaves
        // the test process as it was.
        Launch launch;
        launch.address_space = limit;
        const Outcome r = run_korval(a, launch);
        EXPECT_EQ(r.status, 0) << r.err;
        // Byte for byte the text of the reference: fewer calls or threads than asked for may cost
        // time but must not change a digit.
        EXPECT_EQ(r.out, want.out);
      }
    }
  }
}

// Counts without overlap, since the search resumes behind each match: "aa" occurs once in "aaa".
// `word` must not be empty, because the position would then never advance.
std::size_t occurrences(const std::string &text, const std::string &word) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size())
    ++count;
  return count;
}

TEST(Cli, HelpAndUsage) {
  const Outcome help = run_korval({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *word : {"korval like", "korval product", "korval fit", "--rowvar-file",
                           "--ngroups-file", "--log", "--out", "KORVAL_LIBRARY",
                           "FILE:LINE:COLUMN", "--no-check", "--threads", "--header",
                           "--no-header", "--index-col", "O_TMPFILE", "--version", "--design",
                           "--zero-mean", "--reml", "--rank"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  // The library search in the order the program follows it.
  const std::size_t env = help.out.find("KORVAL_LIBRARY"),
                    beside = help.out.find("directory of this executable"),
                    installed = help.out.find("../lib");
  EXPECT_LT(env, beside);
  EXPECT_LT(beside, installed);
  EXPECT_NE(help.out.find("never in the current directory"), std::string::npos);
  // like and product answer a request for help with the general text, through the long and the
  // short option; fit has a text of its own, so it is checked separately.
  EXPECT_EQ(run_korval({"like", "--help"}).out, help.out);
  EXPECT_EQ(run_korval({"product", "-h"}).out, help.out);
  // fit's own help gives its synopsis once.
  const Outcome fit = run_korval({"fit", "--help"});
  EXPECT_EQ(fit.status, 0);
  // Exactly one: finding the text would not be enough, as a help that joined the general usage to
  // fit's own could show the synopsis twice.
  EXPECT_EQ(occurrences(fit.out, "korval fit --data"), 1u) << fit.out;
  EXPECT_EQ(occurrences(help.out, "korval fit --data"), 1u);
  // The compiled version, and the library loaded (which exports no version of its own).
  const Outcome version = run_korval({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match only at the very start, so this tests what the text begins
  // with. The prefix ends in a slash, so the library must be reported by its absolute path.
  EXPECT_EQ(version.out.rfind("korval " KORVAL_VERSION "\nlibrary: /", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("/KORVAL.so (it reports no version of its own)\n"),
            std::string::npos)
      << version.out;
  // Without a command the usage goes to standard error with status 2, while help that was asked
  // for goes to standard output with status 0.
  const Outcome bare = run_korval({});
  EXPECT_EQ(bare.status, 2);
  for (const char *command : {"usage: korval like", "korval product", "korval fit"})
    EXPECT_NE(bare.err.find(command), std::string::npos) << command;
}

// Help and version are output like any other: a write that fails is an error.
TEST(Cli, TextThatCannotBeWrittenIsAnError) {
  // Covers the general help, the version, and help asked of a command, both where that is the
  // general text and where it is the command's own.
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"like", "--help"},
                                             {"fit", "--help"}}) {
    SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
    Launch launch;
    // On Linux every write to /dev/full fails as if the disk had no space left, which gives the
    // error without filling a real one.
    launch.stdout_path = "/dev/full";
    const Outcome r = run_korval(args, launch);
    EXPECT_EQ(r.status, 2);
    // The message must name standard output and carry the system's reason. Standard error is still
    // captured in a file of its own, so it can be read although standard output takes nothing.
    EXPECT_NE(r.err.find("cannot write to standard output: No space left on device"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
