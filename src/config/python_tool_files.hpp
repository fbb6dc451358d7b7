#pragma once
// The Python tool files of a project: the entries of `<root>/tools` whose extension (the text
// after the last dot of the name, where a name whose only dot leads it has none) is exactly
// "py". The loader needs to know whether there are any; the Python tool discovery runs them.

#include <filesystem>
#include <vector>

namespace velk::config {

// The files in ascending byte order of their names. The entries' types are not looked at (a
// directory named so is listed). No tools directory, a tools file, or a listing that cannot
// start gives nothing; a listing that fails part way gives the files found before the failure.
// Reports no error.
std::vector<std::filesystem::path> python_tool_files(const std::filesystem::path& root);

}  // namespace velk::config
