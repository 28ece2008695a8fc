# The performance headline of README.md is the one of docs/performance.md: both are written by
# scripts/bench-report.py from one benchmark run, and a hand edit of either shows here.
#   cmake -DROOT=<source tree> -P check_headline.cmake
set(begin "<!-- performance headline: written by scripts/bench-report.py -->")
set(end "<!-- end of performance headline -->")
# (Two variables, not a list: the headline holds semicolons.)
foreach(file README.md docs/performance.md)
  file(READ "${ROOT}/${file}" text)
  string(FIND "${text}" "${begin}" b)
  string(FIND "${text}" "${end}" e)
  if(b LESS 0 OR e LESS b)
    message(FATAL_ERROR "${file}: no performance headline between the markers")
  endif()
  math(EXPR length "${e} - ${b}")
  string(SUBSTRING "${text}" ${b} ${length} "headline_${file}")
endforeach()
if(NOT "${headline_README.md}" STREQUAL "${headline_docs/performance.md}")
  message(FATAL_ERROR "README.md's performance headline differs from docs/performance.md's; "
                      "rerun scripts/bench-report.py (bash scripts/run-bench.sh) instead of "
                      "editing either")
endif()
