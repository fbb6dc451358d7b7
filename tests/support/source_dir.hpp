#pragma once

// Where the checkout lives, so tests reach tests/fixtures and friends. Only source_dir.cpp knows
// the absolute path, so every other object compiles the same in any clone (and the compiler
// cache shares them).

#include <filesystem>
#include <string>

namespace velk::testing {

// The checkout root, as an absolute path.
const std::filesystem::path& source_dir();

// source_dir() / relative, as text.
std::string source_path(const std::string& relative);

}  // namespace velk::testing
