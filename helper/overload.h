// Overload set of lambdas for std::visit.
#pragma once

namespace vorn {

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace vorn
