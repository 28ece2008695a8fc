/* A program that links KORVAL.so through its header, as a C project using an installed KORVAL
 * does, and checks the example of the README: one row (1, -1), s = 1, A = 1, B = 0.5, the
 * groupings {1, 1} and {1, 2}. Exit status 0 when like gives the documented bits and loglike
 * their logarithm, 1 otherwise. Built by CMakeLists.txt (find_package) or Makefile (pkg-config). */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "korval.h"

int main(void) {
  const double x[2] = {1.0, -1.0};
  const int32_t dims[2] = {1, 2};
  const double s = 1.0, A = 1.0, B = 0.5;
  const int32_t labels[4] = {1, 1, 1, 2}; /* grouping m, column k at labels[m + 2k] */
  const int32_t M = 2, G[2] = {1, 2};
  const double expected[2] = {0.029274915795611044, 0.039409167980705838};
  double dens[2] = {0.0, 0.0}, logdens[2] = {0.0, 0.0};
  int failed = 0;

  like(x, dims, &s, &A, &B, labels, &M, G, dens);
  loglike(x, dims, &s, &A, &B, labels, &M, G, logdens);
  for (int m = 0; m < 2; ++m) {
    if (dens[m] != expected[m]) {
      fprintf(stderr, "like, grouping %d: %.17g, expected %.17g\n", m + 1, dens[m], expected[m]);
      failed = 1;
    }
    if (!(fabs(logdens[m] - log(expected[m])) <= 1e-12 * fabs(log(expected[m])))) {
      fprintf(stderr, "loglike, grouping %d: %.17g, expected %.17g\n", m + 1, logdens[m],
              log(expected[m]));
      failed = 1;
    }
  }
  printf("KORVAL %s: %.17g %.17g\n", KORVAL_VERSION, dens[0], dens[1]);
  return failed;
}
