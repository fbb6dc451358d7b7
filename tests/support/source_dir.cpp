/*
 * Resolves test files against the checkout root that is fixed at build time through
 * VELK_SOURCE_DIR.
 */
#include "support/source_dir.hpp"

namespace velk::testing {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir{VELK_SOURCE_DIR};
  return dir;
}

std::string source_path(const std::string& relative) {
  return (source_dir() / relative).string();
}

}  // namespace velk::testing
