#pragma once
// The chi-square distribution of a squared information-weighted error, for
// carrying a kernel's delta from one number of degrees of freedom to another.
// Private to the host library (and its tests).

namespace Kestrava {
namespace PoseGraphDetail {

/// The squared error that a chi-square variable with `to` degrees of freedom
/// stays below as often as one with `from` degrees of freedom stays below
/// `squared`: the quantile for `to` at the confidence `squared` gives `from`.
/// Degrees of freedom from 1 to 6; `squared` positive and finite.
double equallyLikelyBound(double squared, int from, int to);

}    // namespace PoseGraphDetail
}    // namespace Kestrava
