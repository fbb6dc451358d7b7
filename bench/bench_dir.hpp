#pragma once

// A benchmark's own scratch folder: under the folder `env` names (`fallback` when it is not set),
// named after the benchmark and its process id, made when it is first asked for and removed with
// all it holds when the program ends, so that no run leaves folders behind.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velk::bench {

class ScratchDir {
 public:
  ScratchDir(const char* env, const char* fallback, const std::string& name) {
    const char* value = std::getenv(env);
    const std::filesystem::path base = value != nullptr ? value : fallback;
    path_ = base / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velk::bench
