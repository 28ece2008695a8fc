// korval: the command-line host of KORVAL.so. Reads tables of numbers a block of rows at a time,
// checks them, calls the library's routines by name on every core and writes the result table
// as CSV.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "korval.h"
#include "command.h"
#include "covariance.h"
#include "fit.h"
#include "lmm.h"
#include "output.h"
#include "table.h"
#include "work.h"

namespace korval_cli {
namespace {

using LikeFn = void (*)(const double *, const std::int32_t *, const double *, const double *,
                        const double *, const std::int32_t *, const std::int32_t *,
                        const std::int32_t *, double *);
using ProductFn = void (*)(const double *, const std::int32_t *, const double *, double *);

const char kUsage[] =
    "usage: korval like --data FILE --labels FILE (--rowvar S | --rowvar-file FILE)\n"
    "                   --groupvar A --commonvar B [--ngroups-file FILE] [--log] [--no-check]\n"
    "                   [--header | --no-header] [--index-col] [--threads N] [--out FILE]\n"
    "       korval product --data FILE --mats FILE [--header | --no-header] [--index-col]\n"
    "                   [--threads N] [--out FILE]\n"
    "       korval fit --data FILE --labels FILE [--design FILE | --zero-mean] [--reml]\n"
    "                   [--ngroups-file FILE] [--rank aic|bic] [--header | --no-header]\n"
    "                   [--index-col] [--threads N] [--out FILE]\n"
    "       korval lmm --data FILE --formula 'y ~ x + (1 | unit) + (1 | unit:group)'\n"
    "                   [--reml | --ml] [--compare g1,g2,...] [--index-col] [--threads N]\n"
    "                   [--out FILE]\n"
    "       korval --help | --version\n";

const char kHelpCommands[] =
    "korval: structured-covariance normal densities and quadratic forms of data rows, and\n"
    "the fit of the covariance's variances to them, computed by the KORVAL library\n"
    "(KORVAL.so).\n"
    "\n"
    "  korval like --data FILE --labels FILE (--rowvar S | --rowvar-file FILE)\n"
    "              --groupvar A --commonvar B [--ngroups-file FILE] [--log] [--no-check]\n"
    "\n"
    "    For every data row x_i and every grouping m, the zero-mean normal density of x_i\n"
    "    under the covariance s_i*I + B*J + A*(g_1 g_1' + ... + g_G g_G'), g_j marking the\n"
    "    columns that grouping m labels j, for j = 1..G (G = G_m). The table has one line\n"
    "    per data row and one column per grouping (grouping1, grouping2, ...).\n"
    "\n"
    "    --data FILE          N rows of n numbers: one observation per row ('-': standard\n"
    "                         input)\n"
    "    --labels FILE        M rows of n integers: one grouping of the n columns per row;\n"
    "                         labels outside 1..G_m put a column in no group\n"
    "    --rowvar S           s_i = S for every row\n"
    "    --rowvar-file FILE   N numbers, one per line: s_i for row i\n"
    "    --groupvar A         the variance of each group component\n"
    "    --commonvar B        the variance common to all columns\n"
    "    --ngroups-file FILE  M integers >= 0, one per line: G_m for grouping m\n"
    "                         (default: the grouping's largest label)\n"
    "    --log                natural logarithms of the densities (routine loglike), which\n"
    "                         need no n x n scratch\n"
    "    --no-check           pass every variance to the library as it is (see below)\n"
    "\n"
    "    The library's check decides, per row and grouping. A call is refused, naming the\n"
    "    row and grouping, where the covariance is not positive definite and so defines no\n"
    "    density: s_i <= 0 or not finite, A or B not finite, s_i + k*A <= 0 for a non-empty\n"
    "    group of k columns, or 1 + B*w <= 0 with w = sum of k/(s_i + k*A) over the groups\n"
    "    plus u/s_i for the u ungrouped columns; `like` with A < 0 too (it takes sqrt(A)).\n"
    "    Where like's order of operations meets a nearly singular intermediate, or its\n"
    "    determinant leaves the range of a double, each density is compared with\n"
    "    exp(loglike): one off by more than 1e-9 relative is an error naming both values\n"
    "    (--log computes it exactly).\n"
    "    `like` needs 8*(3n^2 + n) bytes of scratch plus 12 per row for each call at once:\n"
    "    as many calls run side by side as memory allows, and a call whose scratch cannot be\n"
    "    had even alone is refused, naming the size (--log needs none).\n"
    "\n"
    "  korval product --data FILE --mats FILE\n"
    "\n"
    "    For every data row x_i and every d x d matrix M_k, the quadratic form x_i' M_k x_i.\n"
    "    The table has one line per data row and one column per matrix (matrix1, ...).\n"
    "\n"
    "    --data FILE          N rows of d numbers ('-': standard input)\n"
    "    --mats FILE          K*d rows of d numbers: the matrices one after another, row r of\n"
    "                         M_k on data line k*d + r (k, r from 0); blank lines and\n"
    "                         '#' comments may separate them\n"
    "\n";

// After the commands' own parts (fit's is in fit.cpp).
const char kHelpCommon[] =
    "  Common options:\n"
    "    --out FILE           write the table to FILE ('-': standard output, the default).\n"
    "                         A regular file (or a symlink's target) is replaced only when\n"
    "                         the table is complete, keeping its mode; until then the table\n"
    "                         is an unnamed temporary file in FILE's directory (O_TMPFILE),\n"
    "                         so nothing is left behind even by SIGKILL; on a filesystem\n"
    "                         without O_TMPFILE a named '.FILE.korval-XXXXXX' beside it,\n"
    "                         removed on errors and signals, but not on SIGKILL. Anything\n"
    "                         else (a device, a FIFO, /dev/stdout) is written directly. An\n"
    "                         input file is refused as FILE. A symlink is resolved when the\n"
    "                         run starts; one the kernel's protected_symlinks rule would not\n"
    "                         follow (another user's, in a sticky world-writable directory)\n"
    "                         is refused.\n"
    "    --version            print the version of this program (that of the library and its\n"
    "                         packages) and the path of the library it loads\n"
    "    --header, --no-header  the first line of --data is, or is not, a header\n"
    "    --index-col          the first column of --data is an index (row names): skipped,\n"
    "                         and written as the table's first column\n"
    "    --threads N          run on N threads (default: every core this process may use);\n"
    "                         the table is the same to the bit for every N\n"
    "\n"
    "Input files are CSV when the first line with content has a comma (fields may be\n"
    "quoted), else whitespace-separated. Blank lines are skipped, and so are lines\n"
    "starting with '#' where no row can start with '#': before the first line with content\n"
    "(unless --index-col), and after it in a table without an index column, where a '#'\n"
    "line that reads as a row ('#1,0.5,0.3') is an error; in a table with an index column\n"
    "such a line is a row. The first remaining line is a header when none of its fields is\n"
    "a number; one that mixes numbers and text is an error. A header whose first field is\n"
    "empty (as R's write.csv and pandas' to_csv write them) marks an index column, which is\n"
    "skipped and, for --data, carried into the table as its first column. Numbers are\n"
    "decimal or hexadecimal floating point, inf or nan; labels and group counts are decimal\n"
    "int32 integers. Lines are at most 16 MiB. Rows are read, computed and written in\n"
    "blocks, so memory does not grow with the length of --data (or of --rowvar-file).\n"
    "\n"
    "The output is CSV with a header line; every value is written in the shortest form that\n"
    "reads back to the same double.\n"
    "\n"
    "A mistake in the input is reported on standard error as FILE:LINE:COLUMN: message,\n"
    "COLUMN counting fields from 1. Exit status: 0 on success, 2 on any error. On standard\n"
    "output the rows before a mistake found late in a long --data may have been written.\n"
    "SIGINT, SIGTERM and SIGHUP end the program at once; a signal ignored when the program\n"
    "starts (nohup) stays ignored.\n"
    "\n"
    "KORVAL.so is loaded from the path in the environment variable KORVAL_LIBRARY when it\n"
    "is set; a name without a slash is searched for as dlopen(3) searches (LD_LIBRARY_PATH,\n"
    "the system's library directories), never in the current directory: ./KORVAL.so names\n"
    "the file there. Else from the directory of this executable (a build tree), else from\n"
    "../lib beside it (an installed korval). When standard error is a terminal (and the\n"
    "table is not printed on it) and the work takes more than a second, a progress bar is\n"
    "drawn.\n";

std::string help() {
  return std::string(kHelpCommands) + kFitHelp + "\n" + kLmmHelp + "\n" + kHelpCommon;
}

// The shortest form that reads back to the same double.
std::string show_real(double x) {
  char buf[40];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// Copies rows [first, first + count) of a row-major table `cols` wide into a column-major
// count x cols block, the layout the routines take.
void column_block(const std::vector<double> &rows, std::int64_t cols, std::int64_t first,
                  std::int64_t count, std::vector<double> *block) {
  // Cell (i, c) of the block lands at i + c*count, so the leading dimension is the block's own row
  // count and not that of the whole table. Rows 4 and 5 of a table 3 wide start at index 12, and
  // row 5, column 2 goes to 1 + 2*2 = 5.
  block->resize(std::size_t(count * cols));
  for (std::int64_t i = 0; i < count; ++i) {
    const double *row = rows.data() + (first + i) * cols;
    for (std::int64_t c = 0; c < cols; ++c) (*block)[std::size_t(i + c * count)] = row[c];
  }
}

// A one-column table of exactly `want` values, each row of which belongs to row (or grouping)
// i of another file.
void check_one_per_line(const Table &t, std::int64_t want, const std::string &of) {
  // The width is tested first, since a row count means nothing for a table of another shape. Field
  // 2 is reported because it is the first one too many.
  if (t.cols != 1)
    throw located(t.path, t.line_of[0], 2,
                  std::to_string(t.cols) + " values on a line, expected one value per line");
  // `want` counts from 1 while the lines are indexed from 0, so `line_of[want]` is the first
  // surplus row. The row count being larger guarantees that this entry exists.
  if (t.rows > want)
    throw located(t.path, t.line_of[std::size_t(want)], 1,
                  "too many values: " + std::to_string(t.rows) + " values, but " + of);
  if (t.rows < want)
    throw located(t.path, t.line_after(), 1,
                  "values missing: " + std::to_string(t.rows) + " values, but " + of);
}

// One block of data rows as read, with what its computation needs and gives.
struct Block {
  std::int64_t first = 0;            // the data row (from 0) of its first row
  std::int64_t count = 0;
  std::vector<double> rows;          // count x n, row-major
  std::vector<std::int64_t> lines;   // the file line of each row
  std::vector<std::string> index;    // the index field of each row, with an index column
  std::vector<double> rowvar;        // per row, for like
  std::vector<std::int32_t> status;  // count x M, column-major: check's, for like
  std::vector<std::string> texts;    // the table's lines, per call
};

// The rows of the data table in blocks, computed on `workers` by calls of `chunk` rows, and
// written in order; the next block is read while one is computed. `prepare(block)` runs on
// the reading thread once a block is read (what must be checked before any of it is written);
// `compute(block, x, first, count, out)` fills the column-major count x cols result of rows
// [first, first + count) of the block, x holding them column-major.
struct Blocks {
  // The pointers are borrowed: reader, output and workers must outlive `run`. Only the thread that
  // calls `run` reads and writes; the workers see finished blocks.
  RowReader *data;
  Output *out;
  Workers *workers;
  std::int64_t chunk, cols;
  std::string header;  // written with the first block, once it is computed

  template <class Prepare, class Compute>
  std::int64_t run(Prepare prepare, Compute compute) {
    const std::int64_t n = data->cols();
    // A block: a few calls per thread, its tables below 2^20 values (8 MiB) each.
    const std::int64_t cap = std::max<std::int64_t>(
        1, (std::int64_t(1) << 20) / std::max<std::int64_t>(std::max(n, cols), 1));
    const std::int64_t size =
        std::max<std::int64_t>(1, std::min(cap, chunk * 4 * std::int64_t(workers->size())));
    const std::int64_t call = std::min(chunk, size);
    Block blocks[2];
    const auto read = [&](Block &b) {
      b.rows.clear();
      b.lines.clear();
      b.index.clear();
      b.first = data->rows_read();
      b.count = data->read(size, &b.rows, nullptr, &b.lines, &b.index);
      if (b.count > 0) prepare(b);
    };
    const auto work = [&](Block &b) {
      const int tasks = int((b.count + call - 1) / call);
      b.texts.resize(std::size_t(tasks));
      // The error of the first call that fails, in row order, whatever thread came first.
      std::vector<std::exception_ptr> failed(static_cast<std::size_t>(tasks));
      workers->run(tasks, [&](int t) {
        try {
          const std::int64_t first = std::int64_t(t) * call, rc = std::min(call, b.count - first);
          std::vector<double> x, r(std::size_t(rc * cols));
          column_block(b.rows, n, first, rc, &x);
          compute(b, x.data(), first, rc, r.data());
          std::string &text = b.texts[std::size_t(t)];
          text.clear();
          append_rows(&text, r.data(), rc, cols,
                      data->has_index() ? b.index.data() + first : nullptr);
        } catch (...) {
          failed[std::size_t(t)] = std::current_exception();
        }
      });
      for (const std::exception_ptr &f : failed)
        if (f) std::rethrow_exception(f);
    };
    Progress progress(0, out->to_stdout());
    std::int64_t done = 0;
    read(blocks[0]);
    for (int at = 0; blocks[at].count > 0; at ^= 1) {
      Block &now = blocks[at], &next = blocks[at ^ 1];
      std::exception_ptr failed;
      const auto compute_now = [&] {
        try {
          work(now);
        } catch (...) {
          failed = std::current_exception();
        }
      };
      std::thread computing;
      try {
        computing = std::thread(compute_now);
      } catch (const std::system_error &) {
        compute_now();  // no thread to spare: the block is computed, then the next one read
      }
      try {
        read(next);
      } catch (...) {
        if (computing.joinable()) computing.join();
        throw;
      }
      if (computing.joinable()) computing.join();
      if (failed) std::rethrow_exception(failed);
      if (done == 0) out->write(header);
      for (const std::string &text : now.texts) out->write(text);
      done += now.count;
      progress.update(done);
    }
    return done;
  }
};

std::string rows_of(const RowReader &data, std::int64_t rows) {
  return data.path() + " has " + std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

int run_like(int argc, char **argv) {
  const Options o = parse_options(
      "like", kUsage, argc, argv,
      {"data", "labels", "rowvar", "rowvar-file", "groupvar", "commonvar", "ngroups-file"},
      {"log", "no-check"});
  if (o.has("help")) {
    print(help());
    return 0;
  }
  const std::string &data_path = o.need("data");
  const std::string &labels_path = o.need("labels");
  if (o.has("rowvar") == o.has("rowvar-file"))
    throw UserError("korval like: give exactly one of --rowvar and --rowvar-file\n" +
                    std::string(kUsage));
  const double A = o.real("groupvar"), B = o.real("commonvar");
  const double s = o.has("rowvar") ? o.real("rowvar") : 0.0;
  const bool log = o.has("log"), check = !o.has("no-check");
  const bool rowvar_file = o.has("rowvar-file");
  int threads = thread_count(o);

  std::vector<std::string> inputs = {data_path, labels_path};
  for (const char *name : {"rowvar-file", "ngroups-file"})
    if (o.has(name)) inputs.push_back(o.get(name));
  one_standard_input(o, inputs);
  Output out(o.has("out") ? o.get("out") : std::string(), inputs);

  const Library lib;
  const LikeFn fn = reinterpret_cast<LikeFn>(
      lib.routine(log ? "loglike" : "like", log ? "--log" : "korval like"));
  // For the densities that check flags, and the cause of a NaN from like, where the library
  // has it.
  const LikeFn loglike_fn = log ? nullptr : reinterpret_cast<LikeFn>(lib.find("loglike"));
  const CheckFn check_fn =
      check ? reinterpret_cast<CheckFn>(lib.routine(
                  "check", "korval like, checking the covariance (--no-check skips it),"))
            : nullptr;

  RowReader data(data_path, Cells::kReal, data_options(o));
  Table labels = read_table(labels_path, Cells::kInteger);
  const std::int64_t n = data.cols(), M = labels.rows;
  if (labels.cols != n)
    throw located(labels.path, labels.line_of[0], std::min(labels.cols, n) + 1,
                  std::to_string(labels.cols) + " labels per grouping, but " + data.path() +
                      " has " + std::to_string(n) + " columns");
  match_labels_to_columns(&labels, data.names(), data.path());
  if (M > kMaxCount / std::max<std::int64_t>(n, 1))
    throw located(labels.path, labels.line_of[0], 1, "more than 2^31 labels in all");
  std::vector<std::int32_t> ngroups(std::size_t(M), 0);
  if (o.has("ngroups-file")) {
    const Table t = read_table(o.get("ngroups-file"), Cells::kInteger);
    check_one_per_line(t, M, labels.path + " has " + std::to_string(M) + " groupings");
    ngroups = t.ints;
    for (std::int64_t m = 0; m < M; ++m)
      if (ngroups[std::size_t(m)] < 0)
        throw located(t.path, t.line_of[std::size_t(m)], 1,
                      "grouping " + std::to_string(m + 1) + ": a negative number of groups: " +
                          std::to_string(ngroups[std::size_t(m)]));
  } else {
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t k = 0; k < n; ++k)
        ngroups[std::size_t(m)] =
            std::max(ngroups[std::size_t(m)], labels.ints[std::size_t(m * n + k)]);
  }
  // The library's layout: label of column k in grouping m at m + k*M.
  std::vector<std::int32_t> labels_cm(std::size_t(M * n));
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t k = 0; k < n; ++k)
      labels_cm[std::size_t(m + k * M)] = labels.ints[std::size_t(m * n + k)];

  // Which variances define a density, and which densities need a second look: the library's
  // check decides, per (row, grouping); the host words its refusals.
  const std::int32_t ngroupings = std::int32_t(M);
  const Reasons reasons(labels.ints, ngroups, n, A, B);
  const std::string no_check = " (--no-check passes it to the library as it is)";
  const auto grouping_name = [](std::int64_t m) {
    return m < 0 ? std::string("every grouping") : "grouping " + std::to_string(m + 1);
  };
  // check's status of `count` rows of variances v, count x M column-major.
  const auto check_status = [&](const double *v, std::int64_t count,
                                std::vector<std::int32_t> *status) {
    status->resize(std::size_t(count * M));
    const std::int32_t dims[2] = {std::int32_t(count), std::int32_t(n)};
    check_fn(dims, v, &A, &B, labels_cm.data(), &ngroupings, ngroups.data(), status->data());
  };
  // Refused: no density (1), and for like a negative groupvar with a group (4), which like
  // evaluates as NaN. The first such pair of the rows, in row order, as "grouping m: why";
  // empty when there is none, else *row is its row.
  const auto refusal = [&](const double *v, std::int64_t count,
                           const std::vector<std::int32_t> &status, std::int64_t *row,
                           bool negative_groupvar = true) {
    for (std::int64_t i = 0; i < count; ++i)
      for (std::int64_t m = 0; m < M; ++m) {
        const std::int32_t st = status[std::size_t(i + m * count)];
        if (st == KORVAL_CHECK_NEGATIVE_GROUPVAR && !log && negative_groupvar) {
          *row = i;
          return grouping_name(m) + ": like takes the square root of the negative groupvar " +
                 show_real(A) + ", so the density would be NaN; --log (loglike) evaluates it";
        }
        if (st != KORVAL_CHECK_NOT_DEFINITE) continue;
        std::int64_t g;
        const std::string why = reasons.why(v[i], m, &g);
        *row = i;
        return grouping_name(g) + ": " + why;
      }
    return std::string();
  };
  std::vector<std::int32_t> status_of_s;  // with --rowvar: per grouping
  if (check && !rowvar_file) {
    check_status(&s, 1, &status_of_s);
    std::int64_t row;
    // A negative groupvar is refused below, for every row alike.
    const std::string why = refusal(&s, 1, status_of_s, &row, false);
    if (!why.empty())
      throw UserError("korval like: no density for any row with --rowvar " + o.get("rowvar") +
                      ", " + why + no_check);
  }
  if (check && !log && A < 0) {
    // like's operation order takes sqrt(A) (the group update v = sqrt(A) g), so a negative A
    // gives NaN for every pair with a group, even where the covariance is positive definite.
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t k = 0; k < n; ++k) {
        const std::int32_t l = labels.ints[std::size_t(m * n + k)];
        if (l >= 1 && l <= ngroups[std::size_t(m)])
          throw UserError("korval like: --groupvar " + o.get("groupvar") + ", grouping " +
                          std::to_string(m + 1) +
                          ": like takes the square root of a negative groupvar, so every "
                          "density with a group would be NaN; --log (loglike) evaluates it "
                          "wherever the covariance is positive definite" + no_check);
      }
  }
  std::unique_ptr<RowReader> rowvar;
  std::int64_t rowvar_count = -1;  // known when the file could be read through first
  // Refuses the first refused pair of `count` values of --rowvar-file, the first of them on
  // row first + 1, at file lines `lines`.
  std::vector<std::int32_t> file_status;
  const auto check_rowvar = [&](const double *v, std::int64_t count, std::int64_t first,
                                const std::int64_t *lines, std::vector<std::int32_t> *status) {
    check_status(v, count, status);
    std::int64_t i;
    const std::string why = refusal(v, count, *status, &i);
    if (!why.empty())
      throw located(rowvar->path(), lines[i], 1,
                    "row " + std::to_string(first + i + 1) + ", " + why + no_check);
  };
  if (rowvar_file) {
    const std::string &path = o.get("rowvar-file");
    const auto open_rowvar = [&] {
      rowvar.reset(new RowReader(path, Cells::kReal));
      if (rowvar->cols() != 1) {
        std::vector<std::int64_t> line;
        std::vector<double> v;
        rowvar->read(1, &v, nullptr, &line, nullptr);
        throw located(rowvar->path(), line.empty() ? 1 : line[0], 2,
                      std::to_string(rowvar->cols()) +
                          " values on a line, expected one value per line");
      }
    };
    open_rowvar();
    struct stat st;
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Read through once before any work, so that a variance without a density, or a bad
      // line, is reported before a row of the table is written. The values used are read
      // again and checked where they are used: the file may change in between.
      std::vector<double> v;
      std::vector<std::int64_t> lines;
      // Reads of at most 2^16 values, their statuses below 2^20.
      const std::int64_t step = std::max<std::int64_t>(
          1, std::min<std::int64_t>(1 << 16, (1 << 20) / std::max<std::int64_t>(M, 1)));
      while (rowvar->read(step, &v, nullptr, &lines, nullptr) > 0) {
        const std::int64_t first = rowvar->rows_read() - std::int64_t(v.size());
        if (check)
          check_rowvar(v.data(), std::int64_t(v.size()), first, lines.data(), &file_status);
        v.clear();
        lines.clear();
      }
      rowvar_count = rowvar->rows_read();
      open_rowvar();
    }
  }

  // Rows per call, and the scratch of the calls that run at once.
  const std::int64_t chunk = block_rows(like_cost_per_row(n, ngroups), kMaxCount, std::max(n, M));
  if (!log) {
    std::uint64_t bytes = 0;
    if (!like_scratch_bytes(n, chunk, &bytes))
      throw UserError("korval like: n = " + std::to_string(n) +
                      " columns need more than 2^64 bytes of scratch; --log computes log "
                      "densities without n x n scratch");
    const int got = scratch_blocks_available(bytes, threads);
    if (got == 0)
      throw UserError("korval like: out of memory: the " + std::to_string(bytes) + " bytes (" +
                      std::to_string(bytes >> 20) + " MiB) of scratch that a call needs for n = " +
                      std::to_string(n) +
                      " columns (8*(3n^2 + n) bytes plus 12 per row) cannot be had; --log "
                      "computes log densities without n x n scratch");
    threads = std::min(threads, got);
  }
  Workers workers(threads);
  ScratchGate gate(threads);

  std::string header;
  const std::string index_name = data.index_name();
  append_header(&header, "grouping", M, data.has_index() ? &index_name : nullptr);
  Blocks blocks{&data, &out, &workers, chunk, M, header};
  const std::int64_t N = blocks.run(
      [&](Block &b) {
        if (!rowvar_file) {
          if (std::int64_t(b.rowvar.size()) < b.count) b.rowvar.assign(std::size_t(b.count), s);
          if (check) {
            b.status.resize(std::size_t(b.count * M));
            for (std::int64_t m = 0; m < M; ++m)
              std::fill_n(b.status.begin() + m * b.count, b.count, status_of_s[std::size_t(m)]);
          }
          return;
        }
        std::vector<std::int64_t> lines;
        b.rowvar.clear();
        const std::int64_t before = rowvar->rows_read();
        const std::int64_t got = rowvar->read(b.count, &b.rowvar, nullptr, &lines, nullptr);
        if (got < b.count)
          throw located(rowvar->path(), rowvar->line_after(), 1,
                        "values missing: " + std::to_string(before + got) + " values, but " +
                            data.path() + " has more rows (row " +
                            std::to_string(before + got + 1) + " on line " +
                            std::to_string(b.lines[std::size_t(got)]) + ")");
        // The values used are checked, whatever the read-through found.
        if (check) check_rowvar(b.rowvar.data(), got, before, lines.data(), &b.status);
      },
      [&](const Block &b, const double *x, std::int64_t first, std::int64_t count, double *dens) {
        const std::int32_t dims[2] = {std::int32_t(count), std::int32_t(n)};
        const auto call = [&] {
          fn(x, dims, b.rowvar.data() + first, &A, &B, labels_cm.data(), &ngroupings,
             ngroups.data(), dens);
        };
        if (!check) {
          call();
          return;
        }
        const auto finite_row = [&](std::int64_t i) {
          bool finite = true;
          for (std::int64_t k = 0; k < n && finite; ++k) finite = std::isfinite(x[i + k * count]);
          return finite;
        };
        bool some_finite = false;
        for (std::int64_t i = 0; i < count && !some_finite; ++i) some_finite = finite_row(i);
        const std::int64_t cells = count * M;
        const auto all_nan = [&] {
          bool nan = cells > 0;
          for (std::int64_t e = 0; e < cells && nan; ++e) nan = std::isnan(dens[e]);
          return nan;
        };
        const std::function<bool()> attempt = [&] {
          call();
          return !all_nan();
        };
        // A call of like whose scratch could not be had writes NaN everywhere, which checked
        // variances and a finite row give only where every pair meets a singular intermediate.
        // Such a call waits until fewer run beside it and tries again, down to running alone.
        if (log || !some_finite) {
          call();
        } else if (!gate.run(attempt)) {
          std::uint64_t bytes = 0;
          const bool sized = like_scratch_bytes(n, count, &bytes);
          const std::string rows = "the scratch of a call (rows " +
                                   std::to_string(b.first + first + 1) + " to " +
                                   std::to_string(b.first + first + count) + ") could not be had";
          if (!sized || scratch_blocks_available(bytes, 1) == 0)
            throw UserError("korval like: out of memory: " + rows +
                            " even with one call at a time: it needs " + std::to_string(bytes) +
                            " bytes (" + std::to_string(bytes >> 20) + " MiB) for n = " +
                            std::to_string(n) +
                            " columns (8*(3n^2 + n) bytes plus 12 per row); --log computes log "
                            "densities without n x n scratch" + no_check);
          // The scratch can be had now. Had it been short only for a moment, a call alone now
          // has it; else loglike tells the cause below, where the library has loglike.
          if (!gate.run(attempt) && !loglike_fn)
            throw UserError("korval like: " + rows +
                            ": every density came back NaN, or like's order of operations meets "
                            "a singular intermediate matrix for every pair (such as s + n*B = 0); "
                            "--log computes log densities without n x n scratch" + no_check);
        }
        if (!log) {
          // The pairs check flags held to loglike, and NaN densities explained.
          verify_densities({x, count, n, M, b.rowvar.data() + first, A, B, labels_cm.data(),
                            ngroups.data(), dens},
                           b.status.data() + first, b.count, loglike_fn, lib.path(),
                           b.first + first, no_check);
          return;
        }
        // A NaN log density for a finite row whose covariance is positive definite.
        for (std::int64_t i = 0; i < count; ++i) {
          if (!finite_row(i)) continue;
          for (std::int64_t m = 0; m < M; ++m)
            if (std::isnan(dens[i + m * count]))
              throw UserError(
                  "korval like: row " + std::to_string(b.first + first + i + 1) + ", " +
                  grouping_name(m) +
                  ": loglike gives NaN although the row is finite and its covariance positive "
                  "definite: its order of operations meets a singular intermediate matrix there "
                  "(such as s + n*B = 0)" + no_check);
        }
      });
  if (rowvar_file) {
    std::vector<double> extra;
    std::vector<std::int64_t> line;
    if (rowvar->read(1, &extra, nullptr, &line, nullptr) > 0)
      throw located(rowvar->path(), line[0], 1,
                    "too many values: " +
                        (rowvar_count > N ? std::to_string(rowvar_count)
                                           : "more than " + std::to_string(N)) +
                        " values, but " + rows_of(data, N));
  }
  out.commit();
  return 0;
}

int run_product(int argc, char **argv) {
  const Options o = parse_options("product", kUsage, argc, argv, {"data", "mats"}, {});
  if (o.has("help")) {
    print(help());
    return 0;
  }
  const std::string &data_path = o.need("data");
  const std::string &mats_path = o.need("mats");
  const int threads = thread_count(o);
  Output out(o.has("out") ? o.get("out") : std::string(), {data_path, mats_path});
  const Library lib;
  const ProductFn fn = reinterpret_cast<ProductFn>(lib.routine("product", "korval product"));

  RowReader data(data_path, Cells::kReal, data_options(o));
  const Table mats = read_table(mats_path, Cells::kReal);
  const std::int64_t d = data.cols();
  if (mats.cols != d)
    throw located(mats.path, mats.line_of[0], std::min(mats.cols, d) + 1,
                  std::to_string(mats.cols) + " values per matrix row, but " + data.path() +
                      " has " + std::to_string(d) + " columns");
  if (mats.rows % d != 0)
    throw located(mats.path, mats.line_after(), 1,
                  std::to_string(mats.rows) + " matrix rows do not make whole " +
                      std::to_string(d) + " x " + std::to_string(d) + " matrices (the last has " +
                      std::to_string(mats.rows % d) + " rows)");
  const std::int64_t K = mats.rows / d;
  if (K > kMaxCount)
    throw located(mats.path, mats.line_after(), 1, "more than 2^31 - 1 matrices");
  // The library's layout: element (r, c) of matrix k at k*d*d + r + c*d.
  std::vector<double> stack(std::size_t(K * d * d));
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t r = 0; r < d; ++r)
      for (std::int64_t c = 0; c < d; ++c)
        stack[std::size_t(k * d * d + r + c * d)] = mats.reals[std::size_t((k * d + r) * d + c)];

  const std::int64_t chunk = block_rows(product_cost_per_row(d, K), kMaxCount, std::max(d, K));
  Workers workers(threads);
  std::string header;
  const std::string index_name = data.index_name();
  append_header(&header, "matrix", K, data.has_index() ? &index_name : nullptr);
  Blocks blocks{&data, &out, &workers, chunk, K, header};
  blocks.run([](Block &) {},
             [&](const Block &, const double *x, std::int64_t, std::int64_t count, double *forms) {
               const std::int32_t dims[3] = {std::int32_t(count), std::int32_t(d),
                                             std::int32_t(K)};
               fn(x, dims, stack.data(), forms);
             });
  out.commit();
  return 0;
}

int run(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    print(help());
    return 0;
  }
  if (command == "--version") {
    if (argc > 2) throw UserError("korval: --version takes no arguments");
    // The library exports no version routine: the path shows which one is loaded, and it is
    // that of this program's build when it comes from the same tree or install.
    print("korval " KORVAL_VERSION "\n");
    const Library lib;
    print("library: " + lib.path() + " (it reports no version of its own)\n");
    return 0;
  }
  if (command == "like") return run_like(argc, argv);
  if (command == "product") return run_product(argc, argv);
  if (command == "fit") return run_fit(argc, argv);
  if (command == "lmm") return run_lmm(argc, argv);
  throw UserError("korval: unknown command '" + command + "'\n" + kUsage);
}

}  // namespace
}  // namespace korval_cli

int main(int argc, char **argv) {
  // Installed before a command can open its output, so that a signal arriving during the work
  // finds the handlers in place.
  korval_cli::install_signal_handlers();
  try {
    // Errors from all commands arrive here as exceptions, after the stack has unwound and
    // destroyed the command's `Output` without a commit. The more specific handlers come first,
    // because std::bad_alloc would also match std::exception.
    return korval_cli::run(argc, argv);
  } catch (const korval_cli::UserError &e) {
    // Printed as it is: the message already begins with the program's name or with the file, line
    // and column.
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "korval: out of memory\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "korval: %s\n", e.what());
  }
  // Reached only from the handlers, so every caught exception ends with status 2.
  return 2;
}
