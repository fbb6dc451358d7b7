/*
 * Lists `<root>/tools` without throwing: every filesystem call takes an error_code, and a failure
 * ends the listing with whatever was gathered so far.
 */
#include "config/python_tool_files.hpp"

#include <algorithm>
#include <system_error>

namespace velk::config {

std::vector<std::filesystem::path> python_tool_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = root / "tools";
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) return files;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return files;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // path::extension already treats ".py" and ".." as names without an extension.
    if (it->path().filename().extension() == ".py") files.push_back(it->path());
  }
  // Directory iteration order is unspecified, so the paths are sorted to give the same order on
  // every run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace velk::config
