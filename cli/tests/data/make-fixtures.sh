#!/usr/bin/env bash
# Writes the index-column fixtures as R and pandas write them by default. Run once, by hand,
# from this directory (needs Rscript and /usr/bin/python3 with pandas); the files are committed,
# so the tests need neither. The data files hold the first four rows of examples/data.csv under a
# row-name or index column; r-labels.csv is examples/labels.csv with R's row names.
set -euo pipefail
Rscript -e 'x <- read.csv("../../../examples/data.csv")[1:4, ]; write.csv(x, "r-write-csv.csv"); write.csv(read.csv("../../../examples/labels.csv"), "r-labels.csv")'
/usr/bin/python3 -c '
import pandas as pd
x = pd.read_csv("../../../examples/data.csv").iloc[:4]
x.index = ["a", "b", "c", "d"]
x.to_csv("pandas-to-csv.csv")
pd.DataFrame(x.to_numpy()).to_csv("pandas-numeric-header.csv")
'
