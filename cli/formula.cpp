/*
 * Turns the text of a model formula into a Formula, or throws a UserError that says what was
 * refused. The whole text is first cut into tokens. A recursive-descent parser then reads the
 * response, the '~' and the terms, recording fixed terms and random intercepts separately as it
 * meets them. Only after the last term are the random intercepts reconciled into one unit and at
 * most one group, and the fixed terms put in their final order, because either may depend on terms
 * written later.
 */
#include "formula.h"

#include <algorithm>
#include <cctype>

#include "table.h"

namespace korval_cli {

// A namespace-scope const array is local to its file by default; the extern declaration in
// formula.h is what makes this one visible to other files.
const char kLmmFamily[] = "y ~ fixed + (1 | unit) + (1 | unit:group)";

namespace {

struct Token {
  enum Kind { kName, kNumber, kSymbol, kEnd } kind;
  std::string text;
  // Counted from 0; messages add 1.
  std::size_t at;  // offset in the formula
};

UserError bad(const std::string &what) { return UserError("korval lmm: --formula: " + what); }

std::vector<Token> tokens(const std::string &s, std::size_t offset = 0) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // The <cctype> functions are undefined for negative values, which a plain char may hold for
    // bytes above 127.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalpha(c) || c == '.' || c == '_') {
      std::size_t j = i + 1;
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '_'))
        ++j;
      // A name starting with '.' then a digit is a number in R (.5): refused below as such.
      out.push_back({c == '.' && j > i + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))
                         ? Token::kNumber
                         : Token::kName,
                     s.substr(i, j - i), offset + i});
      i = j;
    } else if (c == '`') {
      // Between backquotes any character is taken, so a column called `dose mg` can be named; the
      // token's text drops the quotes.
      const std::size_t j = s.find('`', i + 1);
      if (j == std::string::npos || j == i + 1)
        throw bad("unterminated or empty `name` at offset " + std::to_string(offset + i + 1));
      out.push_back({Token::kName, s.substr(i + 1, j - i - 1), offset + i});
      i = j + 1;
    } else if (std::isdigit(c)) {
      // Letters are taken along with the digits, so 2x or 1e5 is one token and the refusal in
      // item() quotes it whole.
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Token::kNumber, s.substr(i, j - i), offset + i});
      i = j;
    } else if (std::string("~+-*:/|()").find(char(c)) != std::string::npos) {
      out.push_back({Token::kSymbol, std::string(1, char(c)), offset + i});
      ++i;
    } else {
      // Bytes of the form 10xxxxxx continue a UTF-8 character; taking them too keeps the message
      // from quoting half a character.
      std::size_t j = i + 1;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      throw bad("the token '" + s.substr(i, j - i) + "' at offset " +
                std::to_string(offset + i + 1) +
                " is not taken (terms are names, factor(name), 1, 0, +, -1, :, * and the "
                "random terms of the family " +
                kLmmFamily + ")");
    }
  }
  // This sentinel lets the parser look at the current token without a bounds check, even for an
  // empty formula.
  out.push_back({Token::kEnd, "", offset + s.size()});
  return out;
}

// The fixed part and the random terms, by recursive descent.
class Parser {
 public:
  explicit Parser(const std::string &text) : text_(text), t_(tokens(text)) {}

  Formula run() {
    const Token &y = next();
    if (y.kind != Token::kName)
      throw unexpected(y,
                       "the response, a column name (a transformed response such as "
                       "log(y) is not taken: add it as a column)");
    f_.response = y.text;
    // Checked before the '~' so that log(y) gets advice about adding a column, not just a
    // complaint about a missing '~'.
    if (peek().kind == Token::kSymbol && peek().text == "(")
      throw bad("the response '" + y.text +
                "(...)' is a function of a column; only a column "
                "name is taken as the response (add the transformed response as a column)");
    if (!symbol("~")) throw unexpected(peek(), "'~' after the response");
    bool first = true;
    for (;;) {
      bool minus = false;
      // A '-' is both separator and sign, so "x - 1" needs no '+'. The first term may go without
      // either.
      if (symbol("-")) {
        minus = true;
      } else if (!first && !symbol("+")) {
        if (peek().kind == Token::kEnd) break;
        throw unexpected(peek(), "'+' between terms");
      }
      first = false;
      // With nothing left to read, as in "y ~" or "y ~ x +", this ends in atom(), which reports
      // the end of the formula.
      item(minus);
      if (peek().kind == Token::kEnd) break;
    }
    finish();
    return f_;
  }

 private:
  const Token &peek() const { return t_[pos_]; }
  // Stays on the end token once there, so repeated calls cannot run off the vector.
  const Token &next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
  bool symbol(const char *s) {
    if (peek().kind == Token::kSymbol && peek().text == s) {
      ++pos_;
      return true;
    }
    return false;
  }
  UserError unexpected(const Token &t, const std::string &wanted) const {
    const std::string what = t.kind == Token::kEnd ? std::string("the end of the formula")
                                                   : "the token '" + t.text + "'";
    return bad(what + " at offset " + std::to_string(t.at + 1) + " where " + wanted +
               " was expected, in '" + text_ + "'");
  }

  void item(bool minus) {
    const Token &t = peek();
    if (t.kind == Token::kNumber) {
      ++pos_;
      if (t.text != "0" && t.text != "1")
        throw bad("the number '" + t.text + "' is not a term (1 or 0 sets the intercept)");
      // "1" gives true and "0" false, and a minus flips either, so "- 1" removes the intercept.
      // When several are written, the last one wins.
      f_.intercept = (t.text == "1") != minus;
      return;
    }
    if (minus) throw unexpected(t, "1 (only the intercept can be removed, as - 1)");
    if (t.kind == Token::kSymbol && t.text == "(") {
      random();
      return;
    }
    // product := inter ('*' inter)*, inter := atom (':' atom)*; ':' binds tighter, as in R.
    std::vector<std::vector<int>> terms = {inter()};
    while (symbol("*")) {
      const std::vector<int> right = inter();
      // The count is fixed before the list grows, so the right operand is crossed only with the
      // terms before it. For a*b*c, the list a, b, a:b (k = 3) gains c, then a:c, b:c and a:b:c,
      // seven terms in all.
      const std::size_t k = terms.size();
      terms.push_back(right);
      for (std::size_t i = 0; i < k; ++i) {
        std::vector<int> both = terms[i];
        for (int v : right)
          if (std::find(both.begin(), both.end(), v) == both.end()) both.push_back(v);
        terms.push_back(both);
      }
    }
    for (auto &term : terms) add(term);
  }

  std::vector<int> inter() {
    std::vector<int> term = {atom()};
    while (symbol(":")) {
      const int v = atom();
      // A repeated variable is dropped, so a:a is just a and a term's size is its number of
      // distinct variables, which finish() uses as its degree.
      if (std::find(term.begin(), term.end(), v) == term.end()) term.push_back(v);
    }
    return term;
  }

  int atom() {
    const Token &t = next();
    if (t.kind != Token::kName) throw unexpected(t, "a variable");
    Variable v{t.text, false};
    // Only a following '(' makes this the function; a column that is itself named factor still
    // works as a plain variable.
    if (t.text == "factor" && peek().kind == Token::kSymbol && peek().text == "(") {
      ++pos_;
      const Token &x = next();
      if (x.kind != Token::kName) throw unexpected(x, "a column name inside factor()");
      if (!symbol(")")) throw unexpected(peek(), "')' closing factor(");
      v = {x.text, true};
    } else if (peek().kind == Token::kSymbol && peek().text == "(") {
      throw bad("the function '" + t.text +
                "(' is not taken (only factor(name); add a "
                "transformed variable as a column)");
    }
    // Equality includes the factor flag, so x and factor(x) get separate indices although they
    // read the same column.
    for (std::size_t i = 0; i < f_.variables.size(); ++i)
      if (f_.variables[i] == v) return int(i);
    f_.variables.push_back(v);
    return int(f_.variables.size() - 1);
  }

  // Sorting makes a:b and b:a the same term, so a*b + b:a keeps a, b and a:b once each. The sorted
  // order is also needed by run_lmm, which compares terms with std::includes.
  void add(std::vector<int> term) {
    std::sort(term.begin(), term.end());  // the variables in order of first appearance
    for (const auto &t : written_)
      if (t == term) return;
    written_.push_back(term);
  }

  // "( 1 | a )", "( 1 | a:b )", "( 1 | a/b )": anything else is outside the family.
  void random() {
    // The opening parenthesis has not been consumed yet, so its offset is where the term starts in
    // the text.
    const std::size_t open = peek().at;
    int depth = 0;
    std::size_t close = std::string::npos;
    for (std::size_t i = open; i < text_.size(); ++i) {
      if (text_[i] == '(') ++depth;
      if (text_[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string::npos)
      throw bad("unbalanced '(' at offset " + std::to_string(open + 1));
    // In "y ~ x + (1 | u)" the parentheses are at offsets 8 and 14, so the inner text is the 5
    // characters "1 | u". The main token position then moves past the closing one, and the inner
    // text is tokenized again on its own.
    const std::string inner = text_.substr(open + 1, close - open - 1);
    while (pos_ < t_.size() - 1 && t_[pos_].at <= close) ++pos_;
    if (inner.find('|') == std::string::npos)
      throw bad("the parenthesised term '(" + inner +
                ")' is not taken: write the fixed "
                "terms without parentheses");
    const std::vector<Token> r = tokens(inner);
    const std::string term = "(" + inner + ")";
    const auto outside = [&] {
      return bad("the term '" + term + "' is outside the family " + kLmmFamily +
                 " (random intercepts of a unit and of its groups only)");
    };
    std::size_t i = 0;
    // The shortest valid term is four tokens: 1, |, a name and the end token. The size test comes
    // first so that the indexing after it stays in range.
    if (r.size() < 4 || r[0].kind != Token::kNumber || r[0].text != "1" ||
        r[1].kind != Token::kSymbol || r[1].text != "|" || r[2].kind != Token::kName)
      throw outside();
    const std::string a = r[2].text;
    i = 3;
    if (r[i].kind == Token::kEnd) {
      units_.push_back({a, term});
      return;
    }
    // The order of the tests guards the indexing: a symbol at i means the end token is still to
    // come, and a name at i + 1 means there is a token at i + 2.
    if (r[i].kind != Token::kSymbol || (r[i].text != ":" && r[i].text != "/") ||
        r[i + 1].kind != Token::kName || r[i + 2].kind != Token::kEnd)
      throw outside();
    // a/b is shorthand for an intercept of a plus one of a:b, so it counts as naming the unit as
    // well as a pair.
    if (r[i].text == "/") units_.push_back({a, term});
    pairs_.push_back({a, r[i + 1].text, term});
  }

  // Besides settling unit and group, this copies the fixed terms out by degree, so a:b + c becomes
  // c, a:b. run_lmm relies on that order: it chooses a factor's coding by looking at the terms
  // before it.
  void finish() {
    // The unit: every (1 | u) and the left of every a/b must agree.
    for (const auto &u : units_) {
      if (!f_.unit.empty() && f_.unit != u[0])
        throw bad("(1 | " + f_.unit + ") and (1 | " + u[0] + ") are crossed intercepts, outside " +
                  "the family " + kLmmFamily);
      f_.unit = u[0];
    }
    if (f_.unit.empty() && !pairs_.empty()) f_.unit = pairs_[0][0];
    if (f_.unit.empty())
      throw bad("no random intercept (1 | unit); the family is " + std::string(kLmmFamily));
    for (const auto &p : pairs_) {
      if (p[0] != f_.unit && p[1] != f_.unit)
        throw bad("the term '" + p[2] + "' does not nest in the unit '" + f_.unit +
                  "'; the family is " + kLmmFamily);
      // The unit may stand on either side: with unit id, both id:arm and arm:id give the group
      // arm. Writing the same pair twice is harmless, since only a different group is refused.
      const std::string g = p[0] == f_.unit ? p[1] : p[0];
      if (g == f_.unit) throw bad("the term '" + p[2] + "' names the unit twice");
      if (!f_.group.empty() && f_.group != g)
        throw bad("two nested terms ('" + f_.group + "' and '" + g + "'); the family is " +
                  kLmmFamily);
      f_.group = g;
    }
    // R's order: by degree, then as written.
    for (std::size_t d = 1; d <= f_.variables.size(); ++d)
      for (const auto &t : written_)
        if (t.size() == d) f_.terms.push_back(t);
  }

  std::string text_;
  // Not modified after construction, so the references that peek() and next() return stay valid
  // while the position moves on.
  std::vector<Token> t_;
  std::size_t pos_ = 0;
  Formula f_;
  // Distinct fixed terms in the order written, each a sorted list of indices into f_.variables.
  std::vector<std::vector<int>> written_;
  std::vector<std::vector<std::string>> units_;  // {unit, term}
  std::vector<std::vector<std::string>> pairs_;  // {a, b, term}
};

}  // namespace

Formula parse_formula(const std::string &text) { return Parser(text).run(); }

}  // namespace korval_cli
