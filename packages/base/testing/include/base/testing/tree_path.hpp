#pragma once
// Files of the source and build trees for tests, benchmarks and their tools. The build
// names them relative to the source root (tavro_tree_paths in cmake/Tavro.cmake), so the
// compile commands, and with them the compiler cache, are the same in every clone; the
// root is found at run time from the build tree that holds the running program.

namespace tavro::testing {

// `relative` made absolute against the source root (the empty text names the root itself);
// an absolute path comes back as is.
// The text lives as long as the program. Aborts, saying why, when the running program is
// not inside a build tree.
const char* tree_path(const char* relative);

}  // namespace tavro::testing
