// `korval fit`: reads the data, the candidate groupings and the fixed-effects design, checks
// them, fits every grouping with the library's routine `fit` on worker threads and writes one
// CSV line per grouping, with the AIC and BIC differences from the best and the rank.
#include "fit.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "output.h"
#include "table.h"
#include "work.h"

namespace korval_cli {

namespace {

using FitFn = void (*)(const double *, const std::int32_t *, const double *,
                       const std::int32_t *, const std::int32_t *, const std::int32_t *,
                       const std::int32_t *, double *);

constexpr std::int64_t kFitColumns = 13;  // KORVAL_FIT_COLUMNS

const char kFitUsage[] =
    "usage: korval fit --data FILE --labels FILE [--design FILE | --zero-mean] [--reml]\n"
    "                  [--ngroups-file FILE] [--rank aic|bic] [--threads N] [--out FILE]\n";

std::string fail_usage(const std::string &what) {
  return "korval fit: " + what + "\n" + kFitUsage;
}

std::map<std::string, std::string> parse(int argc, char **argv) {
  static const char *const kValued[] = {"data",  "labels",  "design", "ngroups-file",
                                        "rank",  "threads", "out"};
  static const char *const kFlags[] = {"reml", "zero-mean", "help"};
  std::map<std::string, std::string> o;
  for (int a = 2; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg == "-h") arg = "--help";
    if (arg.compare(0, 2, "--") != 0) throw UserError(fail_usage("unexpected argument '" + arg + "'"));
    std::string name = arg.substr(2), value;
    const std::size_t eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool valued = std::find_if(std::begin(kValued), std::end(kValued), [&](const char *v) {
                          return name == v;
                        }) != std::end(kValued);
    const bool flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char *v) {
                        return name == v;
                      }) != std::end(kFlags);
    if (!valued && !flag) throw UserError(fail_usage("unknown option --" + name));
    if (o.count(name)) throw UserError("korval fit: --" + name + " given twice");
    if (flag && inline_value) throw UserError("korval fit: --" + name + " takes no value");
    if (valued && !inline_value) {
      if (a + 1 >= argc || std::strncmp(argv[a + 1], "--", 2) == 0)
        throw UserError("korval fit: --" + name + " needs a value");
      value = argv[++a];
    }
    if (valued && value.empty()) throw UserError("korval fit: --" + name + ": empty value");
    o[name] = value;
  }
  return o;
}

std::string library_file() {
  const char *env = std::getenv("KORVAL_LIBRARY");
  if (env && *env) return std::strchr(env, '/') ? std::string(env) : "./" + std::string(env);
  std::vector<char> buf(4096);
  const ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  const std::string exe = len > 0 ? std::string(buf.data(), std::size_t(len)) : std::string();
  const std::size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/KORVAL.so";
}

FitFn load_fit() {
  const std::string path = library_file();
  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib)
    throw UserError(std::string("korval: cannot load the library: ") + dlerror() +
                    "\n(set KORVAL_LIBRARY to the path of KORVAL.so)");
  dlerror();
  void *fn = dlsym(lib, "fit");
  if (!fn)
    throw UserError("korval: korval fit needs the routine 'fit', which " + path +
                    " does not export");
  return reinterpret_cast<FitFn>(fn);
}

// The fields of a table's header line, or empty when it has none.
std::vector<std::string> header_fields(const Table &t) {
  std::vector<std::string> out;
  if (t.header_line == 0) return out;
  std::ifstream in(t.path, std::ios::binary);
  std::string line;
  for (std::int64_t l = 0; l < t.header_line && std::getline(in, line); ++l) {
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const bool comma = line.find(',') != std::string::npos;
  std::string field;
  auto flush = [&] {
    std::size_t b = field.find_first_not_of(" \t"), e = field.find_last_not_of(" \t");
    std::string f = b == std::string::npos ? std::string() : field.substr(b, e - b + 1);
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    out.push_back(f);
    field.clear();
  };
  for (char c : line) {
    if (comma ? c == ',' : (c == ' ' || c == '\t')) {
      if (comma || !field.empty()) flush();
    } else {
      field += c;
    }
  }
  if (comma || !field.empty()) flush();
  return out;
}

// A CSV-safe name: no separators, quotes or line ends.
std::string safe_name(std::string s) {
  for (char &c : s)
    if (c == ',' || c == '"' || c == '\n' || c == '\r' || c == ' ') c = '_';
  return s;
}

// The rank of the rows `rows` of the n x p row-major matrix F, by modified Gram-Schmidt on its
// columns with a relative tolerance of 1e-7 (as R's qr()).
std::int64_t rank_of(const std::vector<double> &F, std::int64_t p,
                     const std::vector<std::int64_t> &rows) {
  const std::size_t r = rows.size();
  std::vector<std::vector<double>> q;
  for (std::int64_t c = 0; c < p; ++c) {
    std::vector<double> v(r);
    double norm0 = 0;
    for (std::size_t i = 0; i < r; ++i) {
      v[i] = F[std::size_t(rows[i] * p + c)];
      norm0 += v[i] * v[i];
    }
    for (const std::vector<double> &u : q) {
      double d = 0;
      for (std::size_t i = 0; i < r; ++i) d += u[i] * v[i];
      for (std::size_t i = 0; i < r; ++i) v[i] -= d * u[i];
    }
    double norm = 0;
    for (double e : v) norm += e * e;
    if (norm0 == 0 || std::sqrt(norm) <= 1e-7 * std::sqrt(norm0)) continue;
    for (double &e : v) e /= std::sqrt(norm);
    q.push_back(v);
  }
  return std::int64_t(q.size());
}

// The shortest form that reads back to the same double (a NaN as "nan"), as the other tables.
std::string number(double v) {
  std::string text;
  append_number(&text, v);
  return text;
}

}  // namespace

const char kFitHelp[] =
    "  korval fit --data FILE --labels FILE [--design FILE | --zero-mean] [--reml]\n"
    "             [--ngroups-file FILE] [--rank aic|bic] [--threads N] [--out FILE]\n"
    "\n"
    "    For every grouping m, the maximum-likelihood (or with --reml, REML) fit of the\n"
    "    model in which the data rows x_i are independent and x_i ~ N(F beta, s*I + B*J +\n"
    "    A*(g_1 g_1' + ... + g_G g_G')) over their observed cells: s, A, B, beta, their\n"
    "    log-likelihood (textbook constant), AIC, BIC. One line per grouping with columns\n"
    "    grouping,loglik,aic,bic,delta_aic,delta_bic,rank,rowvar,groupvar,commonvar,\n"
    "    se_rowvar,se_groupvar,se_commonvar,npar,nobs,converged,iterations, then one column\n"
    "    per fixed effect (named by the design file's header, else beta1, beta2, ...).\n"
    "\n"
    "    --data FILE          N rows of n numbers; nan marks a missing cell\n"
    "    --labels FILE        M rows of n integers: the candidate groupings\n"
    "    --design FILE        n rows of p finite numbers: row k is the fixed-effects design\n"
    "                         of column k (default: one intercept column)\n"
    "    --zero-mean          no fixed effects (p = 0)\n"
    "    --reml               REML instead of maximum likelihood\n"
    "    --ngroups-file FILE  M integers >= 0: G_m (default: the largest label, at least 0)\n"
    "    --rank aic|bic       rank by this criterion and write the lines best first\n"
    "                         (default: rank by aic, lines in the order of the groupings);\n"
    "                         a grouping that did not converge is not ranked (rank 0)\n"
    "    --threads N          worker threads (default: every core); the result is the same\n"
    "    --out FILE           write the table to FILE, which appears only when complete\n"
    "\n"
    "    Ctrl-C ends the run at once; nothing is written before every grouping is fitted.\n";

int run_fit(int argc, char **argv) {
  const std::map<std::string, std::string> o = parse(argc, argv);
  if (o.count("help")) {
    std::fputs(kFitUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kFitHelp, stdout);
    return 0;
  }
  for (const char *need : {"data", "labels"})
    if (!o.count(need)) throw UserError(fail_usage(std::string("missing --") + need));
  if (o.count("design") && o.count("zero-mean"))
    throw UserError(fail_usage("give at most one of --design and --zero-mean"));
  std::string by = "aic";
  if (o.count("rank")) {
    by = o.at("rank");
    if (by != "aic" && by != "bic")
      throw UserError("korval fit: --rank: expected aic or bic, not '" + by + "'");
  }
  std::int64_t threads = std::max(1, available_cores());
  if (o.count("threads")) {
    const std::string &t = o.at("threads");
    char *end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (*end != '\0' || v < 1 || v > 4096)
      throw UserError("korval fit: --threads: expected a whole number from 1 to 4096, not '" +
                      t + "'");
    threads = v;
  }
  const std::string data_path = o.at("data"), labels_path = o.at("labels");
  // The destination is checked (writable, not one of the inputs) before any work.
  std::vector<std::string> inputs = {data_path, labels_path};
  for (const char *f : {"design", "ngroups-file"})
    if (o.count(f)) inputs.push_back(o.at(f));
  Output out(o.count("out") ? o.at("out") : std::string(), inputs);
  const FitFn fn = load_fit();

  const Table data = read_table(data_path, Cells::kReal);
  const std::int64_t N = data.rows, n = data.cols;
  if (n == 0) throw UserError(data_path + ": no data: at least one column is needed");
  for (std::int64_t i = 0; i < N; ++i)
    for (std::int64_t k = 0; k < n; ++k)
      if (std::isinf(data.reals[std::size_t(i * n + k)]))
        throw located(data_path, data.line_of[std::size_t(i)], k + 1,
                      "infinite value " + number(data.reals[std::size_t(i * n + k)]) +
                          " (a missing cell is nan)");
  if (std::none_of(data.reals.begin(), data.reals.end(), [](double v) { return !std::isnan(v); }))
    throw UserError(data_path + ": no observed cell: all " + std::to_string(N * n) +
                    " cells are nan (missing)");
  const Table labels = read_table(labels_path, Cells::kInteger);
  const std::int64_t M = labels.rows;
  if (M == 0) throw UserError(labels_path + ": no groupings");
  if (labels.cols != n)
    throw located(labels_path, labels.line_of[0], std::min(labels.cols, n) + 1,
                  std::to_string(labels.cols) + " labels per grouping, but " + data_path +
                      " has " + std::to_string(n) + " columns");
  std::vector<std::int32_t> ngroups(std::size_t(M), 0);
  if (o.count("ngroups-file")) {
    const Table t = read_table(o.at("ngroups-file"), Cells::kInteger);
    if (t.cols != 1)
      throw located(t.path, t.line_of[0], 2,
                    std::to_string(t.cols) + " values on a line, expected one value per line");
    if (t.rows != M)
      throw located(t.path, t.rows > M ? t.line_of[std::size_t(M)] : t.line_after(), 1,
                    std::to_string(t.rows) + " values, but " + labels_path + " has " +
                        std::to_string(M) + " groupings");
    for (std::int64_t m = 0; m < M; ++m) {
      if (t.ints[std::size_t(m)] < 0)
        throw located(t.path, t.line_of[std::size_t(m)], 1,
                      "a group count must be at least 0, not " +
                          std::to_string(t.ints[std::size_t(m)]));
      ngroups[std::size_t(m)] = t.ints[std::size_t(m)];
    }
  } else {
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t k = 0; k < n; ++k)
        ngroups[std::size_t(m)] =
            std::max(ngroups[std::size_t(m)], labels.ints[std::size_t(m * n + k)]);
  }

  // The design, n x p row-major as read; the library takes it column-major.
  std::int64_t p = 1;
  std::vector<double> F(std::size_t(n), 1.0);
  std::vector<std::string> names{"intercept"};
  if (o.count("zero-mean")) {
    p = 0;
    F.clear();
    names.clear();
  } else if (o.count("design")) {
    const Table d = read_table(o.at("design"), Cells::kReal);
    if (d.rows != n)
      throw located(d.path, d.rows > n ? d.line_of[std::size_t(n)] : d.line_after(), 1,
                    std::to_string(d.rows) + " design rows, but " + data_path + " has " +
                        std::to_string(n) + " columns (one design row per column)");
    p = d.cols;
    F = d.reals;
    for (std::int64_t k = 0; k < n; ++k)
      for (std::int64_t c = 0; c < p; ++c)
        if (!std::isfinite(F[std::size_t(k * p + c)]))
          throw located(d.path, d.line_of[std::size_t(k)], c + 1,
                        "the design must be finite, not " + number(F[std::size_t(k * p + c)]));
    names = header_fields(d);
    if (std::int64_t(names.size()) != p) {
      names.clear();
      for (std::int64_t c = 0; c < p; ++c) names.push_back("beta" + std::to_string(c + 1));
    }
    for (std::string &s : names) s = safe_name(s);
    std::vector<std::int64_t> seen;
    for (std::int64_t k = 0; k < n; ++k)
      for (std::int64_t i = 0; i < N; ++i)
        if (!std::isnan(data.reals[std::size_t(i * n + k)])) {
          seen.push_back(k);
          break;
        }
    const std::int64_t r = rank_of(F, p, seen);
    if (r < p)
      throw UserError(d.path + ": the design has rank " + std::to_string(r) +
                      " over the observed cells of " + data_path + " (" +
                      std::to_string(seen.size()) + " columns with a value in some row), less " +
                      "than its " + std::to_string(p) +
                      " columns: the fixed effects are not identifiable");
  }
  const std::int64_t width = kFitColumns + p;
  if (M * width > kMaxCount)
    throw UserError("korval fit: the result would have " + std::to_string(M * width) +
                    " elements; the library takes at most " + std::to_string(kMaxCount));

  std::vector<double> x(std::size_t(N * n)), Fc(std::size_t(std::max<std::int64_t>(p * n, 1)));
  for (std::int64_t i = 0; i < N; ++i)
    for (std::int64_t k = 0; k < n; ++k)
      x[std::size_t(i + k * N)] = data.reals[std::size_t(i * n + k)];
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t c = 0; c < p; ++c) Fc[std::size_t(k + c * n)] = F[std::size_t(k * p + c)];

  // Blocks of groupings of a few milliseconds each, taken by the workers in turn; each block
  // is one call on its own copy of its labels, so each grouping is computed alone.
  const double per = std::max(1.0, double(N) * double(n) * double(1 + p) * 40.0);
  std::int64_t size = std::max<std::int64_t>(1, std::min<std::int64_t>(M, std::int64_t(1e7 / per)));
  size = std::max<std::int64_t>(1, std::min(size, (M + 4 * threads - 1) / (4 * threads)));
  const std::int64_t nblocks = (M + size - 1) / size;
  threads = std::min(threads, nblocks);
  std::vector<double> est(std::size_t(M * width));
  const std::int32_t dims[3] = {std::int32_t(N), std::int32_t(n), std::int32_t(p)};
  const std::int32_t reml = o.count("reml") ? 1 : 0;
  std::atomic<std::int64_t> next{0};
  auto worker = [&] {
    std::vector<std::int32_t> lab;
    std::vector<double> out;
    for (std::int64_t b; (b = next.fetch_add(1)) < nblocks;) {
      const std::int64_t lo = b * size, hi = std::min(M, lo + size), mb = hi - lo;
      lab.resize(std::size_t(mb * n));
      for (std::int64_t m = 0; m < mb; ++m)
        for (std::int64_t k = 0; k < n; ++k)
          lab[std::size_t(m + k * mb)] = labels.ints[std::size_t((lo + m) * n + k)];
      out.assign(std::size_t(mb * width), 0.0);
      const std::int32_t m32 = std::int32_t(mb);
      fn(x.data(), dims, Fc.data(), lab.data(), &m32, ngroups.data() + lo, &reml, out.data());
      for (std::int64_t m = 0; m < mb; ++m)
        for (std::int64_t c = 0; c < width; ++c)
          est[std::size_t((lo + m) * width + c)] = out[std::size_t(m + c * mb)];
    }
  };
  {
    std::vector<std::thread> pool;
    for (std::int64_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool) t.join();
  }

  // Differences from the best value and the ranks. A grouping that did not converge, or whose
  // criterion is NaN, is not ranked (rank 0, last with --rank): an unbounded likelihood would
  // otherwise look best.
  auto at = [&](std::int64_t m, std::int64_t c) { return est[std::size_t(m * width + c)]; };
  auto ranked = [&](std::int64_t m, std::int64_t c) {
    return at(m, 10) == 1.0 && std::isfinite(at(m, c));
  };
  double best[2] = {NAN, NAN};
  for (std::int64_t m = 0; m < M; ++m)
    for (int j = 0; j < 2; ++j)
      if (ranked(m, 8 + j) && !(at(m, 8 + j) >= best[j])) best[j] = at(m, 8 + j);
  const std::int64_t key = by == "aic" ? 8 : 9;
  std::vector<std::int64_t> order(static_cast<std::size_t>(M));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    const bool fa = ranked(a, key), fb = ranked(b, key);
    if (fa != fb) return fa;
    return fa && at(a, key) < at(b, key);
  });
  std::vector<std::int64_t> rank(static_cast<std::size_t>(M), 0);
  for (std::int64_t r = 0; r < M; ++r)
    if (ranked(order[std::size_t(r)], key)) rank[std::size_t(order[std::size_t(r)])] = r + 1;
  if (!o.count("rank")) std::iota(order.begin(), order.end(), 0);

  std::string text =
      "grouping,loglik,aic,bic,delta_aic,delta_bic,rank,rowvar,groupvar,commonvar,"
      "se_rowvar,se_groupvar,se_commonvar,npar,nobs,converged,iterations";
  for (const std::string &s : names) text += "," + s;
  text += "\n";
  for (std::int64_t m : order) {
    text += std::to_string(m + 1);
    for (std::int64_t c : {0, 8, 9}) text += "," + number(at(m, c));
    text += "," + number(at(m, 8) - best[0]) + "," + number(at(m, 9) - best[1]);
    text += "," + std::to_string(rank[std::size_t(m)]);
    for (std::int64_t c : {1, 2, 3, 4, 5, 6, 7, 12, 10, 11}) text += "," + number(at(m, c));
    for (std::int64_t c = 0; c < p; ++c) text += "," + number(at(m, kFitColumns + c));
    text += "\n";
  }
  out.write(text);
  out.commit();
  return 0;
}

}  // namespace korval_cli
