// korval_golden: holds any build of the library to the checked-in hashes of the golden sweep.
//
//   korval_golden LIB [--golden DIR]      dlopen LIB (KORVAL.so of any build, the Python
//                                         package's KORVAL.so, the R package's korval.so), hash
//                                         like and product over the sweep and compare with
//                                         DIR/like.txt and DIR/product.txt, like over each
//                                         strategy's sweep with DIR/like_<strategy>.txt (a
//                                         mismatch names the strategy); loglike is
//                                         checked element by element against the
//                                         extended-precision log density instead
//                                         (--loglike-unbounded: run it but skip that check,
//                                         for valgrind, whose x87 arithmetic has only double
//                                         precision).
//   korval_golden --reference [--write DIR]
//                                         the hashes of the literal reference of the tests,
//                                         printed, or written into DIR (every file above).
//
// Exit status 0 when everything matches, 1 on a mismatch, 2 on a usage or loading error.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "golden_sweep.h"
#include "loglike_exact.h"
#include "reference.h"

#ifndef KORVAL_GOLDEN_DIR
#error "KORVAL_GOLDEN_DIR must name the directory of the checked-in hashes"
#endif

namespace {

const char kRegenerate[] =
    "# Regenerate only when the sweep in tests/golden_sweep.h changes, never to absorb a changed\n"
    "# result (the hash comes from the literal reference, which defines the bits):\n"
    "#   cmake --build build --target korval_golden\n"
    "#   build/tests/korval_golden --reference --write tests/golden\n";

bool write_hash(const std::string &dir, const char *file, const char *what,
                const golden::Fnv1a64 &h) {
  const std::string path = dir + "/" + file + ".txt";
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "# FNV-1a 64 of %s (%zu results, NaNs unified), from the\n"
               "# literal reference.\n%s%s\n",
               what, h.count(), kRegenerate, golden::hex(h.value()).c_str());
  return std::fclose(f) == 0;
}

int reference(const char *write_dir) {
  const golden::Fnv1a64 like = golden::hash_like(ref::like);
  const golden::Fnv1a64 product = golden::hash_product(ref::product);
  std::printf("reference like    %s (%zu results)\n", golden::hex(like.value()).c_str(),
              like.count());
  std::printf("reference product %s (%zu results)\n", golden::hex(product.value()).c_str(),
              product.count());
  bool written = !write_dir || (write_hash(write_dir, "like", "like over the golden sweep", like) &&
                                write_hash(write_dir, "product", "product over the golden sweep",
                                           product));
  for (const golden::LikeSweepInfo &s : golden::kLikeSweeps) {
    const golden::Fnv1a64 h = golden::hash_like(s.sweep, ref::like);
    std::printf("reference %-17s %s (%zu results)\n", s.file, golden::hex(h.value()).c_str(),
                h.count());
    const std::string what = std::string("like over the sweep of the ") + s.strategy;
    written = written && (!write_dir || write_hash(write_dir, s.file, what.c_str(), h));
  }
  if (!written) {
    std::fprintf(stderr, "korval_golden: cannot write into %s\n", write_dir);
    return 2;
  }
  return 0;
}

bool compare(const char *routine, const golden::Fnv1a64 &h, const std::string &dir,
             const char *strategy = nullptr) {
  const std::string want = golden::read_hash(dir + "/" + routine + ".txt");
  const std::string got = golden::hex(h.value());
  const bool ok = got == want;
  std::printf("%-17s %s %s (%zu results; checked in: %s)\n", routine, got.c_str(),
              ok ? "ok" : "MISMATCH", h.count(), want.empty() ? "missing" : want.c_str());
  if (!ok && strategy) std::printf("         like's %s differs from the reference\n", strategy);
  return ok;
}

// Every element within the extended-precision bound; prints the first few that are not.
bool check_loglike(golden::LikeFn loglike, bool bounded) {
  std::size_t checked = 0, bad = 0;
  golden::for_each_like_value(
      loglike, loglike_exact,
      [&](const golden::LikeCase &c, std::int32_t i, std::int32_t m, double got, double exact) {
        ++checked;
        if (!bounded || loglike_close(got, exact)) return;
        if (bad++ < 5)
          std::printf("  loglike N=%d n=%d M=%d (%d, %d): got %.17g, exact %.17g\n", c.dims[0],
                      c.dims[1], c.M, i, m, got, exact);
      });
  if (bounded)
    std::printf("loglike  %zu of %zu results outside the bound: %s\n", bad, checked,
                bad ? "MISMATCH" : "ok");
  else
    std::printf("loglike  %zu results computed, bound not checked\n", checked);
  return bad == 0;
}

int check_library(const char *path, const std::string &dir, bool loglike_bounded) {
  // Lazy binding: an R package's object may reference libR entry points it never calls here.
  void *lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "korval_golden: %s\n", dlerror());
    return 2;
  }
  auto like = reinterpret_cast<golden::LikeFn>(dlsym(lib, "like"));
  auto product = reinterpret_cast<golden::ProductFn>(dlsym(lib, "product"));
  auto loglike = reinterpret_cast<golden::LikeFn>(dlsym(lib, "loglike"));
  if (!like || !product || !loglike) {
    std::fprintf(stderr, "korval_golden: %s does not export like, loglike and product\n", path);
    return 2;
  }
  std::printf("%s\n", path);
  bool ok = compare("like", golden::hash_like(like), dir);
  for (const golden::LikeSweepInfo &s : golden::kLikeSweeps)
    ok = compare(s.file, golden::hash_like(s.sweep, like), dir, s.strategy) && ok;
  ok = compare("product", golden::hash_product(product), dir) && ok;
  ok = check_loglike(loglike, loglike_bounded) && ok;
  dlclose(lib);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = KORVAL_GOLDEN_DIR;
  const char *lib = nullptr, *write_dir = nullptr;
  bool ref_mode = false, loglike_bounded = true;
  for (int a = 1; a < argc; ++a) {
    if (!std::strcmp(argv[a], "--reference")) {
      ref_mode = true;
    } else if (!std::strcmp(argv[a], "--loglike-unbounded")) {
      loglike_bounded = false;
    } else if (!std::strcmp(argv[a], "--write") && a + 1 < argc) {
      write_dir = argv[++a];
    } else if (!std::strcmp(argv[a], "--golden") && a + 1 < argc) {
      dir = argv[++a];
    } else if (argv[a][0] != '-' && !lib) {
      lib = argv[a];
    } else {
      lib = nullptr;
      ref_mode = false;
      break;
    }
  }
  if (ref_mode) return reference(write_dir);
  if (!lib) {
    std::fprintf(stderr,
                 "usage: korval_golden LIB [--golden DIR] [--loglike-unbounded]\n"
                 "       korval_golden --reference [--write DIR]\n");
    return 2;
  }
  return check_library(lib, dir, loglike_bounded);
}
