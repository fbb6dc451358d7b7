#pragma once
// The error of reading a configuration file into a record.

#include <optional>
#include <string>

#include "config/yaml.hpp"

namespace velk::config {

struct ReadError {
  std::string message;             // the bare text ("missing field `name`")
  std::string path;                // key path of the node at fault; empty at the top
  std::optional<yaml::Mark> mark;  // position of the node at fault, when known

  // The full text: "<path>: <message> at line L column C". The path prefix is left out at the
  // top, the position when the node starts at the first character of the text.
  std::string to_string() const;
};

}  // namespace velk::config
