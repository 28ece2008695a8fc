\name{lmm}
\alias{lmm}
\alias{lmm_compare}
\alias{fixef}
\alias{ranef}
\alias{VarCorr}
\alias{korval_lmm}
\title{lme4's random-intercept models on long data}
\description{
  \code{lmm} fits \code{y ~ fixed + (1 | unit) + (1 | unit:group)} (also written
  \code{(1 | unit/group)}, or with the unit's term alone) to a data frame with one row per
  observation, as \code{lme4::lmer} does: residual variance \eqn{s}, unit variance \eqn{B}
  and unit:group variance \eqn{A}. \code{lmm_compare} fits one such model per candidate
  grouping of the observations within a unit, in one call of the library, and ranks them.
}
\usage{
lmm(formula, data, REML = TRUE, threads = NULL)
lmm_compare(formula, data, groupings, REML = FALSE, threads = NULL)
fixef(object, ...)
ranef(object, ...)
VarCorr(x, sigma = 1, ...)
}
\arguments{
  \item{formula}{a two-sided formula: any fixed effects R's \code{model.matrix} takes (factors
    with their contrasts, interactions, covariates at the unit or the observation level) and
    the random terms above. Any other random term (a slope, crossed intercepts, a deeper
    nesting) is an error naming it. For \code{lmm_compare}, \code{(1 | unit)} only.}
  \item{data}{a data frame of observations. Rows missing the response, a fixed-effects
    variable, the unit or the group are left out, as \code{lmer} leaves them out.}
  \item{REML}{\code{TRUE} for REML (\code{lmm}'s default, as \code{lmer}'s), \code{FALSE} for
    maximum likelihood (\code{lmm_compare}'s default, so that the candidates' criteria
    compare).}
  \item{threads}{as for \code{\link{fit}}.}
  \item{groupings}{a list or vector of candidates: names of factors of \code{data}, names
    joined by \code{":"} for their combinations (\code{"Variety:nitro"}), or one-sided
    formulas (\code{~ nitro}).}
  \item{object, x}{a result of \code{lmm}.}
  \item{sigma, ...}{ignored; for the generics' sake.}
}
\details{
  The observations of a unit are one row of the wide form that \code{\link{fit}} takes; its
  columns are the cells, the distinct combinations of the group, the fixed-effects design row
  and the replicate within the unit. A covariate that varies by unit (a treatment assigned per
  subject) gives each of its values cells of their own, which the units of the other values
  miss. Where that would give more than 4096 cells (a subject's age), such covariates leave the
  cells and each unit carries its own design, which the library pools per missing-cell
  pattern (\code{fit_design}), so they cost no columns however many values they take; the
  profile intervals of \code{confint} then are not available (Wald ones are). A covariate
  that varies continuously within the units does not fit this form and is refused.

  After the fit, the covariance of the fixed effects, the conditional modes of the unit and
  unit:group effects and their conditional variances (given the fixed effects) are formed
  once per missing-cell pattern, with the fitted values and residuals, when first asked for
  (by a method, or as a field of the object): the many fits of \code{lmm_compare} cost only
  what is read of them. Standard errors of the variances come from the library
  (observed information). \code{confint(object, parm, level = 0.95, method = c("profile",
  "Wald"))} gives, by default, lme4's profile-likelihood intervals (its
  \code{confint(method = "profile")}): the model refitted by maximum likelihood when it is a
  REML fit, as lme4 profiles it; rows \code{.sig01} (the unit:group SD, when the model has
  that term), \code{.sig02} (the unit SD), \code{.sigma}, then the fixed effects; each end
  where the signed root deviance of the parameter's profile meets
  \eqn{\mp}{-/+}\code{qnorm((1 + level) / 2)}, solved by the library; a lower end of 0 where a
  standard deviation's profile stays above the cut-off down to 0. lme4 reads its ends off a
  spline through a grid of profile points; these are the roots themselves (on the oats split
  plot within \eqn{6 \times 10^{-4}}{6e-4} relative of lme4's). \code{parm} takes row names,
  row numbers, or
  \code{"theta_"} and \code{"beta_"} as lme4's. \code{method = "Wald"} gives Wald intervals
  of the variances (rows \code{var(...)}) and fixed effects.

  The methods an lme4 user calls work on the result: \code{print}, \code{summary},
  \code{logLik} (with \code{df} and \code{nobs}, so \code{AIC} and \code{BIC} work),
  \code{nobs}, \code{fixef}, \code{ranef} (\code{condVar = TRUE} attaches the conditional
  variances), \code{VarCorr}, \code{sigma}, \code{coef}, \code{vcov}, \code{fitted},
  \code{residuals}, \code{deviance}, \code{formula}, \code{predict} (\code{newdata},
  \code{re.form = NA} for the fixed part alone, \code{allow.new.levels}), \code{anova}
  (one model: the fixed effects' t table; several: likelihood-ratio tests, REML fits refitted
  by maximum likelihood as lme4 does), \code{confint} (profile or Wald), \code{update} and \code{plot}
  (residuals against fitted values). \code{fixef}, \code{ranef} and \code{VarCorr} are also
  registered for nlme's (and so lme4's) generics.
}
\value{
  \code{lmm}: an object of class \code{"korval_lmm"}. \code{lmm_compare}: an object of class
  \code{"korval_lmm_compare"}, a list of \code{table} (a data frame, best first by AIC:
  \code{grouping}, \code{logLik}, \code{npar}, \code{AIC}, \code{BIC}, \code{delta.AIC},
  \code{delta.BIC}, the Akaike \code{weight}, the likelihood-ratio \code{Chisq} against the
  model without a grouping on one degree of freedom and its \code{p.value}, \code{converged})
  and \code{fits}, the \code{korval_lmm} of each candidate (and of \code{"(none)"}), with a
  \code{plot} method drawing the AIC differences.
}
\seealso{\code{\link{fit}} for the wide form and many groupings.}
\examples{
oats <- read.csv(system.file("extdata", "oats-long.csv", package = "korval"),
                 stringsAsFactors = TRUE)
oats$nitro <- factor(oats$nitro)
m <- lmm(Y ~ nitro + Variety + (1 | Block/Variety), oats)
summary(m)
VarCorr(m)
head(ranef(m)$Block)
anova(lmm(Y ~ nitro + Variety + (1 | Block), oats), m)
lmm_compare(Y ~ nitro + Variety + (1 | Block), oats, list("Variety", ~ nitro))
}
