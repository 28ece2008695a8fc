// korval: the command-line host of KORVAL.so. Reads tables of numbers, checks them, calls the
// library's routines by name and writes the result table as CSV.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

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
    "                   --groupvar A --commonvar B [--ngroups-file FILE] [--log] [--out FILE]\n"
    "       korval product --data FILE --mats FILE [--out FILE]\n"
    "       korval fit --data FILE --labels FILE [--design FILE] [--reml] ... (korval fit --help)\n"
    "       korval --help\n";

const char kHelp[] =
    "korval: structured-covariance normal densities and quadratic forms of data rows,\n"
    "computed by the KORVAL library (KORVAL.so).\n"
    "\n"
    "  korval like --data FILE --labels FILE (--rowvar S | --rowvar-file FILE)\n"
    "              --groupvar A --commonvar B [--ngroups-file FILE] [--log] [--out FILE]\n"
    "\n"
    "    For every data row x_i and every grouping m, the zero-mean normal density of x_i\n"
    "    under the covariance s_i*I + B*J + A*(g_1 g_1' + ... + g_G g_G'), g_j marking the\n"
    "    columns that grouping m labels j, for j = 1..G (G = G_m). The table has one line\n"
    "    per data row and one column per grouping (grouping1, grouping2, ...).\n"
    "\n"
    "    --data FILE          N rows of n numbers: one observation per row\n"
    "    --labels FILE        M rows of n integers: one grouping of the n columns per row;\n"
    "                         labels outside 1..G_m put a column in no group\n"
    "    --rowvar S           s_i = S for every row\n"
    "    --rowvar-file FILE   N numbers, one per line: s_i for row i\n"
    "    --groupvar A         the variance of each group component\n"
    "    --commonvar B        the variance common to all columns\n"
    "    --ngroups-file FILE  M integers, one per line: G_m for grouping m\n"
    "                         (default: the grouping's largest label)\n"
    "    --log                natural logarithms of the densities (routine loglike)\n"
    "\n"
    "  korval product --data FILE --mats FILE [--out FILE]\n"
    "\n"
    "    For every data row x_i and every d x d matrix M_k, the quadratic form x_i' M_k x_i.\n"
    "    The table has one line per data row and one column per matrix (matrix1, ...).\n"
    "\n"
    "    --data FILE          N rows of d numbers\n"
    "    --mats FILE          K*d rows of d numbers: the matrices one after another, row r of\n"
    "                         M_k on data line k*d + r (k, r from 0); blank lines and\n"
    "                         '#' comments may separate them\n"
    "\n"
    "  --out FILE             write the table to FILE rather than standard output; FILE\n"
    "                         appears only when the table is complete\n"
    "\n"
    "Input files are CSV when the first line with content has a comma (fields may be\n"
    "quoted), else whitespace-separated. Blank lines and lines starting with '#' are\n"
    "skipped; the first remaining line is a header, and ignored, when one of its fields is\n"
    "not a number. Numbers are decimal or hexadecimal floating point, inf or nan; labels\n"
    "and group counts are decimal int32 integers.\n"
    "\n"
    "The output is CSV with a header line; every value has 17 significant digits and\n"
    "reads back to the same double.\n"
    "\n"
    "A mistake in the input is reported on standard error as FILE:LINE:COLUMN: message,\n"
    "COLUMN counting fields from 1. Exit status: 0 on success, 2 on any error.\n"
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
                      const std::vector<std::string> &with_value,
                      const std::vector<std::string> &flags) {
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
  return o;
}

// The library: KORVAL_LIBRARY if set, else KORVAL.so beside this executable.
std::string library_path() {
  const char *env = std::getenv("KORVAL_LIBRARY");
  // dlopen searches the library path for a bare name; a user means the file here.
  if (env && *env) return std::strchr(env, '/') ? std::string(env) : "./" + std::string(env);
  std::vector<char> buf(4096);
  const ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string exe = len > 0 ? std::string(buf.data(), std::size_t(len)) : std::string();
  const std::size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/KORVAL.so";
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

int run_like(int argc, char **argv) {
  const Options o = parse_options(
      "like", argc, argv,
      {"data", "labels", "rowvar", "rowvar-file", "groupvar", "commonvar", "ngroups-file", "out"},
      {"log", "help"});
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
  const bool log = o.has("log");

  std::string lib_path;
  void *lib = open_library(&lib_path);
  const LikeFn fn = reinterpret_cast<LikeFn>(
      routine(lib, lib_path, log ? "loglike" : "like", log ? "--log" : "korval like"));

  const Table data = read_table(data_path, Cells::kReal);
  const Table labels = read_table(labels_path, Cells::kInteger);
  const std::int64_t N = data.rows, n = data.cols, M = labels.rows;
  if (labels.cols != n)
    throw located(labels_path, labels.line_of[0], std::min(labels.cols, n) + 1,
                  std::to_string(labels.cols) + " labels per grouping, but " + data_path + " has " +
                      std::to_string(n) + " columns");
  std::vector<double> rowvar;
  if (o.has("rowvar-file")) {
    const Table t = read_table(o.get("rowvar-file"), Cells::kReal);
    check_one_per_line(t, N, data_path + " has " + std::to_string(N) + " rows");
    rowvar = t.reals;
  }
  std::vector<std::int32_t> ngroups(std::size_t(M), 0);
  if (o.has("ngroups-file")) {
    const Table t = read_table(o.get("ngroups-file"), Cells::kInteger);
    check_one_per_line(t, M, labels_path + " has " + std::to_string(M) + " groupings");
    ngroups = t.ints;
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

  const std::int64_t block = block_rows(like_cost_per_row(n, ngroups), N, std::max(n, M));

  Output out(o.has("out") ? o.get("out") : std::string());
  std::string text;
  append_header(&text, "grouping", M);
  out.write(text);
  const std::int32_t ngroupings = std::int32_t(M);
  std::vector<double> x, dens(std::size_t(block * M));
  if (!o.has("rowvar-file")) rowvar.assign(std::size_t(block), s);
  Progress progress(N, !o.has("out"));
  for (std::int64_t first = 0; first < N; first += block) {
    const std::int64_t count = std::min(block, N - first);
    column_block(data.reals, n, first, count, &x);
    const std::int32_t dims[2] = {std::int32_t(count), std::int32_t(n)};
    const double *s_block = rowvar.data() + (o.has("rowvar-file") ? first : 0);
    fn(x.data(), dims, s_block, &A, &B, labels_cm.data(), &ngroupings, ngroups.data(), dens.data());
    text.clear();
    append_rows(&text, dens.data(), count, M);
    out.write(text);
    progress.update(first + count);
  }
  out.commit();
  return 0;
}

int run_product(int argc, char **argv) {
  const Options o = parse_options("product", argc, argv, {"data", "mats", "out"}, {"help"});
  if (o.has("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string &data_path = o.need("data");
  const std::string &mats_path = o.need("mats");
  std::string lib_path;
  void *lib = open_library(&lib_path);
  const ProductFn fn =
      reinterpret_cast<ProductFn>(routine(lib, lib_path, "product", "korval product"));

  const Table data = read_table(data_path, Cells::kReal);
  const Table mats = read_table(mats_path, Cells::kReal);
  const std::int64_t N = data.rows, d = data.cols;
  if (mats.cols != d)
    throw located(mats_path, mats.line_of[0], std::min(mats.cols, d) + 1,
                  std::to_string(mats.cols) + " values per matrix row, but " + data_path + " has " +
                      std::to_string(d) + " columns");
  if (mats.rows % d != 0)
    throw located(mats_path, mats.line_after(), 1,
                  std::to_string(mats.rows) + " matrix rows do not make whole " +
                      std::to_string(d) + " x " + std::to_string(d) + " matrices (the last has " +
                      std::to_string(mats.rows % d) + " rows)");
  const std::int64_t K = mats.rows / d;
  // The library's layout: element (r, c) of matrix k at k*d*d + r + c*d.
  std::vector<double> stack(std::size_t(K * d * d));
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t r = 0; r < d; ++r)
      for (std::int64_t c = 0; c < d; ++c)
        stack[std::size_t(k * d * d + r + c * d)] = mats.reals[std::size_t((k * d + r) * d + c)];

  const std::int64_t block = block_rows(product_cost_per_row(d, K), N, std::max(d, K));
  Output out(o.has("out") ? o.get("out") : std::string());
  std::string text;
  append_header(&text, "matrix", K);
  out.write(text);
  std::vector<double> x, forms(std::size_t(block * K));
  Progress progress(N, !o.has("out"));
  for (std::int64_t first = 0; first < N; first += block) {
    const std::int64_t count = std::min(block, N - first);
    column_block(data.reals, d, first, count, &x);
    const std::int32_t dims[3] = {std::int32_t(count), std::int32_t(d), std::int32_t(K)};
    fn(x.data(), dims, stack.data(), forms.data());
    text.clear();
    append_rows(&text, forms.data(), count, K);
    out.write(text);
    progress.update(first + count);
  }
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
  if (command == "like") return run_like(argc, argv);
  if (command == "product") return run_product(argc, argv);
  if (command == "fit") return run_fit(argc, argv);
  throw UserError("korval: unknown command '" + command + "'\n" + kUsage);
}

}  // namespace
}  // namespace korval_cli

int main(int argc, char **argv) {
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
