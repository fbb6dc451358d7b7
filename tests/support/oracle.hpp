#pragma once
// Runs a reference program over a batch of table rows: the rows go to a JSON file, the program
// writes its answers to another, and the test compares them with the table. A missing program
// or a missing reference library gives no answers, and the caller skips the comparison.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace velk::test_support {

struct OracleRun {
  std::optional<nlohmann::json> answers;
  std::string why_missing;  // set when there are no answers
  bool broken = false;      // the reference is there but failed: a fault, not a skip
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `program script in out`; exit status 3 means the reference library is missing.
inline OracleRun run_oracle(const std::string& program, const std::string& script,
                            const nlohmann::json& cases) {
  namespace fs = std::filesystem;
  OracleRun run;
  fs::path dir =
      fs::temp_directory_path() / ("velk-oracle-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(&cases)));
  fs::create_directories(dir);
  fs::path in = dir / "cases.json";
  fs::path out = dir / "answers.json";
  fs::path err = dir / "stderr.txt";
  std::ofstream(in) << cases.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string command = shell_quote(program) + " " + shell_quote(script) + " " +
                        shell_quote(in.string()) + " " + shell_quote(out.string()) + " 2>" +
                        shell_quote(err.string());
  int status = std::system(command.c_str());
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream err_text;
  err_text << std::ifstream(err).rdbuf();
  if (code != 0) {
    // 127: the shell found no such program; 3: the program found no reference library.
    run.broken = code != 127 && code != 3;
    run.why_missing = program + " could not run the reference (exit " + std::to_string(code) +
                      "): " + err_text.str();
  } else {
    std::ifstream answers(out);
    try {
      run.answers = nlohmann::json::parse(answers);
    } catch (const nlohmann::json::exception& e) {
      run.broken = true;
      run.why_missing = std::string("the reference wrote no readable answers: ") + e.what();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return run;
}

}  // namespace velk::test_support
