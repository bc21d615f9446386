// core/overloaded.hpp: a visitor made of lambdas, one per alternative of a std::variant.
//
//   std::visit(Overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);
#pragma once

namespace mk {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace mk
