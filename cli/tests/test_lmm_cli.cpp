// `korval lmm` run as a user runs it, against lme4's figures on the oats split plot and on a
// trial whose treatment is assigned per subject (a covariate that varies by unit), with
// R's coefficient names; `--compare`'s likelihood-ratio test against anova(); and the
// mistakes, each reported with exit status 2 and no output file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_testing.h"

namespace {

using cli_testing::Outcome;
using cli_testing::run_korval;
using cli_testing::TempDir;
using cli_testing::write_file;

const std::string kOats = std::string(KORVAL_EXAMPLES_DIR) + "/oats-long.csv";
const std::string kTrial = std::string(KORVAL_EXAMPLES_DIR) + "/treatment-long.csv";

// A CSV line's fields, quotes removed ("" within them made ").
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"')
      out.back() += line[++i];
    else if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The table's lines by their first field, the other fields as numbers (NaN when empty).
struct Table {
  std::vector<std::string> header, order;
  std::map<std::string, std::vector<double>> row;
  const std::vector<double> &operator[](const std::string &k) const {
    const auto it = row.find(k);
    if (it == row.end()) {
      ADD_FAILURE() << "no line '" << k << "'";
      static const std::vector<double> none(16, NAN);
      return none;
    }
    return it->second;
  }
};

Table parse(const std::string &text) {
  Table t;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  t.header = fields(line);
  while (std::getline(in, line)) {
    const std::vector<std::string> f = fields(line);
    std::vector<double> v;
    for (std::size_t i = 1; i < f.size(); ++i)
      v.push_back(f[i].empty() ? NAN : std::strtod(f[i].c_str(), nullptr));
    t.order.push_back(f[0]);
    t.row[f[0]] = v;
  }
  return t;
}

Table lmm(const std::vector<std::string> &args, std::string *err = nullptr) {
  std::vector<std::string> a = {"lmm"};
  a.insert(a.end(), args.begin(), args.end());
  const Outcome r = run_korval(a);
  EXPECT_EQ(r.status, 0) << r.err;
  if (err) *err = r.err;
  return parse(r.out);
}

struct Lme4 {
  std::string data, formula;
  double loglik;
  std::vector<std::pair<std::string, double>> fixef, varcorr;
  std::vector<double> se;
};

// lme4 1.1 lmer(), REML, its printed figures; the names as model.matrix writes them.
const Lme4 kFits[] = {
    {kOats,
     "Y ~ factor(nitro) + Variety + (1 | Block/Variety)",
     -284.034377522714,
     {{"(Intercept)", 79.91666666666683},
      {"factor(nitro)0.2", 19.49999999999999},
      {"factor(nitro)0.4", 34.83333333333334},
      {"factor(nitro)0.6", 44},
      {"VarietyMarvellous", 5.29166666666642},
      {"VarietyVictory", -6.87500000000015}},
     {{"var(Block:Variety)", 109.692939552822},
      {"var(Block)", 214.477068896653},
      {"var(Residual)", 162.558822915215}},
     {8.22039556943, 4.24995193326, 4.24995193326, 4.24995193326, 7.07890399430, 7.07890399430}},
    {kTrial,
     "y ~ treat + time + arm + (1 | subject/arm)",
     -238.683221521987,
     {{"(Intercept)", 11.791508747309},
      {"treatplacebo", -1.817275940253},
      {"time", 0.422220377531},
      {"armright", 0.792471316267}},
     {{"var(subject:arm)", 0.332828083984},
      {"var(subject)", 2.452854841392},
      {"var(Residual)", 1.184087480175}},
     {0.554017142137, 0.687391590104, 0.115070978945, 0.252452477640}},
};

// Each entry within tol relative to the largest of the vector.
void expect_close(const std::vector<std::pair<std::string, double>> &want, const Table &got,
                  double tol) {
  double scale = 0;
  for (const auto &w : want) scale = std::max(scale, std::fabs(w.second));
  for (const auto &w : want) EXPECT_NEAR(got[w.first][0], w.second, tol * scale) << w.first;
}

TEST(LmmCli, AgreesWithLme4ByReml) {
  for (const Lme4 &f : kFits) {
    SCOPED_TRACE(f.formula);
    const Table t = lmm({"--data", f.data, "--formula", f.formula});
    EXPECT_EQ(t.header, (std::vector<std::string>{"term", "estimate", "se", "t"}));
    EXPECT_GE(t["logLik"][0], f.loglik - 1e-8);
    expect_close(f.fixef, t, 1e-6);
    expect_close(f.varcorr, t, 1e-6);
    for (std::size_t c = 0; c < f.fixef.size(); ++c) {
      const std::vector<double> &b = t[f.fixef[c].first];
      EXPECT_NEAR(b[1], f.se[c], 1e-4) << f.fixef[c].first;
      EXPECT_DOUBLE_EQ(b[2], b[0] / b[1]);
    }
    // The fixed effects in the design's order, then the components, then the criteria.
    EXPECT_EQ(t.order[0], "(Intercept)");
    EXPECT_EQ(t.order[f.fixef.size()], f.varcorr[0].first);
    EXPECT_EQ(t["REML"][0], 1);
    EXPECT_EQ(t["converged"][0], 1);
    EXPECT_NEAR(t["AIC"][0], -2 * t["logLik"][0] + 2 * t["npar"][0], 1e-9);
  }
}

TEST(LmmCli, MaximumLikelihoodAndRowsLeftOut) {
  std::string err;
  const Table oats = lmm(
      {"--data", kOats, "--ml", "--formula", "Y ~ factor(nitro) + Variety + (1 | Block/Variety)"});
  EXPECT_GE(oats["logLik"][0], -299.02159122321 - 1e-8);
  EXPECT_EQ(oats["REML"][0], 0);
  EXPECT_EQ(oats["nobs"][0], 72);
  // The trial's 10 missing responses are left out and counted.
  const Table trial =
      lmm({"--data", kTrial, "--formula", "y ~ treat + time + arm + (1 | subject)"}, &err);
  EXPECT_EQ(trial["nobs"][0], 134);
  EXPECT_NE(err.find("10 of 144 rows left out"), std::string::npos) << err;
  EXPECT_EQ(trial.row.count("var(subject:arm)"), 0u);
}

// R's coding of factors without an intercept and in interactions (lme4 on the same formulas).
TEST(LmmCli, CodesFactorsAsModelMatrix) {
  const Table a =
      lmm({"--data", kOats, "--formula", "Y ~ 0 + Variety * factor(nitro) + (1 | Block)"});
  EXPECT_EQ(std::vector<std::string>(a.order.begin(), a.order.begin() + 8),
            (std::vector<std::string>{"VarietyGolden rain", "VarietyMarvellous", "VarietyVictory",
                                      "factor(nitro)0.2", "factor(nitro)0.4", "factor(nitro)0.6",
                                      "VarietyMarvellous:factor(nitro)0.2",
                                      "VarietyVictory:factor(nitro)0.2"}));
  EXPECT_GE(a["logLik"][0], -268.344983347954 - 1e-8);
  EXPECT_NEAR(a["VarietyVictory:factor(nitro)0.6"][0], 2.166666666666607, 1e-6 * 86.7);
  // The levels of factor(x) named as R's as.character writes the numbers, sorted by value.
  TempDir dir;
  // 0.3 and 0.30000000000000004 are one level "0.3", as in R.
  const char *xs[] = {"0.30000000000000004", "100000", "123456", "0.0001", "-2.5", "1e-300",
                      "1234567890123456789", "0.1",    "7",      "0.3"};
  std::string text = "u,x,y\n";
  for (int i = 0; i < 10; ++i)
    text += std::to_string(i % 3) + "," + xs[i] + "," + std::to_string(i) + ".5\n" +
            std::to_string(i % 3 + 1) + "," + xs[i] + "," + std::to_string(i * 7 % 5) + ".25\n";
  write_file(dir / "x.csv", text);
  const Table x = lmm({"--data", dir / "x.csv", "--formula", "y ~ 0 + factor(x) + (1 | u)"});
  EXPECT_EQ(
      std::vector<std::string>(x.order.begin(), x.order.begin() + 10),
      (std::vector<std::string>{"factor(x)-2.5", "factor(x)1e-300", "factor(x)1e-04",
                                "factor(x)0.1", "factor(x)0.3", "factor(x)7", "factor(x)1e+05",
                                "factor(x)123456", "factor(x)1234567890123456768", "var(u)"}));
  const Table b = lmm({"--data", kOats, "--formula", "Y ~ nitro:Variety + (1 | Block/Variety)"});
  EXPECT_GE(b["logLik"][0], -289.54100514205 - 1e-8);
  EXPECT_NEAR(b["nitro:VarietyGolden rain"][0], 75.3622705283114, 1e-6 * 81.9);
}

// anova(m0, m) by ML: (1 | Block) against (1 | Block/Variety), and the trial's arm.
TEST(LmmCli, CompareTestsAgainstNoGrouping) {
  const struct {
    std::string data, formula, candidates, best;
    double chisq;
  } cases[] = {
      {kOats, "Y ~ factor(nitro) + Variety + (1 | Block)", "nitro,Variety,Variety:nitro", "Variety",
       8.5578459},
      {kTrial, "y ~ treat + time + arm + (1 | subject)", "time,arm", "arm", 3.4816451491},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.formula);
    const Table t = lmm({"--data", c.data, "--formula", c.formula, "--compare", c.candidates});
    EXPECT_EQ(t.header,
              (std::vector<std::string>{"grouping", "logLik", "npar", "AIC", "BIC", "delta_AIC",
                                        "delta_BIC", "weight", "chisq", "p", "converged"}));
    EXPECT_EQ(t.order[0], c.best);
    const std::vector<double> &best = t[c.best];
    EXPECT_NEAR(best[7], c.chisq, 1e-6);
    EXPECT_NEAR(best[8], std::erfc(std::sqrt(best[7] / 2)), 1e-15);
    EXPECT_EQ(best[4], 0);
    // The (none) model is the base of the test; the weights sum to 1.
    EXPECT_TRUE(std::isnan(t["(none)"][7]));
    double w = 0;
    for (const auto &r : t.row) w += r.second[6];
    EXPECT_NEAR(w, 1, 1e-12);
    EXPECT_EQ(t.row.size(),
              std::size_t(std::count(c.candidates.begin(), c.candidates.end(), ',') + 2));
    // The candidates are fitted side by side: the same table on one thread or several.
    const std::vector<std::string> args = {"lmm",     "--data",    c.data,       "--formula",
                                           c.formula, "--compare", c.candidates, "--threads"};
    std::vector<std::string> one_thread = args, three = args;
    one_thread.push_back("1");
    three.push_back("3");
    EXPECT_EQ(run_korval(one_thread).out, run_korval(three).out);
    // A single fit with the best grouping gives the same ML log-likelihood.
    std::string formula = c.formula;
    formula.insert(formula.rfind(')'), "/" + c.best);
    const Table one = lmm({"--data", c.data, "--ml", "--formula", formula});
    EXPECT_NEAR(one["logLik"][0], best[0], 1e-9);
  }
}

// The long table's fields as written: a unit id starting with '#' is a row, not a comment; a
// quoted level keeps its comma (and its name is quoted in the table); NA, nan and empty fields
// leave their lines out; ids are text unless the whole column is numbers (007 and 7 differ).
TEST(LmmCli, ReadsFieldsAsWritten) {
  TempDir dir;
  std::string text = "# a comment before the header\nu,arm,y\n";
  const char *units[] = {"#1", "007", "7", "b"};
  const double ys[][2] = {{1.0, 2.5}, {3.0, 3.5}, {0.5, 2.25}, {2.0, 4.5}};
  for (int i = 0; i < 4; ++i)
    text += std::string(units[i]) + ",left," + std::to_string(ys[i][0]) + "\n" + units[i] +
            ",\"right, hand\"," + std::to_string(ys[i][1]) + "\n";
  text += "#1,left,NA\n,left,2\n7,,3\nb,left,nan\n";
  write_file(dir / "t.csv", text);
  std::string err;
  const Table t = lmm({"--data", dir / "t.csv", "--ml", "--formula", "y ~ arm + (1 | u)"}, &err);
  EXPECT_EQ(t["nobs"][0], 8);
  EXPECT_NE(err.find("4 of 12 rows left out"), std::string::npos) << err;
  EXPECT_EQ(t.order[1], "armright, hand");
  // The difference of the arms' means, as the units are balanced.
  double d = 0;
  for (const auto &y : ys) d += (y[1] - y[0]) / 4;
  EXPECT_NEAR(t["armright, hand"][0], d, 1e-9);
  // 007 is a unit apart from 7: the fit is that of the table with 007 renamed.
  std::string renamed = text;
  for (std::size_t at; (at = renamed.find("\n007,")) != std::string::npos;)
    renamed.replace(at, 5, "\nx007,");
  write_file(dir / "r.csv", renamed);
  const Table r = lmm({"--data", dir / "r.csv", "--ml", "--formula", "y ~ arm + (1 | u)"});
  EXPECT_EQ(t["logLik"][0], r["logLik"][0]);
}

// lme4 1.1-31's confint(method = "profile") on the oats split plot (the REML fit's, which lme4
// profiles by its ML refit): the SDs' ends, squared here on the variances' lines, and the fixed
// effects'. lme4 reads them off a spline through its profile's grid, within 6e-4 of the value
// of the roots korval solves for.
TEST(LmmCli, ConfintGivesLme4sProfileIntervalsOrWald) {
  const std::vector<std::pair<std::string, std::pair<double, double>>> lme4 = {
      {"var(Block:Variety)", {4.51272509192, 16.64700699059}},
      {"var(Block)", {5.47335890091, 29.07186792665}},
      {"var(Residual)", {10.37595375146, 15.15268820765}},
      {"(Intercept)", {63.78656657825, 96.04676730483}},
      {"factor(nitro)0.2", {11.25882277913, 27.74117718831}},
      {"factor(nitro)0.6", {35.75882277913, 52.24117718831}},
      {"VarietyVictory", {-20.62500046025, 6.87500186203}}};
  const std::string formula = "Y ~ factor(nitro) + Variety + (1 | Block/Variety)";
  const Table t = lmm({"--data", kOats, "--formula", formula, "--confint", "profile"});
  EXPECT_EQ(t.header, (std::vector<std::string>{"term", "estimate", "se", "t", "lower", "upper"}));
  for (const auto &w : lme4) {
    const bool var = w.first.rfind("var(", 0) == 0;
    const double lo = var ? std::sqrt(t[w.first][3]) : t[w.first][3];
    const double hi = var ? std::sqrt(t[w.first][4]) : t[w.first][4];
    EXPECT_NEAR(lo, w.second.first, 1e-3 * std::fabs(w.second.first)) << w.first;
    EXPECT_NEAR(hi, w.second.second, 1e-3 * std::fabs(w.second.second)) << w.first;
  }
  EXPECT_TRUE(std::isnan(t["logLik"][3]));
  // The trial's unit:group SD: lower end 0, as lme4's.
  const Table trial = lmm({"--data", kTrial, "--formula", "y ~ treat + time + arm + (1 | subject/arm)",
                           "--confint", "profile"});
  EXPECT_EQ(trial["var(subject:arm)"][3], 0.0);
  EXPECT_NEAR(std::sqrt(trial["var(subject:arm)"][4]), 0.96352587, 1e-5);
  // Wald: estimate -/+ z se at the level given, a variance's lower end held at 0.
  const Table w = lmm({"--data", kOats, "--formula", formula, "--confint", "wald", "--level", "0.9"});
  const double z = 1.6448536269514722;
  for (const char *k : {"(Intercept)", "VarietyVictory", "var(Residual)"}) {
    EXPECT_NEAR(w[k][3], w[k][0] - z * w[k][1], 1e-12 * std::fabs(w[k][0])) << k;
    EXPECT_NEAR(w[k][4], w[k][0] + z * w[k][1], 1e-12 * std::fabs(w[k][0])) << k;
  }
  EXPECT_EQ(w["var(Block)"][3], 0.0);
}

// The same table however it is read and however its numbers are written: from a file (mapped
// whole), from standard input, from a file of a whole number of pages (read, not mapped);
// numbers spelled apart (7 and 7.0, 1 and 1.00 and 10e-1) or quoted are one value, in the
// units, the groups, the candidates and the response alike.
TEST(LmmCli, SameTableHoweverItIsRead) {
  TempDir dir;
  const auto table = [](bool spelled) {
    std::string t = "u,cell,y,c1,c2\n";
    for (int u = 0; u < 30; ++u)
      for (int k = 0; k < 6; ++k) {
        const int i = u * 6 + k;
        const std::string unit = std::to_string(u + 1) + (spelled && i % 2 ? ".0" : "");
        const char *one = !spelled ? "1" : i % 3 == 0 ? "1.00" : i % 3 == 1 ? "10e-1" : "\"1\"";
        const double y = 10 + u % 7 - 0.5 * (k / 3) + 0.25 * ((u * 13 + k * 7) % 9);
        std::string ys = std::to_string(y);
        if (spelled && i % 5 == 0) ys = "\"" + ys + "\"";
        t += unit + "," + std::to_string(k + 1) + "," + ys + "," + (k < 3 ? one : "2") + "," +
             (k % 2 ? "2" : one) + "\n";
      }
    return t;
  };
  const std::string plain = table(false);
  write_file(dir / "plain.csv", plain);
  write_file(dir / "spelled.csv", table(true));
  const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  ASSERT_NE(plain.size() % page, 0u);
  write_file(dir / "pages.csv", plain + std::string(page - plain.size() % page, '\n'));
  const std::vector<std::vector<std::string>> runs = {
      {"--formula", "y ~ 1 + (1 | u)", "--compare", "c1,c2,c1:c2"},
      {"--formula", "y ~ 1 + (1 | u/c1)"},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(run[1]);
    std::vector<std::string> args = {"lmm", "--data", dir / "plain.csv"};
    args.insert(args.end(), run.begin(), run.end());
    const Outcome want = run_korval(args);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *variant : {"pages.csv", "spelled.csv", "-"}) {
      SCOPED_TRACE(variant);
      cli_testing::Launch launch;
      args[2] = variant == std::string("-") ? "-" : dir / variant;
      if (args[2] == "-") launch.stdin_path = dir / "plain.csv";
      const Outcome r = run_korval(args, launch);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, want.out);
    }
  }
}

TEST(LmmCli, MistakesAreNamed) {
  TempDir dir;
  write_file(dir / "noheader.csv", "I,Golden rain,0.0,117\nI,Golden rain,0.2,114\n");
  write_file(dir / "mixed.csv", "u,g,y\n1,a,1.5\n1,12,2.5\n2,a,3\n2,b,4\n");
  write_file(dir / "onelevel.csv", "u,g,y\n1,a,1.5\n1,b,2.5\n1,a,3\nNA,b,4\n");
  write_file(dir / "empty.csv", "");
  write_file(dir / "allmissing.csv", "u,y\n1,NA\n2,\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--data", kOats, "--formula", "Y ~ Variety + (nitro | Block)"},
       "the term '(nitro | Block)' is outside the family y ~ fixed + (1 | unit) + (1 | "
       "unit:group)"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Block) + (1 | nitro)"},
       "crossed intercepts"},
      {{"--data", kOats, "--formula", "Y ~ log(nitro) + (1 | Block)"}, "the function 'log('"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Blok)"},
       "no column 'Blok' (named in the formula or --compare); its columns are Block, Variety, "
       "nitro, Y"},
      {{"--data", dir / "noheader.csv", "--formula", "Y ~ 1 + (1 | u)"},
       "noheader.csv:1:3: no header: the first line holds the number '0.0'"},
      {{"--data", dir / "mixed.csv", "--formula", "y ~ g + (1 | u)"},
       "mixed.csv:3:2: the factor 'g' (a column of text: line 2 holds 'a') has the "
       "number-looking level '12'"},
      {{"--data", dir / "empty.csv", "--formula", "y ~ 1 + (1 | u)"}, "empty.csv:1:1: empty file"},
      {{"--data", dir / "allmissing.csv", "--formula", "y ~ 1 + (1 | u)"},
       "no complete observation"},
      {{"--data", dir / "onelevel.csv", "--formula", "y ~ factor(u) + (1 | g)"},
       "the factor 'factor(u)' has the one level '1' over the observations kept"},
      {{"--data", kOats, "--formula", "Y ~ nitro + factor(nitro) + (1 | Block)"},
       "the fixed effect 'factor(nitro)0.6' is a linear combination of those before it"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Block/Variety)", "--compare", "nitro"},
       "give (1 | Block) only"},
      {{"--data", kOats, "--formula", "Y ~ Variety + Variety:nitro + nitro + (1 | Block)", "--reml",
        "--ml"},
       "at most one of --reml and --ml"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Block)", "--confint", "Wald"},
       "--confint: 'profile' or 'wald', not 'Wald'"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Block)", "--level", "0.9"},
       "--level: the level of --confint, which is not given"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Block)", "--confint", "profile",
        "--level", "95"},
       "--level: a number strictly between 0 and 1, not '95'"},
      {{"--data", kOats, "--formula", "Y ~ Variety + (1 | Block)", "--compare", "nitro",
        "--confint", "profile"},
       "--confint: not with --compare"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"lmm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--out", dir / "out.csv"});
    const Outcome r = run_korval(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv")) << c.message;
  }
}

}  // namespace
