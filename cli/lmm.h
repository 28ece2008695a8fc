// `korval lmm`: lme4's formulas on a long table, fitted by the library's `fit`.
#ifndef KORVAL_CLI_LMM_H_
#define KORVAL_CLI_LMM_H_

namespace korval_cli {

extern const char kLmmHelp[];  // its part of `korval --help`
int run_lmm(int argc, char **argv);

}  // namespace korval_cli

#endif  // KORVAL_CLI_LMM_H_
