#pragma once
// The two halves of validate_sofa: the loader treats their failures differently.

#include <expected>

#include "brenn/sofa/sofa.hpp"

namespace brenn {

// Conventions, SOFAConventions, DataType: a failure ends loading.
std::expected<void, SofaError> check_sofa_attributes(const SofaData& sofa);
// Dimensions, positions and dimension lists: the first finding, which the
// loader only logs; warnings are written on the way.
std::expected<void, SofaError> check_sofa_structure(const SofaData& sofa);

}  // namespace brenn
