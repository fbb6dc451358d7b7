#pragma once
// Keys that no record of a configuration file knows. They are passed over when the file is read,
// so files written for other versions keep loading; these warnings say which keys had no effect.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml.hpp"

namespace velk::config {

enum class ConfigFileKind { Project, Agent, Pipeline, Tool };

// One warning per unknown key of the file's text (after placeholder substitution), in file order:
// "unknown key `depnds_on` in <file> at steps[0] (line 6 column 5); did you mean `depends_on`?"
// (no " at <path>" at the top; "; it is ignored" when no known key is near). None when the text
// does not read as its record.
std::vector<std::string> unknown_key_warnings(ConfigFileKind kind, std::string_view text,
                                              const std::filesystem::path& file);

// The same for one entry of the `connectors`, `outputs` or `approvals` list of project.yml, read
// as the record of its `type`. None for an entry whose type the section does not have or that
// does not read: starting it reports that.
std::vector<std::string> unknown_entry_key_warnings(std::string_view section,
                                                    const yaml::Node& entry,
                                                    const std::filesystem::path& file);

// Why one entry of the `connectors`, `outputs` or `approvals` list does not read as the record
// its factory reads: "`connectors[0]` (type `http_inbound`, line 9 column 5): missing field
// `port` ...". None when it reads, or when the section has no entry of its `type` (starting it
// reports that).
std::optional<std::string> entry_read_error(std::string_view section, const yaml::Node& entry);

}  // namespace velk::config
