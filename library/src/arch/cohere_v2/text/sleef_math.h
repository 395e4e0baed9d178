// Single-precision exp, log and log1p evaluated as SLEEF's scalar algorithms do (exp u10, log and
// log1p 1.0 ULP), so that alignment scores do not depend on the platform's libm.
#pragma once

namespace velora {
namespace cohere_v2 {
namespace detail {

float sleef_expf(float x); // 0 below -104, +inf above 100
float sleef_logf(float x); // -inf at 0, NaN below 0 or for NaN
float sleef_log1pf(float x);

} // namespace detail
} // namespace cohere_v2
} // namespace velora
