#pragma once
// An overload set made of lambdas, for std::visit:
//
//   std::visit(tavro::Overloaded{[](const Text& t) { ... }, [](const Image& i) { ... }}, item);

namespace tavro {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tavro
