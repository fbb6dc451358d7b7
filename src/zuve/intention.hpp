#pragma once
// What a tool call means for the boundary checks, independently of the tool that carries it out.
// An intention owns its texts; it is made per tool call, judged, and dropped; only its JSON text
// is kept (inside events).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk::zuve {

struct ExecuteShellCommand {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
  friend bool operator==(const ExecuteShellCommand&, const ExecuteShellCommand&) = default;
};

struct WriteFile {
  std::string path;
  std::string content;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};

struct ReadFile {
  std::string path;
  friend bool operator==(const ReadFile&, const ReadFile&) = default;
};

struct WebSearch {
  std::string query;
  friend bool operator==(const WebSearch&, const WebSearch&) = default;
};

struct WebScrape {
  std::string url;
  friend bool operator==(const WebScrape&, const WebScrape&) = default;
};

struct WriteMemory {
  std::string key;
  std::string content;
  friend bool operator==(const WriteMemory&, const WriteMemory&) = default;
};

struct SpawnSubAgent {
  std::string name;
  std::string task;
  friend bool operator==(const SpawnSubAgent&, const SpawnSubAgent&) = default;
};

struct CallCustomTool {
  std::string tool_name;
  std::string arguments;  // the call's argument JSON text, unparsed
  friend bool operator==(const CallCustomTool&, const CallCustomTool&) = default;
};

// The eight variants in declaration order; the index is part of the format (tag table).
using Intention = std::variant<ExecuteShellCommand, WriteFile, ReadFile, WebSearch, WebScrape,
                               WriteMemory, SpawnSubAgent, CallCustomTool>;

// The snake_case tag of the variant ("execute_shell_command", ...); a constant text.
std::string_view intention_tag(const Intention& intention);

// The variant name ("ExecuteShellCommand", ...); a constant text.
std::string_view intention_type_name(const Intention& intention);

// The compact JSON text {"type":<variant name>,"data":{<fields in order>}}; an absent timeout
// is null. Writing has no failure: ill-formed UTF-8 in a text is written as U+FFFD
// (Intention.TagsAndJsonOfEveryVariant).
std::string serialize_intention(const Intention& intention);

// Why the call must be refused before it is judged, or nothing. The shell drops NUL bytes from
// what it reads and the system ends a path at the first one, so a command or path holding one
// would run or open something other than the text that is judged. The text is the tool error
// the model is given.
std::optional<std::string> refusal_before_judging(const Intention& intention);

}  // namespace velk::zuve
