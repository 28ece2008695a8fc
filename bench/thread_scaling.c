/* Wall time of one routine called from T C threads, each on its own share of the work, as a C
 * caller would split it: rows for like, loglike and product (loglike's shares start at
 * multiples of 64 rows, so that every row takes the lane it takes in one call), groupings for
 * fit. Each thread writes its own table, allocated and touched before the clock starts; the
 * time is the best of `reps` runs, from the first thread's start to the last one's end.
 *
 *   thread_scaling DIR ROUTINE THREADS REPS
 *
 * reads the workload that scripts/thread-scaling.py writes to DIR (raw little-endian arrays)
 * and prints "seconds hash", hash a 64-bit FNV-1a of the result's bits in the order of one
 * call (the table of one thread, column by column), so that thread counts can be compared.
 * Build: cc -O2 -pthread -Iinclude bench/thread_scaling.c build/KORVAL.so
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "korval.h"

static void *load(const char *dir, const char *name, size_t *bytes) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  long len = ftell(f);
  fseek(f, 0, SEEK_SET);
  void *p = malloc(len > 0 ? (size_t)len : 1);
  if (!p || fread(p, 1, (size_t)len, f) != (size_t)len) {
    fprintf(stderr, "%s: cannot read\n", path);
    exit(2);
  }
  fclose(f);
  if (bytes) *bytes = (size_t)len;
  return p;
}

typedef struct {
  const char *routine;
  /* the whole workload */
  const double *x, *s, *A, *B, *mats, *design;
  const int32_t *labels, *ngroups, *reml;
  int32_t N, n, M, d, K, Nf, nf, p, Mf;
  const double *xf;
  const int32_t *labf, *ngf;
  /* this share */
  int32_t lo, hi;
  double *x_share; /* rows lo..hi of x, column-major (like, loglike, product) */
  int32_t *lab_share, *ng_share; /* groupings lo..hi (fit) */
  double *out;
} Share;

static double *rows(const double *x, int32_t N, int32_t cols, int32_t lo, int32_t hi) {
  double *b = malloc(sizeof(double) * (size_t)(hi - lo) * (size_t)(cols ? cols : 1));
  for (int32_t c = 0; c < cols; ++c)
    memcpy(b + (size_t)c * (size_t)(hi - lo), x + (size_t)c * (size_t)N + lo,
           sizeof(double) * (size_t)(hi - lo));
  return b;
}

static void *work(void *arg) {
  Share *w = arg;
  const int32_t len = w->hi - w->lo;
  if (len <= 0) return NULL;
  if (!strcmp(w->routine, "like") || !strcmp(w->routine, "loglike")) {
    int32_t dims[2] = {len, w->n};
    (w->routine[0] == 'l' && w->routine[1] == 'i' ? like : loglike)(
        w->x_share, dims, w->s + w->lo, w->A, w->B, w->labels, &w->M, w->ngroups, w->out);
  } else if (!strcmp(w->routine, "product")) {
    int32_t dims[3] = {len, w->d, w->K};
    product(w->x_share, dims, w->mats, w->out);
  } else {
    int32_t dims[3] = {w->Nf, w->nf, w->p};
    fit(w->xf, dims, w->design, w->lab_share, &len, w->ng_share, w->reml, w->out);
  }
  return NULL;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: thread_scaling DIR like|loglike|product|fit THREADS REPS\n");
    return 2;
  }
  const char *dir = argv[1], *routine = argv[2];
  const int T = atoi(argv[3]), reps = atoi(argv[4]);
  int32_t *sizes = load(dir, "sizes.i32", NULL); /* N n M d K Nf nf p Mf N_like */
  Share base;
  memset(&base, 0, sizeof base);
  base.routine = routine;
  base.N = sizes[0], base.n = sizes[1], base.M = sizes[2], base.d = sizes[3], base.K = sizes[4];
  base.Nf = sizes[5], base.nf = sizes[6], base.p = sizes[7], base.Mf = sizes[8];
  static const int32_t ml = 0;
  base.reml = &ml;
  int32_t count, cols, align = 1;
  if (!strcmp(routine, "like") || !strcmp(routine, "loglike")) {
    base.x = load(dir, "x.f64", NULL);
    base.s = load(dir, "s.f64", NULL);
    base.A = load(dir, "A.f64", NULL);
    base.B = load(dir, "B.f64", NULL);
    base.labels = load(dir, "labels.i32", NULL);
    base.ngroups = load(dir, "ngroups.i32", NULL);
    count = base.N, cols = base.M, align = routine[1] == 'o' ? 64 : 1;
    if (routine[1] == 'i') count = sizes[9]; /* like: the first rows */
  } else if (!strcmp(routine, "product")) {
    base.x = load(dir, "xp.f64", NULL);
    base.mats = load(dir, "mats.f64", NULL);
    count = base.N, cols = base.K;
  } else if (!strcmp(routine, "fit")) {
    base.xf = load(dir, "xf.f64", NULL);
    base.design = load(dir, "design.f64", NULL);
    base.labf = load(dir, "labf.i32", NULL);
    base.ngf = load(dir, "ngf.i32", NULL);
    count = base.Mf, cols = KORVAL_FIT_COLUMNS + base.p;
  } else {
    fprintf(stderr, "unknown routine %s\n", routine);
    return 2;
  }
  const int32_t width = !strcmp(routine, "product") ? base.d : base.n;
  Share *share = calloc((size_t)T, sizeof *share);
  pthread_t *th = calloc((size_t)T, sizeof *th);
  const int32_t units = (count + align - 1) / align;
  for (int t = 0; t < T; ++t) {
    Share *w = &share[t];
    *w = base;
    int32_t lo = (int32_t)((int64_t)units * t / T) * align;
    int32_t hi = (int32_t)((int64_t)units * (t + 1) / T) * align;
    w->lo = lo < count ? lo : count;
    w->hi = hi < count ? hi : count;
    const int32_t len = w->hi - w->lo;
    if (!strcmp(routine, "fit")) {
      w->lab_share = malloc(sizeof(int32_t) * (size_t)(len ? len : 1) * (size_t)base.nf);
      for (int32_t k = 0; k < base.nf; ++k)
        for (int32_t m = 0; m < len; ++m)
          w->lab_share[(size_t)m + (size_t)k * (size_t)len] =
              base.labf[(size_t)(w->lo + m) + (size_t)k * (size_t)base.Mf];
      w->ng_share = malloc(sizeof(int32_t) * (size_t)(len ? len : 1));
      memcpy(w->ng_share, base.ngf + w->lo, sizeof(int32_t) * (size_t)len);
    } else {
      w->x_share = rows(base.x, base.N, width, w->lo, w->hi);
    }
    w->out = malloc(sizeof(double) * (size_t)(len ? len : 1) * (size_t)cols);
    memset(w->out, 0, sizeof(double) * (size_t)(len ? len : 1) * (size_t)cols);
  }
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double a = now();
    for (int t = 1; t < T; ++t) pthread_create(&th[t], NULL, work, &share[t]);
    work(&share[0]);
    for (int t = 1; t < T; ++t) pthread_join(th[t], NULL);
    const double b = now();
    if (b - a < best) best = b - a;
  }
  /* the bits in the order of one call's table: column by column, the shares' rows in turn */
  uint64_t h = 1469598103934665603ull;
  for (int32_t c = 0; c < cols; ++c)
    for (int t = 0; t < T; ++t) {
      const int32_t len = share[t].hi - share[t].lo;
      const unsigned char *p = (const unsigned char *)(share[t].out + (size_t)c * (size_t)len);
      for (size_t k = 0; k < sizeof(double) * (size_t)len; ++k) h = (h ^ p[k]) * 1099511628211ull;
    }
  printf("%.4f %016llx\n", best, (unsigned long long)h);
  return 0;
}
