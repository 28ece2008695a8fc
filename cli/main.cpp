// korval: the command-line host of KORVAL.so. Reads tables of numbers a block of rows at a time,
// checks them, calls the library's routines by name on every core and writes the result table
// as CSV.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "korval.h"
#include "fit.h"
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
    "       korval --help | --version\n";

const char kHelp[] =
    "korval: structured-covariance normal densities and quadratic forms of data rows,\n"
    "computed by the KORVAL library (KORVAL.so).\n"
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
    "    A call is refused, naming the row and grouping, where the covariance is not\n"
    "    positive definite and so defines no density: s_i <= 0 or not finite, A or B not\n"
    "    finite, s_i + k*A <= 0 for a non-empty group of k columns, or 1 + B*w <= 0 with\n"
    "    w = sum of k/(s_i + k*A) over the groups plus u/s_i for the u ungrouped columns.\n"
    "    `like` needs 8*(3n^2 + n) bytes of scratch plus 12 per row for each call at once;\n"
    "    a call for which it cannot be had is refused (--log needs none).\n"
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
    "\n"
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
    "    --version            print the version (that of the library and its packages)\n"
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
    "KORVAL.so is loaded from the directory of this executable, or from the path in the\n"
    "environment variable KORVAL_LIBRARY. When standard error is a terminal (and the table\n"
    "is not printed on it) and the work takes more than a second, a progress bar is drawn.\n";

// The options of one command: name -> value, flags mapped to "".
struct Options {
  std::string command;
  std::map<std::string, std::string> values;

  bool has(const std::string &name) const { return values.count(name) != 0; }
  const std::string &get(const std::string &name) const { return values.at(name); }

  const std::string &need(const std::string &name) const {
    if (!has(name)) throw UserError("korval " + command + ": missing --" + name + "\n" + kUsage);
    return get(name);
  }

  double real(const std::string &name) const {
    double x;
    const std::string &text = need(name);
    if (!parse_real(text, &x))
      throw UserError("korval " + command + ": --" + name + ": not a number: '" + text + "'");
    return x;
  }
};

Options parse_options(const std::string &command, int argc, char **argv,
                      std::vector<std::string> with_value, std::vector<std::string> flags) {
  // Every command reads a data table and writes one.
  with_value.insert(with_value.end(), {"out", "threads"});
  flags.insert(flags.end(), {"help", "header", "no-header", "index-col"});
  Options o;
  o.command = command;
  const std::string where = "korval " + command + ": ";
  for (int a = 2; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg == "-h") arg = "--help";
    if (arg.compare(0, 2, "--") != 0) throw UserError(where + "unexpected argument '" + arg + "'");
    std::string name = arg.substr(2), value;
    const std::size_t eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool takes = std::find(with_value.begin(), with_value.end(), name) != with_value.end();
    const bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
    if (!takes && !flag) throw UserError(where + "unknown option --" + name + "\n" + kUsage);
    if (o.has(name)) throw UserError(where + "--" + name + " given twice");
    if (flag && inline_value) throw UserError(where + "--" + name + " takes no value");
    if (takes && !inline_value) {
      // A value that looks like the next option means this one's value was left out.
      if (a + 1 >= argc || std::strncmp(argv[a + 1], "--", 2) == 0)
        throw UserError(where + "--" + name + " needs a value");
      value = argv[++a];
    }
    if (takes && value.empty()) throw UserError(where + "--" + name + ": empty value");
    o.values[name] = value;
  }
  if (o.has("header") && o.has("no-header"))
    throw UserError(where + "give at most one of --header and --no-header");
  return o;
}

ReadOptions data_options(const Options &o) {
  ReadOptions r;
  if (o.has("header")) r.header = Header::kYes;
  if (o.has("no-header")) r.header = Header::kNo;
  r.index_col = o.has("index-col");
  r.settle = "--header makes it a header";
  return r;
}

int thread_count(const Options &o) {
  if (!o.has("threads")) return available_cores();
  const std::string &text = o.get("threads");
  char *end = nullptr;
  errno = 0;
  const long t = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || t < 1 || t > 4096)
    throw UserError("korval " + o.command + ": --threads: not a whole number from 1 to 4096: '" +
                    text + "'");
  return int(t);
}

// The library: KORVAL_LIBRARY if set, else KORVAL.so beside this executable (a build tree),
// else the installed one, KORVAL_INSTALLED_LIBDIR from this executable's directory (bin/../lib).
#ifndef KORVAL_INSTALLED_LIBDIR
#define KORVAL_INSTALLED_LIBDIR "../lib"
#endif
std::string library_path() {
  const char *env = std::getenv("KORVAL_LIBRARY");
  // dlopen searches the library path for a bare name; a user means the file here.
  if (env && *env) return std::strchr(env, '/') ? std::string(env) : "./" + std::string(env);
  std::vector<char> buf(4096);
  const ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string exe = len > 0 ? std::string(buf.data(), std::size_t(len)) : std::string();
  const std::size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  const std::string beside = dir + "/KORVAL.so";
  const std::string installed = dir + "/" KORVAL_INSTALLED_LIBDIR "/KORVAL.so";
  return access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0 ? installed
                                                                                    : beside;
}

void *open_library(std::string *path) {
  *path = library_path();
  void *lib = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib)
    throw UserError(std::string("korval: cannot load the library: ") + dlerror() +
                    "\n(set KORVAL_LIBRARY to the path of KORVAL.so)");
  return lib;
}

void *routine(void *lib, const std::string &path, const char *name, const std::string &why) {
  dlerror();
  void *fn = dlsym(lib, name);
  if (!fn)
    throw UserError("korval: " + why + " needs the routine '" + name + "', which " + path +
                    " does not export");
  return fn;
}

// Copies rows [first, first + count) of a row-major table `cols` wide into a column-major
// count x cols block, the layout the routines take.
void column_block(const std::vector<double> &rows, std::int64_t cols, std::int64_t first,
                  std::int64_t count, std::vector<double> *block) {
  block->resize(std::size_t(count * cols));
  for (std::int64_t i = 0; i < count; ++i) {
    const double *row = rows.data() + (first + i) * cols;
    for (std::int64_t c = 0; c < cols; ++c) (*block)[std::size_t(i + c * count)] = row[c];
  }
}

// A one-column table of exactly `want` values, each row of which belongs to row (or grouping)
// i of another file.
void check_one_per_line(const Table &t, std::int64_t want, const std::string &of) {
  if (t.cols != 1)
    throw located(t.path, t.line_of[0], 2,
                  std::to_string(t.cols) + " values on a line, expected one value per line");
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
  std::vector<std::string> texts;    // the table's lines, per call
};

// The rows of the data table in blocks, computed on `workers` by calls of `chunk` rows, and
// written in order; the next block is read while one is computed. `prepare(block)` runs on
// the reading thread once a block is read (what must be checked before any of it is written);
// `compute(block, x, first, count, out)` fills the column-major count x cols result of rows
// [first, first + count) of the block, x holding them column-major.
struct Blocks {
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
      workers->run(tasks, [&](int t) {
        const std::int64_t first = std::int64_t(t) * call, rc = std::min(call, b.count - first);
        std::vector<double> x, r(std::size_t(rc * cols));
        column_block(b.rows, n, first, rc, &x);
        compute(b, x.data(), first, rc, r.data());
        std::string &text = b.texts[std::size_t(t)];
        text.clear();
        append_rows(&text, r.data(), rc, cols, data->has_index() ? b.index.data() + first : nullptr);
      });
    };
    Progress progress(0, out->to_stdout());
    std::int64_t done = 0;
    read(blocks[0]);
    for (int at = 0; blocks[at].count > 0; at ^= 1) {
      Block &now = blocks[at], &next = blocks[at ^ 1];
      std::exception_ptr failed;
      std::thread computing([&] {
        try {
          work(now);
        } catch (...) {
          failed = std::current_exception();
        }
      });
      try {
        read(next);
      } catch (...) {
        computing.join();
        throw;
      }
      computing.join();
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
      "like", argc, argv,
      {"data", "labels", "rowvar", "rowvar-file", "groupvar", "commonvar", "ngroups-file"},
      {"log", "no-check"});
  if (o.has("help")) {
    std::fputs(kHelp, stdout);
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
  if (std::count(inputs.begin(), inputs.end(), std::string("-")) > 1)
    throw UserError("korval like: only one input can be standard input ('-')");
  Output out(o.has("out") ? o.get("out") : std::string(), inputs);

  std::string lib_path;
  void *lib = open_library(&lib_path);
  const LikeFn fn = reinterpret_cast<LikeFn>(
      routine(lib, lib_path, log ? "loglike" : "like", log ? "--log" : "korval like"));

  RowReader data(data_path, Cells::kReal, data_options(o));
  const Table labels = read_table(labels_path, Cells::kInteger);
  const std::int64_t n = data.cols(), M = labels.rows;
  if (labels.cols != n)
    throw located(labels.path, labels.line_of[0], std::min(labels.cols, n) + 1,
                  std::to_string(labels.cols) + " labels per grouping, but " + data.path() +
                      " has " + std::to_string(n) + " columns");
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

  // Which variances define a density.
  const CovarianceCheck covariance(labels.ints, ngroups, n, A, B);
  const std::string no_check = " (--no-check passes it to the library as it is)";
  const auto grouping_name = [](std::int64_t m) {
    return m < 0 ? std::string("every grouping") : "grouping " + std::to_string(m + 1);
  };
  if (check && !rowvar_file) {
    std::int64_t m;
    const std::string why = covariance.why_not(s, &m);
    if (!why.empty())
      throw UserError("korval like: no density for any row with --rowvar " + o.get("rowvar") +
                      ", " + grouping_name(m) + ": " + why + no_check);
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
  const auto check_rowvar = [&](double v, std::int64_t row, std::int64_t line) {
    std::int64_t m;
    const std::string why = covariance.why_not(v, &m);
    if (!why.empty())
      throw located(rowvar->path(), line, 1,
                    "row " + std::to_string(row) + ", " + grouping_name(m) + ": " + why +
                        no_check);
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
      double last = 0;
      bool have_last = false;
      while (rowvar->read(std::int64_t(1) << 16, &v, nullptr, &lines, nullptr) > 0) {
        const std::int64_t first = rowvar->rows_read() - std::int64_t(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (check && !(have_last && std::memcmp(&last, &v[i], sizeof last) == 0))
            check_rowvar(v[i], first + std::int64_t(i) + 1, lines[i]);
          last = v[i];
          have_last = true;
        }
        v.clear();
        lines.clear();
      }
      rowvar_count = rowvar->rows_read();
      open_rowvar();
    }
  }
  double rowvar_checked = 0;  // the last value checked at its use, and whether there is one
  bool have_rowvar_checked = false;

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
      throw UserError("korval like: the " + std::to_string(bytes) + " bytes (" +
                      std::to_string(bytes >> 20) + " MiB) of scratch that a call needs for n = " +
                      std::to_string(n) +
                      " columns (8*(3n^2 + n) bytes plus 12 per row) cannot be had; --log "
                      "computes log densities without n x n scratch");
    threads = std::min(threads, got);
  }
  Workers workers(threads);

  std::string header;
  const std::string index_name = data.index_name();
  append_header(&header, "grouping", M, data.has_index() ? &index_name : nullptr);
  const std::int32_t ngroupings = std::int32_t(M);
  Blocks blocks{&data, &out, &workers, chunk, M, header};
  const std::int64_t N = blocks.run(
      [&](Block &b) {
        if (!rowvar_file) {
          if (std::int64_t(b.rowvar.size()) < b.count) b.rowvar.assign(std::size_t(b.count), s);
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
        for (std::int64_t i = 0; i < got && check; ++i) {
          const double v = b.rowvar[std::size_t(i)];
          if (have_rowvar_checked && std::memcmp(&v, &rowvar_checked, sizeof v) == 0) continue;
          check_rowvar(v, before + i + 1, lines[std::size_t(i)]);
          rowvar_checked = v;
          have_rowvar_checked = true;
        }
      },
      [&](const Block &b, const double *x, std::int64_t first, std::int64_t count, double *dens) {
        const std::int32_t dims[2] = {std::int32_t(count), std::int32_t(n)};
        fn(x, dims, b.rowvar.data() + first, &A, &B, labels_cm.data(), &ngroupings,
           ngroups.data(), dens);
        if (!check) return;
        const auto finite_row = [&](std::int64_t i) {
          bool finite = true;
          for (std::int64_t k = 0; k < n && finite; ++k) finite = std::isfinite(x[i + k * count]);
          return finite;
        };
        const std::int64_t cells = count * M;
        bool all_nan = !log;
        for (std::int64_t e = 0; e < cells && all_nan; ++e) all_nan = std::isnan(dens[e]);
        // NaN everywhere is a call that lost its scratch, or one whose every pair meets a
        // singular intermediate matrix: if the scratch can be had now, either may be the cause.
        std::uint64_t bytes = 0;
        const bool scratch_now = all_nan && like_scratch_bytes(n, count, &bytes) &&
                                 scratch_blocks_available(bytes, 1) > 0;
        for (std::int64_t i = 0; i < count; ++i) {
          if (!finite_row(i)) continue;
          // A call whose scratch could not be had after all (the memory taken meanwhile) writes
          // NaN everywhere, which checked variances and a finite row never give.
          if (all_nan)
            throw UserError("korval like: the scratch of a call (rows " +
                            std::to_string(b.first + first + 1) + " to " +
                            std::to_string(b.first + first + count) +
                            ") could not be had: every density came back NaN" +
                            (scratch_now ? ", or like's order of operations meets a singular "
                                           "intermediate matrix for every pair (such as s + n*B "
                                           "= 0)"
                                         : "") +
                            "; --log computes log densities without n x n scratch" + no_check);
          // Else a NaN for a finite row whose covariance is positive definite: like's order of
          // operations met a singular intermediate matrix (s*I + B*J, or the matrix after some
          // of the groups). Never written as a result.
          for (std::int64_t m = 0; m < M; ++m)
            if (std::isnan(dens[i + m * count]))
              throw UserError(
                  std::string("korval like: row ") + std::to_string(b.first + first + i + 1) +
                  ", " + grouping_name(m) + ": " + (log ? "loglike" : "like") +
                  " gives NaN although the row is finite and its covariance positive definite: "
                  "its order of operations meets a singular intermediate matrix there (such as "
                  "s + n*B = 0)" +
                  (log ? std::string() : std::string("; --log computes its log density")) +
                  no_check);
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
  const Options o = parse_options("product", argc, argv, {"data", "mats"}, {});
  if (o.has("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string &data_path = o.need("data");
  const std::string &mats_path = o.need("mats");
  const int threads = thread_count(o);
  Output out(o.has("out") ? o.get("out") : std::string(), {data_path, mats_path});
  std::string lib_path;
  void *lib = open_library(&lib_path);
  const ProductFn fn =
      reinterpret_cast<ProductFn>(routine(lib, lib_path, "product", "korval product"));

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
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::fputs("korval " KORVAL_VERSION "\n", stdout);
    return 0;
  }
  if (command == "like") return run_like(argc, argv);
  if (command == "product") return run_product(argc, argv);
  if (command == "fit") return run_fit(argc, argv);
  throw UserError("korval: unknown command '" + command + "'\n" + kUsage);
}

}  // namespace
}  // namespace korval_cli

int main(int argc, char **argv) {
  korval_cli::install_signal_handlers();
  try {
    return korval_cli::run(argc, argv);
  } catch (const korval_cli::UserError &e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "korval: out of memory\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "korval: %s\n", e.what());
  }
  return 2;
}
