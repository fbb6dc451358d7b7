#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "util/url_mask.hpp"

namespace velk::config {

// The one error of project loading and validation. Callers show message(), after a prefix of
// their own ("failed to load project: ", "project.store: ", ...); outside src/config no caller
// reads the variant.
// Every variant owns copies of its texts and paths.
struct ConfigError {
  struct Io {
    std::filesystem::path path;  // the file or directory whose reading failed
    std::string cause;           // the operating system's reason; not part of message()
  };
  struct InvalidYaml {
    std::filesystem::path path;
    std::string cause;  // the YAML reader's own message: key path, what was expected, position
  };
  struct Validation {
    std::string message;
    std::string file;  // relative, with forward slashes (agents/writer.yml)
    std::string hint;  // what the reference could have named; not part of message()
  };
  struct UnresolvedVariable {
    std::string name;  // trimmed placeholder name
    std::filesystem::path file;
  };
  struct CycleDetected {
    std::string pipeline;
    std::vector<std::string> steps;
    std::string file = {};  // relative, as Validation's; empty where no file is at hand
    std::string how = {};   // the `depends_on` entries that close the cycle, said in words
  };
  struct DuplicateName {
    std::string kind;  // "agent", "pipeline" or "tool"
    std::string name;
    std::filesystem::path first;
    std::filesystem::path second;
  };
  struct UnsupportedStore {
    std::string url;  // the trimmed store setting, as written
  };

  std::variant<Io, InvalidYaml, Validation, UnresolvedVariable, CycleDetected, DuplicateName,
               UnsupportedStore>
      value;

  // The one-line text callers print (ConfigErrorTest.MessagesOfEveryVariant). A password in the
  // user information of an unsupported store URL is shown as "***"
  // (ConfigErrorTest.MaskUrlPassword).
  std::string message() const;
};

// The InvalidYaml error of a file. The parsed text is dropped (it may hold expanded secrets);
// the reader's message follows the path
// (ConfigErrorTest.InvalidYamlShowsThePathAndTheReadersMessage).
ConfigError invalid_yaml_error(std::filesystem::path path, std::string text,
                               std::string reader_message);

using util::mask_url_password;

}  // namespace velk::config
