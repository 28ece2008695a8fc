/*
 * A minimal host: loads KORVAL.so by name, reads a data table and a table of groupings
 * (CSV or whitespace-separated, an optional header line), calls `like` and prints the
 * N x M table of densities.
 *
 *   example_host LIBRARY DATA LABELS ROWVAR GROUPVAR COMMONVAR
 */
#include <ctype.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* dlsym returns an untyped address, so this type must match the library's like argument for
   argument; the compiler cannot check it. */
typedef void (*like_fn)(const double *, const int32_t *, const double *, const double *,
                        const double *, const int32_t *, const int32_t *, const int32_t *,
                        double *);

/* Reads a rectangular numeric table into a row-major array; returns 0 on success. */
static int read_table(const char *path, double **out, int *rows, int *cols) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror(path);
    return -1;
  }
  char line[1 << 16];
  size_t cap = 64, count = 0;
  double *values = malloc(cap * sizeof *values);
  /* c stays -1 until the first row with values fixes the column count. */
  int r = 0, c = -1, lineno = 0;
  while (values && fgets(line, sizeof line, f)) {
    ++lineno;
    char *p = line, *end;
    int here = 0;
    /* A first line with any letter but e or E, or an underscore, is a header; e is left out so
       that a first row such as 1e5,2 is read as data. */
    if (lineno == 1 && strpbrk(line, "abcdfghijklmnopqrstuvwxyzABCDFGHIJKLMNOPQRSTUVWXYZ_")) continue;
    /* Runs of commas and spaces count as one separator, so 1,,2 holds two values, not three. */
    for (;;) {
      while (*p == ',' || isspace((unsigned char)*p)) ++p;
      if (!*p) break;
      double x = strtod(p, &end);
      /* strtod leaves end at p when it can convert nothing, which would otherwise repeat this step
         forever. */
      if (end == p) {
        fprintf(stderr, "%s:%d: not a number\n", path, lineno);
        free(values);
        fclose(f);
        return -1;
      }
      p = end;
      if (count == cap) values = realloc(values, (cap *= 2) * sizeof *values);
      if (!values) break;
      values[count++] = x;
      ++here;
    }
    /* Blank lines are neither rows nor a column mismatch. */
    if (here == 0) continue;
    if (c >= 0 && here != c) {
      fprintf(stderr, "%s:%d: %d values, expected %d\n", path, lineno, here, c);
      free(values);
      fclose(f);
      return -1;
    }
    c = here;
    ++r;
  }
  fclose(f);
  if (!values) return -1;
  *out = values;
  *rows = r;
  *cols = c < 0 ? 0 : c;
  /* The caller now owns the array and frees it; a file with no values gives 0 rows and 0 columns. */
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s LIBRARY DATA LABELS ROWVAR GROUPVAR COMMONVAR\n", argv[0]);
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  like_fn like = (like_fn)dlsym(lib, "like");
  double *x, *lab;
  int N, n, M, n2;
  /* The tests run in order, so neither table is read when the symbol is missing. */
  if (!like || read_table(argv[2], &x, &N, &n) || read_table(argv[3], &lab, &M, &n2)) return 2;
  if (n != n2) {
    fprintf(stderr, "data has %d columns, labels %d\n", n, n2);
    return 2;
  }
  /* The library takes column-major tables. */
  double *data = malloc((size_t)N * (size_t)n * sizeof *data + 1);
  /* The extra byte in these requests keeps them above zero for empty tables, where malloc(0) may
     return null and look like a failure. */
  double *rowvar = malloc((size_t)N * sizeof *rowvar + 1);
  int32_t *labels = malloc((size_t)M * (size_t)n * sizeof *labels + 1);
  int32_t *ngroups = malloc((size_t)M * sizeof *ngroups + 1);
  double *dens = malloc((size_t)N * (size_t)M * sizeof *dens + 1);
  if (!data || !rowvar || !labels || !ngroups || !dens) return 2;
  const size_t rows = (size_t)N, cols = (size_t)n, groupings = (size_t)M;
  for (size_t i = 0; i < rows; ++i) {
    rowvar[i] = atof(argv[4]);
    /* Row i, column k moves from i * cols + k to i + k * rows: in a 2 x 3 table, row 1, column 0
       goes from index 3 to index 1. */
    for (size_t k = 0; k < cols; ++k) data[i + k * rows] = x[i * cols + k];
  }
  for (size_t m = 0; m < groupings; ++m) {
    ngroups[m] = 0;
    for (size_t k = 0; k < cols; ++k) {
      int32_t j = (int32_t)lab[m * cols + k];
      labels[m + k * groupings] = j;
      /* The group count is the largest label, not the number of distinct ones: labels 1, 3, 3 give
         3, and labels of 0 or below leave it at 0. */
      if (j > ngroups[m]) ngroups[m] = j;
    }
  }
  const int32_t dims[2] = {N, n};
  const double A = atof(argv[5]), B = atof(argv[6]);
  like(data, dims, rowvar, &A, &B, labels, &M, ngroups, dens);
  for (int m = 0; m < M; ++m) printf("%sgrouping%d", m ? "," : "", m + 1);
  printf("\n");
  for (size_t i = 0; i < rows; ++i) {
    /* dens is column-major as well, one column of N densities per grouping, hence the stride of
       rows. */
    for (size_t m = 0; m < groupings; ++m) printf("%s%.17g", m ? "," : "", dens[i + m * rows]);
    printf("\n");
  }
  free(x), free(lab), free(data), free(rowvar), free(labels), free(ngroups), free(dens);
  /* Comes after the last use of like, whose address is no longer valid once the library is
     unloaded. */
  dlclose(lib);
  return 0;
}
