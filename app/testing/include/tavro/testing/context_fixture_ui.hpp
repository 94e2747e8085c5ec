#pragma once
// The fixture web UI (app/tests/context/fixture-ui) packed like the real one. Its
// page runs one module script, which sets data-module="ran" on <html>, and one
// unhashed inline script, which would set data-inline="ran" if it were allowed.

#include "tavro/context/assets.hpp"

namespace tavro::context::testing {

UiAssetTable fixture_ui_assets();

}  // namespace tavro::context::testing
