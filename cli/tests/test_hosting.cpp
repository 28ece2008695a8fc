// What the command line does around the routines: it refuses variances that define no density,
// scratch it cannot have and outputs that would destroy a file; it keeps files whole through
// signals, reads R's and pandas' index columns, and streams any length of input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cli_testing.h"
#include "inputs.h"
#include "korval.h"
#include "testing.h"

namespace {

using namespace cli_testing;

// Under AddressSanitizer (the asan preset builds korval with it too) the address
// space is a shadow map and freed memory is held in quarantine: limits on memory say nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kExamples = KORVAL_EXAMPLES_DIR;
const std::string kFixtures = KORVAL_CLI_FIXTURES_DIR;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first `rows` data lines of examples/data.csv, with its header.
std::string example_rows(int rows) {
  const std::vector<std::string> all = lines_of(read_file(kExamples + "/data.csv"));
  std::string text;
  for (int i = 0; i <= rows; ++i) text += all[std::size_t(i)] + "\n";
  return text;
}

std::vector<std::string> example_like(const std::string &data, const std::string &labels) {
  return {"like",       data,  "--labels",    labels, "--rowvar", "1.3",
          "--groupvar", "0.7", "--commonvar", "0.3"};
}

// ---------------------------------------------------------------------------------------------
// Variances that define no density.

// The command refuses, per (row, grouping), what the library's check refuses (status 1, and 4
// without --log) and holds like's densities where check flags them (2, 3) to loglike's.

// A table as the command prints it: its values column-major, after the header.
std::vector<double> printed_values(const std::string &text, int cols) {
  std::vector<std::vector<double>> rows;
  std::vector<std::string> lines = lines_of(text);
  for (std::size_t l = 1; l < lines.size(); ++l) {
    std::vector<double> row;
    std::stringstream fields(lines[l]);
    for (std::string f; std::getline(fields, f, ',');)
      row.push_back(std::strtod(f.c_str(), nullptr));
    EXPECT_EQ(int(row.size()), cols) << lines[l];
    row.resize(std::size_t(cols), -1);
    rows.push_back(row);
  }
  std::vector<double> values(rows.size() * std::size_t(cols));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int c = 0; c < cols; ++c)
      values[i + std::size_t(c) * rows.size()] = rows[i][std::size_t(c)];
  return values;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t e = 0; e < a.size(); ++e)
    if (!(std::isnan(a[e]) && std::isnan(b[e])) && std::memcmp(&a[e], &b[e], sizeof a[e]) != 0)
      return false;
  return true;
}

// The shortest form that reads back to the same double, as the command writes it.
std::string shortest(double x) {
  if (std::isnan(x)) return "nan";
  char buf[40];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

std::string exact(double x) {
  if (std::isnan(x)) return "nan";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// A like call: N rows of n columns (row-major as written to a file), M groupings.
struct Call {
  int N, n, M;
  std::vector<double> rows;           // N x n, row-major
  std::vector<std::int32_t> labels;   // M x n, row-major
  std::vector<std::int32_t> ngroups;  // M
  std::vector<double> rowvar;         // N
  double A, B;

  std::vector<double> data_cm() const {
    std::vector<double> x(std::size_t(N) * std::size_t(n));
    for (int i = 0; i < N; ++i)
      for (int k = 0; k < n; ++k) x[std::size_t(i + k * N)] = rows[std::size_t(i * n + k)];
    return x;
  }
  std::vector<std::int32_t> labels_cm() const {
    std::vector<std::int32_t> l(labels.size());
    for (int m = 0; m < M; ++m)
      for (int k = 0; k < n; ++k) l[std::size_t(m + k * M)] = labels[std::size_t(m * n + k)];
    return l;
  }
  std::vector<std::int32_t> status() const {
    std::vector<std::int32_t> st(std::size_t(N) * std::size_t(M));
    const std::int32_t dims[2] = {N, n};
    const std::vector<std::int32_t> l = labels_cm();
    check(dims, rowvar.data(), &A, &B, l.data(), &M, ngroups.data(), st.data());
    return st;
  }
  std::vector<double> densities(bool log) const {
    std::vector<double> d(std::size_t(N) * std::size_t(M));
    const std::int32_t dims[2] = {N, n};
    const std::vector<double> x = data_cm();
    const std::vector<std::int32_t> l = labels_cm();
    (log ? loglike : like)(x.data(), dims, rowvar.data(), &A, &B, l.data(), &M, ngroups.data(),
                           d.data());
    return d;
  }
  // The files in `dir` and the command line; --rowvar when every row's is the same.
  std::vector<std::string> write(const TempDir &dir) const {
    std::string d, l, r;
    for (int k = 0; k < n; ++k) d += (k ? ",x" : "x") + std::to_string(k + 1);
    d += "\n";
    for (int i = 0; i < N; ++i) {
      for (int k = 0; k < n; ++k) d += (k ? "," : "") + exact(rows[std::size_t(i * n + k)]);
      d += "\n";
      r += exact(rowvar[std::size_t(i)]) + "\n";
    }
    for (int m = 0; m < M; ++m) {
      for (int k = 0; k < n; ++k)
        l += (k ? "," : "") + std::to_string(labels[std::size_t(m * n + k)]);
      l += "\n";
    }
    write_file(dir / "d.csv", d);
    write_file(dir / "l.csv", l);
    std::vector<std::string> args = {"like",     "--data",      dir / "d.csv",
                                     "--labels", dir / "l.csv", "--groupvar",
                                     exact(A),   "--commonvar", exact(B)};
    bool alike = true;
    for (int i = 1; i < N; ++i)
      alike &= std::memcmp(&rowvar[0], &rowvar[std::size_t(i)], sizeof(double)) == 0;
    if (alike) {
      args.insert(args.end(), {"--rowvar", exact(rowvar[0])});
    } else {
      write_file(dir / "r.csv", r);
      args.insert(args.end(), {"--rowvar-file", dir / "r.csv"});
    }
    return args;
  }
};

// Fixed data: row i, column k.
double fixed_value(int i, int k) { return 1.5 * std::sin(1.0 + 7.0 * i + 3.0 * k); }

// Variances on either side of each edge of definiteness (s + k*A = 0 for a group of k columns;
// 1 + B*w = 0 for each grouping), a few units in the last place apart, and special values:
// each as --rowvar, and each (A, B) with all its variances as the lines of a --rowvar-file,
// with and without --log. The command refuses exactly where the library's check does, naming
// the first refused row and grouping.
TEST(CovarianceCheck, RefusesExactlyWhatTheLibrarysCheckRefuses) {
  Call c;
  c.n = 4;
  c.M = 3;
  // Two groups of two; a group of three and a column alone; four groups of one.
  c.labels = {1, 1, 2, 2, 1, 1, 1, 0, 1, 2, 3, 4};
  c.ngroups = {2, 1, 4};
  const double s0 = 1.5;
  std::vector<double> around;
  for (int u = -3; u <= 3; ++u) around.push_back(s0 * (1 + std::ldexp(double(u), -52)));
  struct Setting {
    double A, B;
    std::vector<double> s;
  };
  std::vector<Setting> settings;
  for (int k = 1; k <= 3; ++k) settings.push_back({-s0 / k, 0.0, around});
  const std::int32_t part[3][3] = {{2, 2, 0}, {3, 1, 0}, {1, 1, 1}};  // group sizes per grouping
  for (int m = 0; m < 3; ++m) {
    const double A = 0.5;
    long double w = m == 1 ? 1 / (long double)s0 : 0;  // grouping 2's column alone
    for (int j = 0; j < (m == 2 ? 4 : 2); ++j) {
      const long double k = part[m][j == 3 ? 0 : j];
      w += k / (s0 + k * A);
    }
    settings.push_back({A, double(-1 / w), around});
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  settings.push_back({0.5,
                      0.25,
                      {0.0, -0.0, -1.0, std::numeric_limits<double>::denorm_min(), 1e-300, inf, nan,
                       std::numeric_limits<double>::max()}});
  settings.push_back({inf, 0.25, {1.0}});
  settings.push_back({0.5, nan, {1.0}});
  settings.push_back({-0.25, -0.1, {1.0}});  // definite, A < 0: refused only by like
  int refused = 0, passed = 0;
  for (const Setting &set : settings) {
    for (const bool log : {false, true}) {
      std::int64_t first_refused = -1;
      for (std::size_t j = 0; j < set.s.size(); ++j) {
        c.N = 1;
        c.rows = {0.5, -1.0, 0.25, 2.0};
        c.rowvar = {set.s[j]};
        c.A = set.A;
        c.B = set.B;
        const std::vector<std::int32_t> st = c.status();
        int grouping = -1;  // the first refused
        for (int m = 0; m < c.M && grouping < 0; ++m)
          if (st[std::size_t(m)] == KORVAL_CHECK_NOT_DEFINITE ||
              (!log && st[std::size_t(m)] == KORVAL_CHECK_NEGATIVE_GROUPVAR))
            grouping = m;
        if (grouping >= 0 && first_refused < 0) first_refused = std::int64_t(j);
        TempDir dir;
        std::vector<std::string> args = c.write(dir);
        if (log) args.push_back("--log");
        SCOPED_TRACE("s " + exact(c.rowvar[0]) + " A " + exact(c.A) + " B " + exact(c.B) +
                     (log ? " --log" : ""));
        const Outcome r = run_korval(args);
        if (grouping < 0) {
          ++passed;
          EXPECT_EQ(r.err.find("no density"), std::string::npos) << r.err;
          EXPECT_EQ(r.err.find("square root"), std::string::npos) << r.err;
          if (log) {
            EXPECT_EQ(r.status, 0) << r.err;
          }
          continue;
        }
        ++refused;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const bool alike = !(c.rowvar[0] > 0) || !std::isfinite(c.rowvar[0]) ||
                           !std::isfinite(c.A) || !std::isfinite(c.B);
        if (!log && c.A < 0) {
          // like with a negative groupvar is refused for every row: check gives 1 or 4.
          EXPECT_TRUE(r.err.find("no density") != std::string::npos ||
                      r.err.find("square root") != std::string::npos)
              << r.err;
        } else {
          EXPECT_NE(r.err.find("no density for any row with --rowvar " + exact(c.rowvar[0]) + ", " +
                               (alike ? std::string("every grouping")
                                      : "grouping " + std::to_string(grouping + 1)) +
                               ": "),
                    std::string::npos)
              << r.err;
        }
      }
      if (set.s.size() < 2) continue;
      // All of them as the lines of a --rowvar-file: the first refused row is named.
      c.N = int(set.s.size());
      c.rowvar = set.s;
      c.rows.clear();
      for (int i = 0; i < c.N; ++i)
        for (int k = 0; k < c.n; ++k) c.rows.push_back(fixed_value(i, k));
      TempDir dir;
      std::vector<std::string> args = c.write(dir);
      if (log) args.push_back("--log");
      SCOPED_TRACE("--rowvar-file, A " + exact(c.A) + " B " + exact(c.B) + (log ? " --log" : ""));
      const Outcome r = run_korval(args);
      if (first_refused < 0) {
        EXPECT_EQ(r.err.find("no density"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not positive"), std::string::npos) << r.err;
        if (log) {
          EXPECT_EQ(r.status, 0) << r.err;
        }
      } else if (!log && c.A < 0) {
        EXPECT_NE(r.err.find("like takes the square root of a negative groupvar"),
                  std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(r.status, 2);
        const std::string row = std::to_string(first_refused + 1);
        EXPECT_NE(r.err.find(dir / "r.csv:" + row + ":1: row " + row + ", "), std::string::npos)
            << r.err;
      }
    }
  }
  EXPECT_GT(refused, 20);
  EXPECT_GT(passed, 20);
}

// like where check flags its density (2: like's order meets a nearly singular intermediate;
// 3: its determinant leaves the range of a double). By default the density stands where it
// agrees with exp(loglike) as the rule says, else the run is an error naming the row, the
// grouping and both values, leaving no --out file; --no-check gives like's bits, --log
// loglike's.
TEST(CovarianceCheck, FlaggedDensitiesAreHeldToLoglike) {
  enum Expect { kError, kByTheRule };
  struct Case {
    const char *name;
    int N, n;
    std::vector<std::int32_t> labels;
    double rowvar, A, B;
    Expect expect;
  };
  const std::vector<std::int32_t> example_labels = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2,
                                                    2, 3, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      // Well conditioned (condition number about 3), but s + n*B nearly 0 in like's order.
      {"s + n*B nearly 0", 5, 4, {1, 1, 2, 2}, 1.0, 1.0, -0.249999999999999, kError},
      {"A/s = 4.5e11 at n = 2", 3, 2, {1, 1}, 1.0, 4.5e11, 0.0, kByTheRule},
      // like's determinant underflows: it wrote inf (or NaN) for a density of 0.
      {"rowvar 1e-150", 4, 6, example_labels, 1e-150, 0.7, 0.3, kError},
      {"rowvar 1e-53", 4, 6, example_labels, 1e-53, 0.7, 0.3, kError},
  };
  const auto accepted = [](double d, double L) {
    const double e = std::exp(L);
    return (d == 0 && e == 0) || (d == HUGE_VAL && e == HUGE_VAL) ||
           (std::isfinite(d) && std::isfinite(e) && d > 0 && e > 0 &&
            std::fabs(std::log(d) - L) <= 1e-9 * (1 + std::fabs(L))) ||
           (e < DBL_MIN && std::fabs(d - e) <= 1e-9 * DBL_MIN);
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Call c;
    c.N = k.N;
    c.n = k.n;
    c.M = int(k.labels.size()) / k.n;
    c.labels = k.labels;
    c.ngroups.assign(std::size_t(c.M), 0);
    for (int m = 0; m < c.M; ++m)
      for (int j = 0; j < c.n; ++j)
        c.ngroups[std::size_t(m)] =
            std::max(c.ngroups[std::size_t(m)], c.labels[std::size_t(m * c.n + j)]);
    for (int i = 0; i < c.N; ++i)
      for (int j = 0; j < c.n; ++j) c.rows.push_back(fixed_value(i, j));
    c.rowvar.assign(std::size_t(c.N), k.rowvar);
    c.A = k.A;
    c.B = k.B;
    const std::vector<std::int32_t> st = c.status();
    const std::vector<double> d = c.densities(false), L = c.densities(true);
    // The rule, pair by pair in the table's order: the first pair it does not accept.
    std::int64_t bad = -1;
    int flagged = 0;
    for (int i = 0; i < c.N && bad < 0; ++i)
      for (int m = 0; m < c.M && bad < 0; ++m) {
        const std::size_t e = std::size_t(i + m * c.N);
        ASSERT_NE(st[e], KORVAL_CHECK_NOT_DEFINITE);
        if (st[e] != KORVAL_CHECK_INACCURATE && st[e] != KORVAL_CHECK_RANGE) continue;
        ++flagged;
        if (!accepted(d[e], L[e])) bad = std::int64_t(e);
      }
    EXPECT_GT(flagged, 0);
    if (k.expect == kError) {
      EXPECT_GE(bad, 0);
    }
    TempDir dir;
    std::vector<std::string> args = c.write(dir);
    // The library's bits, unchecked; and loglike's.
    std::vector<std::string> unchecked = args;
    unchecked.push_back("--no-check");
    const Outcome r0 = run_korval(unchecked);
    ASSERT_EQ(r0.status, 0) << r0.err;
    EXPECT_TRUE(same_bits(printed_values(r0.out, c.M), d)) << r0.out;
    std::vector<std::string> logs = args;
    logs.push_back("--log");
    const Outcome rl = run_korval(logs);
    ASSERT_EQ(rl.status, 0) << rl.err;
    EXPECT_TRUE(same_bits(printed_values(rl.out, c.M), L)) << rl.out;
    // Checked.
    args.insert(args.end(), {"--out", dir / "out.csv"});
    const Outcome r = run_korval(args);
    if (bad < 0) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(same_bits(printed_values(read_file(dir / "out.csv"), c.M), d));
      continue;
    }
    const std::size_t e = std::size_t(bad);
    const int row = int(e % std::size_t(c.N)), grouping = int(e / std::size_t(c.N));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("korval like: row " + std::to_string(row + 1) + ", grouping " +
                         std::to_string(grouping + 1) + ": like gives " + shortest(d[e]) +
                         " but exp(loglike) = " + shortest(std::exp(L[e])) + " (loglike " +
                         shortest(L[e]) + "): like's " +
                         (st[e] == KORVAL_CHECK_INACCURATE
                              ? "order of operations meets a nearly singular intermediate"
                              : "determinant leaves the range of a double")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--log"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  }
}

// A run that fails in two calls on different threads names the first failing row, in row
// order, on any number of threads: 4000 rows of 64 columns, in calls of a few hundred rows;
// rows 1001 and 3901 have a variance whose density like cannot reach (its determinant
// underflows).
TEST(CovarianceCheck, TheFirstFailingRowIsNamedOnAnyNumberOfThreads) {
  TempDir dir;
  const int rows = 4000, n = 64;
  std::string data, rowvar, labels;
  for (int k = 0; k < n; ++k) {
    data += (k ? ",x" : "x") + std::to_string(k + 1);
    labels += (k ? "," : "") + std::to_string(1 + k % 2);
  }
  data += "\n";
  for (int i = 0; i < rows; ++i) {
    for (int k = 0; k < n; ++k) data += (k ? "," : "") + exact(fixed_value(i, k));
    data += "\n";
    rowvar += i == 1000 || i == 3900 ? "1e-150\n" : "1\n";
  }
  write_file(dir / "d.csv", data);
  write_file(dir / "r.csv", rowvar);
  write_file(dir / "l.csv", labels + "\n");
  for (const char *threads : {"1", "4", "15"}) {
    for (int round = 0; round < 3; ++round) {
      const Outcome r = run_korval({"like", "--data", dir / "d.csv", "--labels", dir / "l.csv",
                                    "--rowvar-file", dir / "r.csv", "--groupvar", "0.7",
                                    "--commonvar", "0.3", "--threads", threads});
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("korval like: row 1001, grouping 1: like gives "), std::string::npos)
          << threads << " threads: " << r.err;
    }
  }
}

// A library without check cannot check: an error naming it and the routine, unless
// --no-check.
TEST(CovarianceCheck, ALibraryWithoutCheckIsNamed) {
  std::vector<std::string> args =
      example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv");
  const Outcome r = run_korval(args, KORVAL_OLD_LIBRARY_PATH);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("needs the routine 'check', which " + std::string(KORVAL_OLD_LIBRARY_PATH) +
                       " does not export"),
            std::string::npos)
      << r.err;
  args.push_back("--no-check");
  EXPECT_EQ(run_korval(args, KORVAL_OLD_LIBRARY_PATH).status, 0);
}

struct Refusal {
  const char *name;
  std::string rowvar;  // a value, or the lines of a --rowvar-file
  const char *A, *B;
  bool log;
  std::string message;
};

// Each refusal names the row (or every row), the grouping (or every grouping), the value and
// the reason, before any table is written; --no-check passes the same call to the library.
TEST(CovarianceCheck, RefusalNamesRowGroupingValueAndReason) {
  // Three rows of two columns; grouping 1 has two groups of one column, grouping 2 one group of
  // two.
  const Refusal cases[] = {
      {"rowvar zero", "0", "0.5", "0.25", false,
       "korval like: no density for any row with --rowvar 0, every grouping: rowvar 0 is not "
       "positive"},
      {"rowvar infinite", "inf", "0.5", "0.25", false, "every grouping: rowvar inf is not finite"},
      {"rowvar NaN on row 2", "1\nnan\n1\n", "0.5", "0.25", false,
       "r.csv:2:1: row 2, every grouping: rowvar nan is not finite"},
      {"rowvar negative on row 3", "1\n1\n-1\n", "0.5", "0.25", false,
       "r.csv:3:1: row 3, every grouping: rowvar -1 is not positive"},
      {"groupvar infinite", "1", "inf", "0.25", false, "groupvar inf is not finite"},
      {"commonvar NaN", "1", "0.5", "nan", false, "commonvar nan is not finite"},
      {"a group of two at s + 2A = 0", "1", "-0.5", "0", true,
       "--rowvar 1, grouping 2: group 1 has 2 columns and rowvar + 2 * groupvar = 0 is not "
       "positive"},
      {"row 3 alone, in grouping 2 alone", "1\n1\n0.75\n", "-0.375", "0", true,
       "r.csv:3:1: row 3, grouping 2: group 1 has 2 columns and rowvar + 2 * groupvar = 0"},
      {"a common term that makes it singular", "1", "0", "-0.5", false,
       "grouping 1: commonvar -0.5 makes the covariance indefinite: 1 + commonvar * 2 = 0 is not "
       "positive"},
      {"a common term that makes it indefinite", "1", "0.5", "-1", false,
       "grouping 1: commonvar -1 makes the covariance indefinite"},
      {"like's order meeting a singular s*I + B*J", "1", "1", "-0.5", false,
       "korval like: row 1, grouping 1: like gives nan but exp(loglike) = 0.07980248333322104 "
       "(loglike -2.5282006555466516): like's order of operations meets a nearly singular "
       "intermediate (s + n*B, or c = 1 + A*t for a group), so its density is off"},
      {"like's order meeting a singular s*I + B*J in row 1", "1\n3\n3\n", "1", "-0.5", false,
       "korval like: row 1, grouping 1: like gives nan but exp(loglike) = 0.07980248333322104 "
       "(loglike -2.5282006555466516): like's order of operations meets a nearly singular "
       "intermediate (s + n*B, or c = 1 + A*t for a group), so its density is off by more than "
       "1e-9 relative; --log (loglike) gives it exactly"},
      {"like with a negative groupvar", "1", "-0.25", "0", false,
       "korval like: --groupvar -0.25, grouping 1: like takes the square root of a negative "
       "groupvar"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "d.csv", "0.5,-1\n2,0.25\n-0.5,1.5\n");
    write_file(dir / "l.csv", "1,2\n1,1\n");
    std::vector<std::string> args = {"like",       "--data", dir / "d.csv", "--labels",
                                     dir / "l.csv", "--groupvar", c.A,     "--commonvar",
                                     c.B};
    if (c.rowvar.find('\n') == std::string::npos) {
      args.insert(args.end(), {"--rowvar", c.rowvar});
    } else {
      write_file(dir / "r.csv", c.rowvar);
      args.insert(args.end(), {"--rowvar-file", dir / "r.csv"});
    }
    if (c.log) args.push_back("--log");
    const Outcome r = run_korval(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--no-check"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    args.push_back("--no-check");
    const Outcome passed = run_korval(args);
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(lines_of(passed.out).size(), 4u) << passed.out;
  }
}

// The values of --rowvar-file are checked where they are used, not only in the read-through
// before the work: a file rewritten in between with a variance that defines no density is
// refused, naming its line. The data come through a FIFO, so that the rewrite comes when korval
// waits for them, its read-through done and the file open again at its first 64 KiB.
TEST(CovarianceCheck, RowvarFileRewrittenDuringTheRunIsCheckedWhereUsed) {
  TempDir dir;
  const int rows = 8000;  // 72000 bytes of variances, more than one read of the file
  std::string rowvar, bad, data;
  for (int i = 0; i < rows; ++i) {
    rowvar += "1.500000\n";
    bad += "-1.50000\n";
    if (i) data += "0.5\n";
  }
  write_file(dir / "r.csv", rowvar);
  write_file(dir / "l.csv", "1\n");
  ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
  const int fd = open((dir / "in").c_str(), O_RDWR | O_CLOEXEC);  // a writer: korval's open returns
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x\n0.5\n", 6), 6);  // the header and first row its reader needs
  Child child({"like", "--data", dir / "in", "--labels", dir / "l.csv", "--rowvar-file",
               dir / "r.csv", "--groupvar", "1", "--commonvar", "0", "--out", dir / "out.csv"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!blocked_reading(child.pid(), dir / "in") && std::chrono::steady_clock::now() < until)
    usleep(1000);
  ASSERT_TRUE(blocked_reading(child.pid(), dir / "in")) << child.wait().err;
  write_file(dir / "r.csv", bad);  // in place: the open file changes under korval
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));  // within a pipe's buffer
  close(fd);
  const Outcome r = child.wait();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(dir / "r.csv:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("every grouping: rowvar -1.5 is not positive"), std::string::npos) << r.err;
  EXPECT_EQ(dir.names(), (std::set<std::string>{"in", "l.csv", "r.csv"}));
}

// Scratch that cannot be had is refused with its size and the way out; log densities need none.
TEST(Like, ScratchThatCannotBeHadIsRefusedWithItsSize) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit under AddressSanitizer";
  TempDir dir;
  const int n = 40000;
  std::string row, labels;
  for (int k = 0; k < n; ++k) {
    row += k ? ",0.5" : "0.5";
    labels += k ? ",1" : "1";
  }
  write_file(dir / "d.csv", row + "\n");
  write_file(dir / "l.csv", labels + "\n");
  Launch limited;
  limited.address_space = rlim_t(4) << 30;  // 4 GiB, far below the 38 GB a call needs
  std::vector<std::string> args = {"like",       "--data", dir / "d.csv", "--labels", dir / "l.csv",
                                   "--rowvar",   "1",      "--groupvar",  "0.5",      "--commonvar",
                                   "0.25"};
  const Outcome r = run_korval(args, limited);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the 38400320012 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--log"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  args.push_back("--log");
  const Outcome log = run_korval(args, limited);
  EXPECT_EQ(log.status, 0) << log.err;
  ASSERT_EQ(lines_of(log.out).size(), 2u);
  EXPECT_TRUE(std::isfinite(std::strtod(lines_of(log.out)[1].c_str(), nullptr))) << log.out;
}

// Scratch lost between that check and the call (taken by another process) shows as a table of
// NaN from like, which checked variances and finite rows never give: it is an error, not a
// table; with --no-check the NaN pass as the library wrote them.
TEST(Like, ACallThatLostItsScratchIsAnError) {
  std::vector<std::string> args =
      example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv");
  const Outcome r = run_korval(args, KORVAL_NAN_LIBRARY_PATH);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the scratch of a call (rows 1 to 10) could not be had"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  args.push_back("--no-check");
  const Outcome passed = run_korval(args, KORVAL_NAN_LIBRARY_PATH);
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(lines_of(passed.out)[1], "nan,nan,nan,nan,nan");
}

// ---------------------------------------------------------------------------------------------
// --out.

struct Destination {
  const char *name;
  bool existing, via_symlink;
  mode_t mode;
};

// The numbers 1 to 2000, one a line: an earlier file longer than any table here, whose tail
// would show after a table written over it in place.
std::string long_earlier_file() {
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += std::to_string(i) + "\n";
  return text;
}

// A regular file is replaced, complete, with its mode; through a symlink its target is; no
// other file appears in the directory. The same through a named temporary file, and under
// /dev/shm: a regular file is one by fstat, wherever its path.
TEST(Out, RegularFileIsReplacedCompleteWithItsMode) {
  const std::string want =
      run_korval(example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv")).out;
  ASSERT_FALSE(want.empty());
  const Destination cases[] = {{"new file", false, false, 0},
                               {"private file", true, false, 0600},
                               {"group-readable file through a symlink", true, true, 0640},
                               {"new file through a dangling symlink", false, true, 0}};
  std::vector<fs::path> parents = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) parents.push_back("/dev/shm");
  for (const fs::path &parent : parents)
  for (const bool named : {false, true})
  for (const Destination &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (named ? ", named temporary" : "") + " in " +
                 parent.string());
    TempDir dir(parent);
    if (c.existing) {
      write_file(dir / "table.csv", long_earlier_file());
      chmod((dir / "table.csv").c_str(), c.mode);
    }
    if (c.via_symlink) symlink("table.csv", (dir / "link").c_str());
    std::vector<std::string> args =
        example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv");
    args.insert(args.end(), {"--out", dir / (c.via_symlink ? "link" : "table.csv")});
    Launch launch;
    launch.named_temporary = named;
    const Outcome r = run_korval(args, launch);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "table.csv"), want);
    struct stat st;
    ASSERT_EQ(stat((dir / "table.csv").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, c.existing ? c.mode : (0666 & ~mask));
    if (c.via_symlink) {
      ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    const std::set<std::string> names =
        c.via_symlink ? std::set<std::string>{"link", "table.csv"} : std::set<std::string>{"table.csv"};
    EXPECT_EQ(dir.names(), names);
  }
}

// A mistake found after blocks of the table were written leaves the earlier file as it was,
// under /dev/shm as anywhere: 12000 rows of 200 columns, the last one bad.
TEST(Out, ALateMistakeLeavesTheEarlierFileAsItWas) {
  TempDir data_dir;
  {
    std::string row, mats;
    for (int k = 0; k < 200; ++k) row += k ? ",0.5" : "0.5";
    std::ofstream data(data_dir / "d.csv", std::ios::binary);
    for (int i = 0; i < 12000; ++i) data << row << "\n";
    data << row.substr(0, row.size() - 3) << "x\n";
    for (int r = 0; r < 200; ++r) {
      for (int k = 0; k < 200; ++k) mats += std::string(k ? "," : "") + (k == r ? "1" : "0");
      mats += "\n";
    }
    write_file(data_dir / "m.csv", mats);
  }
  std::vector<fs::path> parents = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) parents.push_back("/dev/shm");
  for (const fs::path &parent : parents)
  for (const bool named : {false, true}) {
    SCOPED_TRACE(parent.string() + (named ? ", named temporary" : ""));
    TempDir dir(parent);
    write_file(dir / "table.csv", long_earlier_file());
    Launch launch;
    launch.named_temporary = named;
    const Outcome r = run_korval({"product", "--data", data_dir / "d.csv", "--mats",
                                  data_dir / "m.csv", "--threads", "2", "--out",
                                  dir / "table.csv"},
                                 launch);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(":12001:200: not a number: 'x'"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "table.csv"), long_earlier_file());
    EXPECT_EQ(dir.names(), std::set<std::string>{"table.csv"});
  }
}

// A symlink in a sticky, world-writable directory is followed only by its owner or where its
// owner owns the directory, as the kernel's protected_symlinks rule lets open(2) follow it;
// every other one is refused, the file it points to (or the file it would create) untouched.
// Links of another user (nobody, uid 65534) need root to make.
TEST(Out, SymlinksInAStickyWorldWritableDirectoryFollowTheKernelsRule) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's symlink needs root";
  const uid_t other = 65534;
  const std::string want =
      run_korval(example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv")).out;
  struct {
    const char *name;
    mode_t dir_mode;
    uid_t dir_owner, link_owner;
    bool dangling, behind_own_link, followed;
  } cases[] = {
      {"another user's link", 01777, 0, other, false, false, false},
      {"another user's dangling link", 01777, 0, other, true, false, false},
      {"another user's link behind one of ours", 01777, 0, other, false, true, false},
      {"another user's link in a directory not sticky", 0777, 0, other, false, false, true},
      {"another user's link in a directory not world-writable", 01775, 0, other, false, false, true},
      {"the directory owner's link", 01777, other, other, false, false, true},
      {"our own link", 01777, 0, 0, false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.dir_mode), 0);
    write_file(dir / "victim.csv", "precious\n");
    const std::string target = c.dangling ? "../created.csv" : "../victim.csv";
    const std::string link = shared + (c.behind_own_link ? "/inner" : "/out.csv");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    if (c.behind_own_link) {
      ASSERT_EQ(symlink("inner", (shared + "/out.csv").c_str()), 0);
    }
    std::vector<std::string> args =
        example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv");
    args.insert(args.end(), {"--out", shared + "/out.csv"});
    const Outcome r = run_korval(args);
    const std::string written = dir / (c.dangling ? "created.csv" : "victim.csv");
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(written), want);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(shared + "/out.csv: not followed: the symbolic link " + link +
                           " is owned by uid 65534, in the sticky, world-writable directory " +
                           shared),
                std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(dir / "victim.csv"), "precious\n");
      EXPECT_FALSE(fs::exists(dir / "created.csv"));
    }
    std::set<std::string> names = {"out.csv"};
    if (c.behind_own_link) names.insert("inner");
    std::set<std::string> in_shared;
    for (const auto &e : fs::directory_iterator(shared)) in_shared.insert(e.path().filename());
    EXPECT_EQ(in_shared, names);
  }
}

// What others do to the destination during a run neither moves nor loses the table: a symlink
// --out is resolved when the run starts, so retargeting it leaves the new target alone; 100
// files named as the temporary links were once named (the pid and 0..99) are no obstacle to the
// random names taken now. The data come through a FIFO, so that the change comes mid-run.
TEST(Out, ChangesDuringTheRunNeitherMoveNorLoseTheTable) {
  const std::string data = read_file(kExamples + "/data.csv");
  const std::string want =
      run_korval(example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv")).out;
  for (const bool named : {false, true})
  for (const bool retarget : {false, true}) {
    SCOPED_TRACE(std::string(retarget ? "the link retargeted" : "100 files of the old names") +
                 (named ? ", named temporary" : ""));
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    write_file(dir / "table.csv", "earlier\n");
    write_file(dir / "other.csv", "other\n");
    ASSERT_EQ(symlink("table.csv", (dir / "link").c_str()), 0);
    std::vector<std::string> args = example_like("--data=" + dir / "in", kExamples + "/labels.csv");
    args.insert(args.end(), {"--out", dir / "link"});
    Launch launch;
    launch.named_temporary = named;
    Child child(args, launch);
    // korval opens its input after its output: once it has the FIFO open, --out is resolved.
    const int fd = open((dir / "in").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::set<std::string> names = {"in", "table.csv", "other.csv", "link"};
    if (retarget) {
      ASSERT_EQ(unlink((dir / "link").c_str()), 0);
      ASSERT_EQ(symlink("other.csv", (dir / "link").c_str()), 0);
    } else {
      for (int i = 0; i < 100; ++i) {
        const std::string name = ".table.csv.korval-" + std::to_string(child.pid()) + "-" +
                                 std::to_string(i);
        write_file(dir / name, "");
        names.insert(name);
      }
    }
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    const Outcome r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "table.csv"), want);
    EXPECT_EQ(read_file(dir / "other.csv"), "other\n");
    EXPECT_EQ(fs::read_symlink(dir / "link"), retarget ? "other.csv" : "table.csv");
    EXPECT_EQ(dir.names(), names);
  }
}

// A FIFO, a device and /dev/stdout are written as they are, never replaced by a file; "-" is
// standard output.
TEST(Out, WhatIsNoRegularFileIsWrittenDirectly) {
  const std::vector<std::string> base =
      example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv");
  const std::string want = run_korval(base).out;
  TempDir dir;
  {
    SCOPED_TRACE("FIFO");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(dir / "fifo"); });
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--out", dir / "fifo"});
    const Outcome r = run_korval(args);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, want);
    struct stat st;
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.names(), std::set<std::string>{"fifo"});
  }
  {
    SCOPED_TRACE("/dev/null");  // as root, a rename over it would replace the device
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--out", "/dev/null"});
    const Outcome r = run_korval(args);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  for (const char *path : {"/dev/stdout", "-"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--out", path});
    Launch launch;
    launch.stdout_path = dir / "captured";
    const Outcome r = run_korval(args, launch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "captured"), want);
  }
}

// An output that is one of the inputs (by name, symlink, hard link or standard input) is
// refused before any work, and the input is untouched.
TEST(Out, AnInputAsTheOutputIsRefused) {
  struct {
    const char *name, *out;
    bool data_on_stdin;
  } cases[] = {{"--data itself", "d.csv", false},
               {"--labels through a symlink", "labels-link", false},
               {"--rowvar-file through a hard link", "rowvar-link", false},
               {"the file on standard input", "d.csv", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = example_rows(3);
    write_file(dir / "d.csv", data);
    write_file(dir / "l.csv", "1,1,2,2,3,3\n");
    write_file(dir / "r.csv", "1\n1\n1\n");
    symlink((dir / "l.csv").c_str(), (dir / "labels-link").c_str());
    link((dir / "r.csv").c_str(), (dir / "rowvar-link").c_str());
    Launch launch;
    if (c.data_on_stdin) launch.stdin_path = dir / "d.csv";
    const Outcome r = run_korval({"like", "--data", c.data_on_stdin ? "-" : dir / "d.csv",
                                  "--labels", dir / "l.csv", "--rowvar-file", dir / "r.csv",
                                  "--groupvar", "1", "--commonvar", "0", "--out", dir / c.out},
                                 launch);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "d.csv"), data);
    EXPECT_EQ(read_file(dir / "l.csv"), "1,1,2,2,3,3\n");
    EXPECT_EQ(read_file(dir / "r.csv"), "1\n1\n1\n");
    EXPECT_EQ(dir.names(),
              (std::set<std::string>{"d.csv", "l.csv", "r.csv", "labels-link", "rowvar-link"}));
  }
}

// A destination that cannot be written is reported before the input is read: here the input
// is a FIFO that nobody writes, so reading it first would never end.
TEST(Out, UnwritableDestinationIsReportedBeforeTheWork) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "never").c_str(), 0600), 0);
  for (const std::string &out : {dir / "no/such/dir/table.csv", dir / "never/table.csv"}) {
    SCOPED_TRACE(out);
    std::vector<std::string> args = example_like("--data=" + dir / "never", kExamples + "/labels.csv");
    args.insert(args.end(), {"--out", out});
    Child child(args);
    ASSERT_FALSE(child.running_after(10.0)) << "korval waited for its input";
    const Outcome r = child.wait();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Signals.

// A long run on one thread: 8000 rows of 200 columns in groupings of about 40 groups, as many
// groupings as make about ten seconds of work, counted from a timed run of four.
struct LongRun {
  TempDir dir;
  std::vector<std::string> args;
  LongRun() {
    testing_util::Values v(testing_util::seed(602), 0.0);
    std::string data, rowvar;
    char buf[32];
    for (int i = 0; i < 8000; ++i) {
      for (int k = 0; k < 200; ++k) {
        std::snprintf(buf, sizeof buf, "%s%.4f", k ? "," : "", v.uniform(-2, 2));
        data += buf;
      }
      data += "\n";
      std::snprintf(buf, sizeof buf, "%.6f\n", v.uniform(0.5, 2));
      rowvar += buf;
    }
    const auto labels = [&](int M) {
      std::string text;
      for (int m = 0; m < M; ++m) {
        for (int k = 0; k < 200; ++k) text += (k ? "," : "") + std::to_string(v.integer(1, 40));
        text += "\n";
      }
      write_file(dir / "l.csv", text);
    };
    write_file(dir / "d.csv", data);
    write_file(dir / "r.csv", rowvar);
    labels(4);
    args = {"like",       "--data", dir / "d.csv", "--labels",    dir / "l.csv", "--rowvar-file",
            dir / "r.csv", "--groupvar", "0.5",   "--commonvar", "0.2",         "--threads",
            "1"};
    const auto t0 = std::chrono::steady_clock::now();
    run_korval(args);
    const double four = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    labels(int(std::min(4000.0, std::max(4.0, 4 * 10.0 / four))));
  }
};

// SIGINT, SIGTERM, SIGHUP and SIGKILL in the middle of a run end it within half a second and
// leave nothing behind: neither a table nor a temporary file, and an earlier table untouched.
// The same with a named temporary file (a filesystem without O_TMPFILE), SIGKILL aside.
TEST(Signals, ASignalMidRunStopsAtOnceLeavingNothing) {
  LongRun run;
  for (const bool named : {false, true})
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    if (named && sig == SIGKILL) continue;
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (earlier ? ", over an earlier table" : "") +
                   (named ? ", named temporary" : ""));
      std::set<std::string> names = run.dir.names();
      if (earlier) {
        write_file(run.dir / "out.csv", "earlier\n");
        names.insert("out.csv");
      }
      std::vector<std::string> args = run.args;
      args.insert(args.end(), {"--out", run.dir / "out.csv"});
      Launch launch;
      launch.named_temporary = named;
      Child child(args, launch);
      ASSERT_TRUE(child.running_after(0.4)) << child.wait().err;
      if (named) {
        EXPECT_EQ(run.dir.names().size(), names.size() + 1) << "no named temporary file";
      }
      const auto sent = std::chrono::steady_clock::now();
      child.send(sig);
      const Outcome r = child.wait();
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      EXPECT_EQ(r.signal, sig);
      EXPECT_LT(took, 0.5);
      EXPECT_EQ(run.dir.names(), names);
      if (earlier) {
        EXPECT_EQ(read_file(run.dir / "out.csv"), "earlier\n");
      }
      std::remove((run.dir / "out.csv").c_str());
    }
  }
}

// A signal ignored on entry (nohup, `cmd &` in a script) stays ignored: the run survives it and
// writes the whole table; the same signal not ignored ends it. The data arrive through a FIFO,
// so that the signal comes while the table is half written.
TEST(Signals, AnInheritedIgnoreSurvives) {
  const std::string data = read_file(kExamples + "/data.csv");
  const std::vector<std::string> lines = lines_of(data);
  const std::vector<std::string> base =
      example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv");
  const std::string want = run_korval(base).out;
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    for (const bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (ignored ? ", ignored on entry" : ""));
      TempDir dir;
      ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
      std::vector<std::string> args =
          example_like("--data=" + dir / "in", kExamples + "/labels.csv");
      args.insert(args.end(), {"--out", dir / "out.csv"});
      Launch launch;
      if (ignored) launch.ignored_signals = {sig};
      Child child(args, launch);
      const int fd = open((dir / "in").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      std::string half;
      for (std::size_t i = 0; i < lines.size() / 2; ++i) half += lines[i] + "\n";
      ASSERT_EQ(write(fd, half.data(), half.size()), ssize_t(half.size()));
      usleep(100000);
      child.send(sig);
      const bool alive = child.running_after(0.2);
      EXPECT_EQ(alive, ignored);
      if (alive) {
        const std::string rest = data.substr(half.size());
        ASSERT_EQ(write(fd, rest.data(), rest.size()), ssize_t(rest.size()));
      }
      close(fd);
      const Outcome r = child.wait();
      if (ignored) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "out.csv"), want);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"in", "out.csv"}));
      } else {
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(dir.names(), std::set<std::string>{"in"});
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Headers and index columns.

// Files as R's write.csv and pandas' to_csv write them by default (data/make-fixtures.sh): the
// index column is skipped and carried into the table as its first column; the densities are
// those of the same rows without it.
TEST(Headers, IndexColumnsOfRAndPandasGiveTheDensitiesOfThePlainRows) {
  TempDir dir;
  write_file(dir / "plain.csv", example_rows(4));
  {
    // pandas' to_csv of a frame whose index values start with '#', which it writes unquoted.
    const std::vector<std::string> rows = lines_of(example_rows(4));
    std::string text = "," + rows[0] + "\n";
    for (std::size_t i = 1; i < rows.size(); ++i) text += "#" + std::to_string(i) + "," + rows[i] + "\n";
    write_file(dir / "hash-index.csv", text);
  }
  write_file(dir / "headless.csv", "p,-0.3171,-0.6285,0.2717,-0.7696,0.0646,-0.2418\n"
                                   "q,-0.7956,0.0134,-0.8325,-0.1194,-0.7743,-0.7367\n"
                                   "r,-0.1359,0.5883,-0.6772,-0.4982,0.2294,0.8059\n"
                                   "s,0.1388,-0.1860,0.8573,-0.8162,0.6452,-0.3787\n");
  const Outcome plain = run_korval(example_like("--data=" + dir / "plain.csv", kExamples + "/labels.csv"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> want = lines_of(plain.out);
  ASSERT_EQ(want.size(), 5u);
  struct {
    const char *name;
    std::string data, labels;
    std::vector<std::string> options, index;
    std::string header_index;
  } cases[] = {
      {"R write.csv, and its labels", kFixtures + "/r-write-csv.csv", kFixtures + "/r-labels.csv",
       {}, {"1", "2", "3", "4"}, ""},
      {"pandas to_csv", kFixtures + "/pandas-to-csv.csv", kExamples + "/labels.csv", {},
       {"a", "b", "c", "d"}, ""},
      {"pandas to_csv of numbered columns", kFixtures + "/pandas-numeric-header.csv",
       kExamples + "/labels.csv", {"--header"}, {"0", "1", "2", "3"}, ""},
      {"no header, --index-col", dir / "headless.csv", kExamples + "/labels.csv",
       {"--no-header", "--index-col"}, {"p", "q", "r", "s"}, ""},
      {"pandas to_csv with an index '#1', '#2', ...", dir / "hash-index.csv",
       kExamples + "/labels.csv", {}, {"\"#1\"", "\"#2\"", "\"#3\"", "\"#4\""}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = example_like("--data=" + c.data, c.labels);
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run_korval(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines_of(r.out);
    ASSERT_EQ(got.size(), want.size()) << r.out;
    EXPECT_EQ(got[0], c.header_index + "," + want[0]);
    for (std::size_t i = 1; i < want.size(); ++i)
      EXPECT_EQ(got[i], c.index[i - 1] + "," + want[i]);
  }
}

// The first line is a header exactly when none of its fields is a number, unless settled.
TEST(Headers, FirstLineIsAHeaderWhenItHasNoNumber) {
  struct {
    const char *name;
    std::string text;
    std::vector<std::string> options;
    std::size_t rows;
  } cases[] = {
      {"numbers", "1,2\n3,4\n", {}, 2},
      {"names", "x,y\n1,2\n3,4\n", {}, 2},
      {"quoted names and NaN-like text", "\"a\",\"nan1\"\n1,2\n", {}, 1},
      {"numbers settled as a header", "1,2\n3,4\n", {"--header"}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "d.csv", c.text);
    write_file(dir / "l.csv", "1,2\n");
    std::vector<std::string> args = {"like",       "--data", dir / "d.csv", "--labels",
                                     dir / "l.csv", "--rowvar", "1",         "--groupvar",
                                     "1",           "--commonvar", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run_korval(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), c.rows + 1);
  }
}

// Where the labels' header and the data's header both name the columns, a label follows its
// column's name, in like and in fit alike; names the two do not share are an error.
TEST(Headers, LabelsFollowTheirColumnsByName) {
  const std::string data = "a,b,c,d\n1,2,3,4\n0.5,1,1.5,2\n3,1,2,0\n";
  struct {
    const char *name, *labels, *same_as, *error;
  } cases[] = {
      {"the data's order", "a,b,c,d\n1,2,1,2\n", "1,2,1,2\n", nullptr},
      {"another order", "b,d,a,c\n2,2,1,1\n", "1,2,1,2\n", nullptr},
      {"no header", "2,2,1,1\n", "2,2,1,1\n", nullptr},
      {"a name the data lack", "b,d,a,e\n2,2,1,1\n", nullptr, "does not name the column 'c'"},
      {"a name twice", "b,b,a,c\n2,2,1,1\n", nullptr, "names the column 'b' twice"},
  };
  for (const char *command : {"like", "fit"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      TempDir dir;
      write_file(dir / "d.csv", data);
      write_file(dir / "l.csv", c.labels);
      write_file(dir / "same.csv", c.same_as ? c.same_as : "1,1,1,1\n");
      const auto run = [&](const std::string &labels) {
        std::vector<std::string> args = {command, "--data", dir / "d.csv", "--labels", labels};
        if (std::string(command) == "like")
          args.insert(args.end(), {"--rowvar", "1", "--groupvar", "0.5", "--commonvar", "0.2"});
        return run_korval(args);
      };
      const Outcome r = run(dir / "l.csv");
      if (c.error) {
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
      } else {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, run(dir / "same.csv").out);
      }
    }
  }
}

// A design whose index column names the data's columns is read in the data's order.
TEST(Headers, DesignRowsFollowTheirColumnsByName) {
  struct {
    const char *name, *design, *same_as, *error;
  } cases[] = {
      {"another order", ",x,y\nb,1,1\na,1,0\nd,1,3\nc,1,2\n", "x,y\n1,0\n1,1\n1,2\n1,3\n",
       nullptr},
      {"numbered index", ",x,y\n1,1,1\n0,1,0\n2,1,2\n3,1,3\n", "x,y\n1,1\n1,0\n1,2\n1,3\n",
       nullptr},
      {"a name the data lack", ",x,y\nb,1,1\na,1,0\nd,1,3\ne,1,2\n", nullptr,
       "does not name the column 'c'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "d.csv", "a,b,c,d\n1,2,3,4\n0.5,1,1.5,2\n3,1,2,0\n2,2,1,1\n");
    write_file(dir / "l.csv", "1,1,2,2\n");
    write_file(dir / "F.csv", c.design);
    write_file(dir / "same.csv", c.same_as ? c.same_as : "x\n1\n1\n1\n1\n");
    const auto run = [&](const std::string &design) {
      return run_korval({"fit", "--data", dir / "d.csv", "--labels", dir / "l.csv", "--design",
                         design});
    };
    const Outcome r = run(dir / "F.csv");
    if (c.error) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, run(dir / "same.csv").out);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Messages.

// A message that quotes the input shows it escaped: a NUL does not end it, and no control
// character or invalid UTF-8 reaches the terminal, whichever file or option it came from.
TEST(Messages, InputIsQuotedEscaped) {
  const std::string nul(1, '\0'), arg = "x\x1b]0;title\x07\rz\xff\xc2\x9b";  // argv has no NUL
  const std::string nasty = nul + arg, shown = "\\x00x\\x1B]0;title\\x07\\rz\\xFF\\u{009B}";
  struct {
    const char *name;
    std::string data, labels, rowvar, message;
  } cases[] = {
      {"a data field", "1,2\n3," + nasty + "\n", "1,2\n", "1", "d.csv:2:2: not a number: '" + shown + "'"},
      {"a label", "1,2\n", "1," + nasty + "\n", "1", "l.csv:1:2: not a number: '" + shown + "'"},
      {"an option", "1,2\n", "1,2\n", arg, "--rowvar: not a number: '" + shown.substr(4) + "'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "d.csv", c.data);
    write_file(dir / "l.csv", c.labels);
    const Outcome r = run_korval({"like", "--data", dir / "d.csv", "--labels", dir / "l.csv",
                                  "--rowvar", c.rowvar, "--groupvar", "1", "--commonvar", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    for (const char ch : r.err)
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << int(ch) << " in " << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Pipelines and scale.

TEST(Pipelines, StandardInputToStandardOutput) {
  const std::string want =
      run_korval(example_like("--data=" + kExamples + "/data.csv", kExamples + "/labels.csv")).out;
  Launch launch;
  launch.stdin_path = kExamples + "/data.csv";
  std::vector<std::string> args = example_like("--data=-", kExamples + "/labels.csv");
  args.insert(args.end(), {"--out", "-"});
  const Outcome r = run_korval(args, launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// Three million rows on standard input run in the memory of a block: less than the 96 MB
// their numbers would take as doubles.
TEST(Pipelines, MemoryIsBoundedByABlockNotByTheInput) {
  if (kSanitized) GTEST_SKIP() << "resident memory under AddressSanitizer";
  TempDir dir;
  {
    std::ofstream data(dir / "d.csv", std::ios::binary);
    const std::string block = [] {
      std::string b;
      for (int i = 0; i < 1000; ++i) b += "1,2,3,4\n";
      return b;
    }();
    for (int i = 0; i < 3000; ++i) data << block;
  }
  write_file(dir / "m.csv", "1,0,0,0\n0,1,0,0\n0,0,1,0\n0,0,0,1\n");
  Launch launch;
  launch.stdin_path = dir / "d.csv";
  launch.stdout_path = "/dev/null";
  const Outcome r =
      run_korval({"product", "--data", "-", "--mats", dir / "m.csv", "--out", "-"}, launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.max_rss_kb, 96 * 1000) << "kB at most";
}

}  // namespace
