#pragma once

namespace common {

// Builds one visitor from several lambdas: std::visit(common::overloaded{[](A&) {}, [](B&) {}}, v).
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Needed by clang 14, which lacks the aggregate deduction of C++20.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace common
