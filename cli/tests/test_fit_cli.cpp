// `korval fit` run as a user runs it: one line per grouping holding the library's bits, the
// same text on any number of threads, the ranking by AIC or BIC, missing cells, every mistake
// reported with its place and exit status 2 leaving no output file, and Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korval.h"

namespace {

namespace fs = std::filesystem;

// Owns a uniquely named directory for the life of the object and deletes it with everything inside
// on destruction. Pass it by reference, as files() does: a copy would hold the same path, and the
// first one destroyed would remove the directory under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the final name is
    // known only after the call.
    std::string pattern = (fs::temp_directory_path() / "korval-fit-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }
  // Counts direct entries only; "." and ".." are not among them. Tests compare the number before
  // and after a run, so a leftover under any name shows up.
  std::size_t count() const {
    return std::size_t(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  fs::path path_;
};

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before a child process is started on it.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  // Stays -1 when the process did not exit by itself, a value no real exit status can take.
  int status = -1;
  std::string out, err;
};

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err,
            const std::string &in = "/dev/null") {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(open(in.c_str(), O_RDONLY), 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    unsetenv("KORVAL_LIBRARY");
    std::vector<char *> argv{const_cast<char *>(KORVAL_CLI_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(KORVAL_CLI_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

// Runs korval fit with standard input from the file `in`.
Outcome run_korval(const std::vector<std::string> &args, const std::string &in = "/dev/null") {
  TempDir capture;
  const pid_t pid = spawn(args, capture / "out", capture / "err", in);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Outcome r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_file(capture / "out");
  r.err = read_file(capture / "err");
  return r;
}

// An empty field in the middle is kept but one after a final separator is not: "a,,b" gives three
// fields, "a,b," gives two, and an empty line gives none.
std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, sep)) out.push_back(f);
  return out;
}

// The printed table: header fields and one vector of numbers per line.
struct Printed {
  std::vector<std::string> header;
  std::vector<std::vector<double>> lines;
};

Printed parse(const std::string &text) {
  Printed p;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  p.header = split(line, ',');
  while (std::getline(in, line)) {
    std::vector<double> v;
    // strtod reads "nan" as NaN and turns text that is not a number into 0, so a malformed field
    // appears as a wrong value, not as an error.
    for (const std::string &f : split(line, ',')) v.push_back(std::strtod(f.c_str(), nullptr));
    p.lines.push_back(v);
  }
  return p;
}

// Stricter than ==, since 0.0 and -0.0 differ here, and looser in one way: two NaNs match whatever
// their payload, as the printed text does not carry it.
bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

// A problem: row-major data (NaN = missing), row-major labels and design.
struct Problem {
  // N rows by n columns of data, M groupings of the n columns, and p design columns. So x holds
  // N*n values, F holds n*p and labels holds M*n.
  std::int64_t N = 0, n = 0, M = 0, p = 0;
  std::vector<double> x, F;
  std::vector<std::int32_t> labels;
};

// The library's table for a problem, by a direct call over all groupings at once.
std::vector<double> direct(const Problem &q, bool reml) {
  // The library takes column-major arrays, so each row-major input is transposed first. F keeps at
  // least one element so that its pointer is usable when p is 0.
  std::vector<double> x(std::size_t(q.N * q.n)), F(std::size_t(std::max<std::int64_t>(1, q.n * q.p)));
  std::vector<std::int32_t> lab(std::size_t(q.M * q.n)), G(std::size_t(q.M), 0);
  // With N = 30 and n = 12, the cell at i = 1, k = 2 moves from index 1*12 + 2 = 14 to 1 + 2*30 =
  // 61.
  for (std::int64_t i = 0; i < q.N; ++i)
    for (std::int64_t k = 0; k < q.n; ++k) x[std::size_t(i + k * q.N)] = q.x[std::size_t(i * q.n + k)];
  for (std::int64_t k = 0; k < q.n; ++k)
    for (std::int64_t c = 0; c < q.p; ++c) F[std::size_t(k + c * q.n)] = q.F[std::size_t(k * q.p + c)];
  for (std::int64_t m = 0; m < q.M; ++m)
    for (std::int64_t k = 0; k < q.n; ++k) {
      const std::int32_t l = q.labels[std::size_t(m * q.n + k)];
      lab[std::size_t(m + k * q.M)] = l;
      // The group count of a grouping is its largest label: 1,1,2,2 gives 2, and all zeros gives
      // 0.
      G[std::size_t(m)] = std::max(G[std::size_t(m)], l);
    }
  const std::int32_t dims[3] = {std::int32_t(q.N), std::int32_t(q.n), std::int32_t(q.p)};
  const std::int32_t M = std::int32_t(q.M), r = reml ? 1 : 0;
  // The result is column-major too: column c of grouping m, both from 0, is at m + c*M. The p
  // coefficients follow the fixed columns.
  std::vector<double> est(std::size_t(q.M * (KORVAL_FIT_COLUMNS + q.p)));
  fit(x.data(), dims, F.data(), lab.data(), &M, G.data(), &r, est.data());
  return est;
}

// Formats the values as comma-separated rows of cols fields under an optional header line. cols
// must not be 0, as it is the divisor that decides where a row ends.
std::string text_of(const std::vector<double> &rowmajor, std::int64_t cols, const std::string &head) {
  std::string s = head.empty() ? "" : head + "\n";
  char buf[64];
  for (std::size_t i = 0; i < rowmajor.size(); ++i) {
    // Seventeen significant digits are enough for a double to be read back exactly, so the program
    // starts from the same data that direct() passes to the library.
    std::snprintf(buf, sizeof buf, "%.17g", rowmajor[i]);
    s += buf;
    s += (std::int64_t(i + 1) % cols == 0) ? "\n" : ",";
  }
  return s;
}

// Same layout as text_of without a header: 1,1,2,2 with cols = 2 becomes the rows "1,1" and "2,2".
std::string ints_of(const std::vector<std::int32_t> &rowmajor, std::int64_t cols) {
  std::string s;
  for (std::size_t i = 0; i < rowmajor.size(); ++i)
    s += std::to_string(rowmajor[i]) + ((std::int64_t(i + 1) % cols == 0) ? "\n" : ",");
  return s;
}

// N rows of a split-plot with G groups of k columns, a share of the cells missing, and M
// candidate groupings (the first the true one).
Problem split_plot(std::int64_t N, std::int64_t G, std::int64_t k, std::int64_t M, double missing,
                   unsigned seed) {
  // A fixed seed makes the problem repeatable. The order of the draws matters: a missing cell
  // takes no normal draw, so changing the missing share also changes the values that follow.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u;
  Problem q;
  q.N = N, q.n = G * k, q.M = M, q.p = 2;
  for (std::int64_t i = 0; i < N; ++i) {
    // b is shared by a whole row and a[g] by the k columns of one group within that row; each cell
    // then adds its own unit noise. With k = 4, column c = 5 uses a[1] and carries label 2 in the
    // true grouping.
    const double b = 0.6 * z(rng);
    std::vector<double> a(static_cast<std::size_t>(G));
    for (double &v : a) v = 0.8 * z(rng);
    for (std::int64_t c = 0; c < q.n; ++c)
      q.x.push_back(u(rng) < missing ? NAN : 2.0 + 0.1 * double(c) + b + a[std::size_t(c / k)] + z(rng));
  }
  // Each design row is a constant and the column index, matching the 2.0 + 0.1*c mean of the data.
  for (std::int64_t c = 0; c < q.n; ++c) q.F.insert(q.F.end(), {1.0, double(c)});
  // The range includes 0, so a random grouping can leave columns in no group.
  std::uniform_int_distribution<std::int32_t> label(0, std::int32_t(G));
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t c = 0; c < q.n; ++c)
      q.labels.push_back(m == 0 ? std::int32_t(1 + c / k) : label(rng));
  return q;
}

// Writes a problem to files and returns the command line that fits it.
std::vector<std::string> files(const Problem &q, const TempDir &dir) {
  // Only the data and the design get header lines; the header here runs x1, x2, and so on up to n.
  std::string head;
  for (std::int64_t c = 0; c < q.n; ++c) head += (c ? ",x" : "x") + std::to_string(c + 1);
  write_file(dir / "data.csv", text_of(q.x, q.n, head));
  write_file(dir / "labels.csv", ints_of(q.labels, q.n));
  // The two names fit p = 2, which split_plot always sets, and they come back as the last two
  // printed columns.
  write_file(dir / "design.csv", text_of(q.F, q.p, "mu,slope"));
  // --design must stay last: a test cuts the list to its first five entries to run without a
  // design.
  return {"fit", "--data", dir / "data.csv", "--labels", dir / "labels.csv", "--design",
          dir / "design.csv"};
}

// The fixed printed columns, in order; one column per design column follows. Tests address them by
// position: 2 aic, 3 bic, 4 and 5 the differences, 6 rank, 14 nobs, 15 converged.
const char *const kColumns[] = {"grouping",  "loglik",      "aic",          "bic",
                                "delta_aic", "delta_bic",   "rank",         "rowvar",
                                "groupvar",  "commonvar",   "se_rowvar",    "se_groupvar",
                                "se_commonvar", "npar",     "nobs",         "converged",
                                "iterations"};
// The library's column of each printed column from "rowvar" on.
const int kFrom[] = {1, 2, 3, 4, 5, 6, 7, 12, 10, 11};

TEST(FitCli, LinesHoldTheLibrarysBitsInGroupingOrder) {
  TempDir dir;
  const Problem q = split_plot(30, 3, 4, 9, 0.05, 7);
  for (const bool reml : {false, true}) {
    std::vector<std::string> args = files(q, dir);
    if (reml) args.push_back("--reml");
    const Outcome r = run_korval(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed p = parse(r.out);
    // 17 fixed columns plus the two of the design.
    ASSERT_EQ(p.header.size(), 19u);
    for (std::size_t c = 0; c < 17; ++c) EXPECT_EQ(p.header[c], kColumns[c]);
    EXPECT_EQ(p.header[17], "mu");
    EXPECT_EQ(p.header[18], "slope");
    const std::vector<double> want = direct(q, reml);
    ASSERT_EQ(std::int64_t(p.lines.size()), q.M);
    for (std::int64_t m = 0; m < q.M; ++m) {
      const std::vector<double> &l = p.lines[std::size_t(m)];
      auto at = [&](int c) { return want[std::size_t(m + c * q.M)]; };
      ASSERT_EQ(l.size(), 19u);
      EXPECT_EQ(l[0], double(m + 1));
      // The log-likelihood, AIC and BIC sit in library columns 0, 8 and 9, apart from the block
      // that kFrom maps.
      EXPECT_TRUE(same_bits(l[1], at(0)) && same_bits(l[2], at(8)) && same_bits(l[3], at(9)))
          << "grouping " << m + 1;
      // Printed columns 7 to 16 go through kFrom. For example c = 7 is printed column 14, nobs,
      // taken from library column 12.
      for (int c = 0; c < 10; ++c) EXPECT_TRUE(same_bits(l[std::size_t(7 + c)], at(kFrom[c])));
      // Library columns from 13 on hold the coefficients, one per design column.
      EXPECT_TRUE(same_bits(l[17], at(13)) && same_bits(l[18], at(14)));
      EXPECT_EQ(l[14], double(q.N * q.n - std::count_if(q.x.begin(), q.x.end(),
                                                        [](double v) { return std::isnan(v); })));
    }
  }
}

TEST(FitCli, TheBundledExample) {
  const std::string ex = KORVAL_EXAMPLES_DIR;
  const Outcome r = run_korval({"fit", "--data", ex + "/data.csv", "--labels", ex + "/labels.csv",
                                "--reml", "--rank", "bic"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Printed p = parse(r.out);
  ASSERT_EQ(p.lines.size(), 5u);
  for (const std::vector<double> &l : p.lines) {
    EXPECT_EQ(l[15], 1.0) << "grouping " << l[0] << " converged";
    EXPECT_EQ(l[14], 60.0);
  }
}

// R's write.csv of the oats split-plot (with its row names as an index column) and its design
// of nitrogen and variety: the whole plots come first, at lme4's maximum.
TEST(FitCli, TheOatsSplitPlotReachesTheMixedModelFittersMaximum) {
  const std::string ex = KORVAL_EXAMPLES_DIR;
  const Outcome r = run_korval({"fit", "--data", ex + "/oats.csv", "--labels",
                                ex + "/oats-labels.csv", "--design", ex + "/oats-design.csv",
                                "--rank", "aic"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Printed p = parse(r.out);
  ASSERT_EQ(p.lines.size(), 5u);
  EXPECT_EQ(p.lines[0][0], 1.0);  // grouping 1, by variety, ranked first
  // A tolerance instead of the bitwise test used elsewhere, because the reference comes from
  // another program's optimizer.
  EXPECT_NEAR(p.lines[0][1], -299.021591223210, 1e-8);
  EXPECT_GE(p.lines[0][1], -299.021591223210 - 1e-8);
}

TEST(FitCli, SameTextOnAnyNumberOfThreads) {
  TempDir dir;
  // The input files are written once and shared by all runs, so the thread count is the only thing
  // that differs.
  const std::vector<std::string> args = files(split_plot(80, 4, 3, 150, 0.1, 11), dir);
  std::string one;
  for (const char *threads : {"1", "2", "7", "64"}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--threads", threads});
    const Outcome r = run_korval(a);
    ASSERT_EQ(r.status, 0) << r.err;
    // The single-threaded run comes first and becomes the text that later runs must match byte for
    // byte.
    if (one.empty()) one = r.out;
    EXPECT_EQ(r.out, one) << "--threads " << threads;
  }
}

TEST(FitCli, RankAndDifferences) {
  TempDir dir;
  std::vector<std::string> args = files(split_plot(40, 3, 4, 12, 0.0, 3), dir);
  for (const char *by : {"aic", "bic"}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--rank", by});
    const Outcome r = run_korval(a);
    ASSERT_EQ(r.status, 0) << r.err;
    const Printed p = parse(r.out);
    const std::size_t key = std::strcmp(by, "aic") == 0 ? 2 : 3;
    // The smallest AIC and BIC are found from the printed lines themselves, independently of their
    // order. The two minima may belong to different groupings.
    double best[2] = {INFINITY, INFINITY};
    for (const std::vector<double> &l : p.lines)
      for (int j = 0; j < 2; ++j) best[j] = std::min(best[j], l[std::size_t(2 + j)]);
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      const std::vector<double> &l = p.lines[i];
      EXPECT_EQ(l[6], double(i + 1)) << by << ": lines best first, ranked 1, 2, ...";
      if (i) {
        EXPECT_LE(p.lines[i - 1][key], l[key]);
      }
      // Exact equality is intended: the printed difference must be the very double obtained by
      // subtracting the printed values.
      EXPECT_EQ(l[4], l[2] - best[0]);
      EXPECT_EQ(l[5], l[3] - best[1]);
    }
    // Only the criterion used for ranking is sure to have difference 0 on the first line; the
    // other may be best elsewhere.
    EXPECT_EQ(p.lines[0][key == 2 ? 4 : 5], 0.0);
    EXPECT_EQ(p.lines[0][0], 1.0) << "the true grouping is best";
  }
  // Without --rank: grouping order, ranked by AIC.
  const Printed plain = parse(run_korval(args).out);
  for (std::size_t i = 0; i < plain.lines.size(); ++i) {
    EXPECT_EQ(plain.lines[i][0], double(i + 1));
    // Ties (a boundary A = 0 gives the fit of no group) take consecutive ranks.
    int better = 0, tied = 0;
    for (const std::vector<double> &l : plain.lines) {
      // Two better lines and two tied ones allow ranks 3 and 4. tied counts the line itself, so it
      // is at least 1 for an ordinary number.
      better += l[2] < plain.lines[i][2];
      tied += l[2] == plain.lines[i][2];
    }
    EXPECT_GT(plain.lines[i][6], double(better));
    EXPECT_LE(plain.lines[i][6], double(better + tied));
  }
}

TEST(FitCli, AGroupingThatDidNotConvergeIsNotRanked) {
  // Columns constant within the groups of grouping 1: its likelihood grows without bound as
  // s goes to 0, so it cannot converge, and must not come out best.
  TempDir dir;
  std::string data;
  // Columns 1 and 2 are equal, as are 3 and 4, so grouping 1,1,2,2 leaves no variation inside its
  // groups. Grouping 2 crosses the pairs and grouping 3 has no groups.
  for (int i = 0; i < 10; ++i) data += "0,0,5,5\n";
  write_file(dir / "data.csv", data);
  write_file(dir / "labels.csv", "1,1,2,2\n1,2,1,2\n0,0,0,0\n");
  const Outcome r = run_korval({"fit", "--data", dir / "data.csv", "--labels", dir / "labels.csv",
                                "--rank", "aic"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Printed p = parse(r.out);
  ASSERT_EQ(p.lines.size(), 3u);
  // The unconverged grouping is still printed and the run still succeeds, but its line comes last
  // with rank 0.
  EXPECT_EQ(p.lines[2][0], 1.0);
  EXPECT_EQ(p.lines[2][6], 0.0);
  EXPECT_NE(p.lines[2][15], 1.0);
  EXPECT_EQ(p.lines[0][6], 1.0);
  // The differences are measured from the best ranked grouping; the unconverged one must not serve
  // as the reference.
  EXPECT_EQ(p.lines[0][4], 0.0);
}

TEST(FitCli, ZeroMeanAndDefaultIntercept) {
  TempDir dir;
  Problem q = split_plot(25, 2, 3, 3, 0.0, 5);
  std::vector<std::string> args = files(q, dir);
  args.resize(5);  // no --design: one intercept column
  Outcome r = run_korval(args);
  ASSERT_EQ(r.status, 0) << r.err;
  Printed p = parse(r.out);
  ASSERT_EQ(p.header.size(), 18u);
  EXPECT_EQ(p.header[17], "intercept");
  // Makes the direct call match the program's default design, a single column of ones.
  q.p = 1;
  q.F.assign(std::size_t(q.n), 1.0);
  std::vector<double> want = direct(q, false);
  // The second line is grouping 2, whose first coefficient is at 1 + 13*3 = 40 in the library's
  // table.
  EXPECT_TRUE(same_bits(p.lines[1][17], want[std::size_t(1 + 13 * q.M)]));
  args.push_back("--zero-mean");
  r = run_korval(args);
  ASSERT_EQ(r.status, 0) << r.err;
  p = parse(r.out);
  EXPECT_EQ(p.header.size(), 17u);
  // With p = 0 direct() reads nothing from q.F and the table has no coefficient columns, which is
  // why the header shrinks to 17. want[2] is then the log-likelihood of grouping 3.
  q.p = 0;
  want = direct(q, false);
  EXPECT_TRUE(same_bits(p.lines[2][1], want[2]));
}

// One faulty input with the text it must produce. The message is matched as a substring, so it can
// stop before details that are not under test.
struct Mistake {
  const char *what;
  std::string data, labels, design;  // file contents; design "" = no --design
  std::vector<std::string> extra;
  const char *message;                // expected in stderr
};

TEST(FitCli, MistakesNameThePlaceAndLeaveNoFile) {
  const std::string data = "a,b,c,d\n1,2,3,4\n2,nan,1,0\n0.5,1,1.5,2\n";
  const std::string labels = "1,1,2,2\n1,2,1,2\n";
  const Mistake cases[] = {
      {"infinite cell", "1,2,3,4\n2,inf,1,0\n", labels, "", {}, "data.csv:2:2: infinite value inf (a missing cell is nan, NA or an empty field)"},
      {"-inf cell", "a,b,c,d\n1,2,3,-inf\n", labels, "", {}, "data.csv:2:4: infinite value -inf"},
      {"no observed cell", "nan,nan,nan,nan\nnan,nan,nan,nan\n", labels, "", {}, "data.csv: no observed cell: all 8 cells are missing"},
      {"labels too short", data, "1,1,2\n", "", {}, "labels.csv:1:4: 3 labels per grouping, but"},
      {"no groupings", data, "# none\n", "", {}, "labels.csv:1:1: empty file"},
      {"design rows", data, labels, "1\n1\n1\n", {}, "design.csv:4:1: 3 design rows, but"},
      {"design not finite", data, labels, "1,0\n1,nan\n1,2\n1,3\n", {}, "design.csv:2:2: the design must be finite, not nan"},
      {"rank deficient", data, labels, "1,2\n1,2\n1,2\n1,2\n", {}, "the design has rank 1 over the observed cells"},
      {"rank over observed cells", "1,2,3,nan\n2,1,0,nan\n", labels, "1,0\n1,0\n1,0\n1,1\n", {},
       "rank 1 over the observed cells of"},
      {"negative ngroups", data, labels, "", {"--ngroups-file", "NG"}, "ngroups.csv:2:1: a group count must be at least 0, not -1"},
      {"bad --rank", data, labels, "", {"--rank", "aicc"}, "--rank: expected aic or bic, not 'aicc'"},
      {"bad --threads", data, labels, "", {"--threads", "0"}, "korval fit: --threads: not a whole number from 1 to 4096: '0'"},
      {"design and zero mean", data, labels, "1\n1\n1\n1\n", {"--zero-mean"}, "give at most one of --design and --zero-mean"},
      {"unknown option", data, labels, "", {"--rowvar", "1"}, "unknown option --rowvar"},
  };
  for (const Mistake &c : cases) {
    TempDir dir;
    write_file(dir / "data.csv", c.data);
    write_file(dir / "labels.csv", c.labels);
    write_file(dir / "ngroups.csv", "2\n-1\n");
    std::vector<std::string> args{"fit", "--data", dir / "data.csv", "--labels", dir / "labels.csv",
                                  "--out", dir / "out.csv"};
    if (!c.design.empty()) {
      write_file(dir / "design.csv", c.design);
      args.insert(args.end(), {"--design", dir / "design.csv"});
    }
    for (const std::string &e : c.extra) args.push_back(e == "NG" ? dir / "ngroups.csv" : e);
    const std::size_t before = dir.count();
    const Outcome r = run_korval(args);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(dir.count(), before) << c.what << ": a file was left";
  }
}

TEST(FitCli, MissingCellsAreSkipped) {
  TempDir dir;
  // Five rows of four make 20 cells, of which 1 + 4 + 1 are nan, leaving the 14 expected below.
  // The third row has no observed cell at all and must be accepted.
  write_file(dir / "data.csv", "1,2,3,4\n2,nan,1,0\nnan,nan,nan,nan\n0.5,1,1.5,2\n3,1,2,nan\n");
  write_file(dir / "labels.csv", "1,1,2,2\n");
  const Outcome r = run_korval({"fit", "--data", dir / "data.csv", "--labels", dir / "labels.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // at() throws if the table is short, which fails the test instead of reading out of bounds.
  EXPECT_EQ(parse(r.out).lines.at(0).at(14), 14.0);
}

// The data table is read as like reads it: every spelling of the same cells, missing ones
// included (nan, NA, an empty field, as R and pandas write them), gives the same table.
TEST(FitCli, EveryFormOfTheSameDataGivesTheSameTable) {
  const std::string labels = "1,1,2,2\n1,2,1,2\n0,0,0,0\n";
  const std::string rows = "1,2,3,4\n2,nan,1,0\n0.5,1,1.5,2\n3,1,2,nan\n5,4,nan,1\n2,2,1,3\n";
  struct Form {
    const char *name;
    std::string data;
    std::vector<std::string> options;
  };
  const Form forms[] = {
      {"a header and nan", "a,b,c,d\n" + rows, {}},
      {"no header", rows, {}},
      {"NA", "a,b,c,d\n1,2,3,4\n2,NA,1,0\n0.5,1,1.5,2\n3,1,2,NA\n5,4,NA,1\n2,2,1,3\n", {}},
      {"empty fields", "1,2,3,4\n2,,1,0\n0.5,1,1.5,2\n3,1,2,\n5,4, ,1\n2,2,1,3\n", {}},
      {"R's write.csv with row names",
       "\"\",\"a\",\"b\",\"c\",\"d\"\n\"1\",1,2,3,4\n\"2\",2,NA,1,0\n\"3\",0.5,1,1.5,2\n"
       "\"4\",3,1,2,NA\n\"5\",5,4,NA,1\n\"6\",2,2,1,3\n",
       {}},
      {"pandas' to_csv",
       ",a,b,c,d\n0,1.0,2.0,3.0,4.0\n1,2.0,,1.0,0.0\n2,0.5,1.0,1.5,2.0\n3,3.0,1.0,2.0,\n"
       "4,5.0,4.0,,1.0\n5,2.0,2.0,1.0,3.0\n",
       {}},
      {"--index-col",
       "r1,1,2,3,4\nr2,2,NA,1,0\nr3,0.5,1,1.5,2\nr4,3,1,2,NA\nr5,5,4,NA,1\nr6,2,2,1,3\n",
       {"--index-col"}},
      {"--no-header", rows, {"--no-header"}},
      {"--header of numbers", "10,20,30,40\n" + rows, {"--header"}},
      {"whitespace",
       "a b c d\n1 2 3 4\n2 NA 1 0\n0.5 1 1.5 2\n3 1 2 nan\n5 4 NA 1\n2 2 1 3\n",
       {}},
      {"standard input", "a,b,c,d\n" + rows, {"stdin"}},
  };
  std::string want;
  for (const Form &f : forms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    write_file(dir / "data.csv", f.data);
    write_file(dir / "labels.csv", labels);
    std::vector<std::string> args{"fit", "--data", dir / "data.csv", "--labels",
                                  dir / "labels.csv"};
    std::string in = "/dev/null";
    for (const std::string &o : f.options) {
      if (o == "stdin") {
        args[2] = "-";
        in = dir / "data.csv";
      } else {
        args.push_back(o);
      }
    }
    const Outcome r = run_korval(args, in);
    ASSERT_EQ(r.status, 0) << r.err;
    if (want.empty()) {
      want = r.out;
      EXPECT_EQ(parse(r.out).lines.at(0).at(14), 21.0);  // observed cells
    }
    EXPECT_EQ(r.out, want);
  }
}

// The design's names head its columns, whatever the file's form: a BOM, quotes, a comma in
// a quoted name (written quoted), whitespace, standard input; without a header, beta1, ....
TEST(FitCli, DesignNamesAreKept) {
  const std::string values = "1,0\n1,1\n1,2\n1,3\n";
  struct Design {
    const char *name;
    std::string text;
    bool from_stdin;
    const char *columns;  // the end of the table's header line
  };
  const Design designs[] = {
      {"a header", "mu,slope\n" + values, false, ",mu,slope"},
      {"a BOM", "\xEF\xBB\xBFmu,slope\n" + values, false, ",mu,slope"},
      {"quoted names", "\"mu\",\"slope\"\n" + values, false, ",mu,slope"},
      {"a comma in a name", "mu,\"slope, per column\"\n" + values, false,
       ",mu,\"slope, per column\""},
      {"a quote in a name", "mu,\"the \"\"slope\"\"\"\n" + values, false,
       ",mu,\"the \"\"slope\"\"\""},
      {"whitespace", "mu slope\n1 0\n1 1\n1 2\n1 3\n", false, ",mu,slope"},
      {"standard input", "mu,slope\n" + values, true, ",mu,slope"},
      {"no header", values, false, ",iterations,beta1,beta2"},
  };
  for (const Design &d : designs) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    write_file(dir / "data.csv", "1,2,3,4\n2,1,1,0\n0.5,1,1.5,2\n3,1,2,1\n");
    write_file(dir / "labels.csv", "1,1,2,2\n");
    write_file(dir / "design.csv", d.text);
    const Outcome r = run_korval({"fit", "--data", dir / "data.csv", "--labels", dir / "labels.csv",
                                  "--design", d.from_stdin ? "-" : dir / "design.csv"},
                                 d.from_stdin ? dir / "design.csv" : "/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header = r.out.substr(0, r.out.find('\n'));
    const std::string end = d.columns;
    ASSERT_GE(header.size(), end.size());
    EXPECT_EQ(header.substr(header.size() - end.size()), end) << header;
  }
}

// Counts are written as integers: 100000 observed cells, not 1e+05.
TEST(FitCli, CountsAreWrittenAsIntegers) {
  TempDir dir;
  const Problem q = split_plot(25000, 2, 2, 2, 0.0, 5);
  const std::vector<std::string> args = files(q, dir);
  const Outcome r = run_korval(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    const std::vector<std::string> f = split(line, ',');
    ASSERT_GE(f.size(), 17u);
    EXPECT_EQ(f[14], "100000") << line;  // nobs
    for (const std::size_t c : {std::size_t(6), std::size_t(13), std::size_t(15), std::size_t(16)})
      EXPECT_EQ(f[c].find_first_not_of("0123456789"), std::string::npos)
          << kColumns[c] << ": " << f[c];
  }
  EXPECT_EQ(lines, 2);
}

TEST(FitCli, CtrlCEndsTheRunAtOnceAndLeavesNoFile) {
  TempDir dir;
  // Missing cells scattered over the rows make every fit slow. The number of groupings is set
  // from a timed run of a few, so that the run lasts about ten seconds on any machine.
  const std::vector<std::string> probe = files(split_plot(2000, 3, 4, 200, 0.1, 13), dir);
  std::vector<std::string> args = probe;
  args.insert(args.end(), {"--threads", "2", "--out", dir / "probe.csv"});
  const auto p0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_korval(args).status, 0);
  const double each =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count() / 200;
  fs::remove(dir / "probe.csv");
  const auto M = std::int64_t(std::min(2e5, std::max(200.0, 10.0 / each)));
  args = files(split_plot(2000, 3, 4, M, 0.1, 13), dir);
  args.insert(args.end(), {"--threads", "2", "--out", dir / "fits.csv"});
  const pid_t pid = spawn(args, dir / "stdout", dir / "stderr");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, WNOHANG), 0) << "the run of " << M << " fits ended early";
  const auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  waitpid(pid, &wstatus, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << read_file(dir / "stderr");
  EXPECT_LT(seconds, 0.5);
  EXPECT_FALSE(fs::exists(dir / "fits.csv"));
  for (const auto &e : fs::directory_iterator(fs::path(dir / "fits.csv").parent_path()))
    EXPECT_EQ(e.path().filename().string().find("fits.csv.tmp"), std::string::npos);
}

// Runs korval fit reading --data in blocks of `rows` rows (the command's knob for the tests).
Outcome run_in_blocks(const char *rows, const std::vector<std::string> &args,
                      const std::string &in = "/dev/null") {
  setenv("KORVAL_FIT_BLOCK_ROWS", rows, 1);
  Outcome r = run_korval(args, in);
  unsetenv("KORVAL_FIT_BLOCK_ROWS");
  return r;
}

// The data read in blocks of rows, from a file or from standard input, gives the fit of one
// block: the statistics of the blocks add up to those of the whole table (within rounding of
// the double-double sums, so the estimates agree to about 1e-12), and a bad cell in a later
// block is still named by its line.
TEST(FitCli, DataReadInBlocksGivesTheFitOfOneBlock) {
  TempDir dir;
  Problem q = split_plot(203, 3, 4, 6, 0.1, 11);
  // No cell of the first column in the first block: its origin is 0, the others' are not.
  for (std::int64_t i = 0; i < 10; ++i) q.x[std::size_t(i * q.n)] = NAN;
  std::vector<std::string> args = files(q, dir);
  const Outcome whole = run_korval(args);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<double> want = direct(q, false);
  const Printed one = parse(whole.out);
  for (std::int64_t m = 0; m < q.M; ++m)  // one block: the library's fit, to the bit
    EXPECT_TRUE(same_bits(one.lines[std::size_t(m)][1], want[std::size_t(m)]));
  for (const char *rows : {"10", "64", "1"}) {
    SCOPED_TRACE(std::string("blocks of ") + rows + " rows");
    const Outcome blocks = run_in_blocks(rows, args);
    ASSERT_EQ(blocks.status, 0) << blocks.err;
    const Printed b = parse(blocks.out);
    EXPECT_EQ(b.header, one.header);
    ASSERT_EQ(b.lines.size(), one.lines.size());
    const auto near = [](double x, double y, double tol) {
      return std::isnan(x) ? std::isnan(y) : std::fabs(x - y) <= tol;
    };
    std::vector<double> by_rank[2];  // the AICs in rank order: tied groupings may swap places
    for (std::size_t m = 0; m < b.lines.size(); ++m) {
      const double scale = 1 + std::fabs(one.lines[m][1]);
      for (std::size_t c = 0; c < b.lines[m].size(); ++c) {
        const double x = b.lines[m][c], y = one.lines[m][c];
        if (c == 4 || c == 5 || c == 10 || c == 11 || c == 12) {
          // differences from the best, and standard errors: within 1e-9 of the scale
          EXPECT_TRUE(near(x, y, 1e-9 * scale)) << m << "," << c << ": " << x << " " << y;
        } else if (c == 0 || (c >= 13 && c <= 15)) {
          EXPECT_EQ(x, y) << m << "," << c;  // grouping, npar, nobs, converged
        } else if (c != 6 && c != 16) {  // not the rank; the iterations may differ
          EXPECT_TRUE(near(x, y, 1e-12 * (1 + std::fabs(y)))) << m << "," << c << ": " << x
                                                              << " " << y;
        }
      }
      for (int t = 0; t < 2; ++t) {
        const std::vector<double> &l = (t ? b : one).lines[m];
        if (l[6] > 0) {
          by_rank[t].resize(std::max(by_rank[t].size(), std::size_t(l[6])));
          by_rank[t][std::size_t(l[6]) - 1] = l[2];
        }
      }
    }
    ASSERT_EQ(by_rank[0].size(), by_rank[1].size());
    for (std::size_t r = 0; r < by_rank[0].size(); ++r)
      EXPECT_NEAR(by_rank[1][r], by_rank[0][r], 1e-12 * (1 + std::fabs(by_rank[0][r])));
    // Standard input streams the same blocks: the same text.
    std::vector<std::string> piped = args;
    piped[2] = "-";
    const Outcome in = run_in_blocks(rows, piped, dir / "data.csv");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, blocks.out);
  }
  // An infinite cell in the last block of 10, data row 201 (file line 202), column 3.
  q.x[std::size_t(200 * q.n + 2)] = INFINITY;
  args = files(q, dir);
  args.insert(args.end(), {"--out", dir / "out.csv"});
  const Outcome bad = run_in_blocks("10", args);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("data.csv:202:3: infinite value inf"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

}  // namespace
