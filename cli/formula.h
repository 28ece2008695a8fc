// The formulas of `korval lmm`, written as lme4 writes them:
//   y ~ <fixed effects> + (1 | unit) + (1 | unit:group)   (or (1 | unit/group), or the unit
//   alone)
// The fixed part takes R's terms: 1, 0 and -1 (the intercept), variables (a numeric column is
// a covariate, a column holding any non-number a factor), factor(x) (a numeric column read as
// a factor), interactions a:b and a*b (a + b + a:b). Anything else is refused, naming the token.
#ifndef KORVAL_CLI_FORMULA_H_
#define KORVAL_CLI_FORMULA_H_

#include <string>
#include <vector>

namespace korval_cli {

extern const char kLmmFamily[];  // "y ~ fixed + (1 | unit) + (1 | unit:group)"

// A variable of the fixed part: a column, and whether factor() wraps it.
struct Variable {
  std::string column;
  bool factor = false;
  // As R names it: the column, or "factor(column)".
  std::string label() const { return factor ? "factor(" + column + ")" : column; }
  bool operator==(const Variable &o) const { return column == o.column && factor == o.factor; }
};

struct Formula {
  std::string response;
  bool intercept = true;
  std::vector<Variable> variables;      // in order of first appearance
  std::vector<std::vector<int>> terms;  // indices into variables, in R's order: by degree,
                                        // then as written; each term's variables in order
  std::string unit, group;              // group empty without the second random term
};

// Parses `text`; a mistake is a UserError naming the token (or the term) and the family.
Formula parse_formula(const std::string &text);

}  // namespace korval_cli

#endif  // KORVAL_CLI_FORMULA_H_
