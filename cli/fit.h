// `korval fit`: maximum-likelihood or REML variance components and fixed effects for every
// grouping of the columns, with the groupings ranked by AIC or BIC.
#ifndef KORVAL_CLI_FIT_H_
#define KORVAL_CLI_FIT_H_

namespace korval_cli {

// The help text of `korval fit`.
extern const char kFitHelp[];

// Runs `korval fit` (argv[1] == "fit"); returns the exit status. Throws UserError for a
// mistake in the options or the input files.
int run_fit(int argc, char **argv);

}  // namespace korval_cli

#endif  // KORVAL_CLI_FIT_H_
