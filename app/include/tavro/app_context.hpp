#pragma once
// The framework's view of the generated application context.

#include "desktop/desktop.hpp"

namespace tavro {

// Builds the context (identity, window "main", deep-link settings, page
// serving, plug-in access check). Runs on the context thread.
desktop::Context build_desktop_context();

}  // namespace tavro
