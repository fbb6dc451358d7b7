#include "config/validate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/mcp_tool_id.hpp"
#include "config/python_tool_files.hpp"
#include "config/text.hpp"
#include "config/unknown_keys.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace velk::config {

namespace {

ConfigError io_error(const std::filesystem::path& path, std::string cause) {
  return ConfigError{ConfigError::Io{path, std::move(cause)}};
}

// The whole file as UTF-8 text. Only regular files are read, so a directory, FIFO or device
// named like a configuration file fails at once instead of blocking or reading endlessly.
std::expected<std::string, ConfigError> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error(path, std::strerror(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(path, "not a regular file"));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(path, std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!util::is_valid_utf8(text))
    return std::unexpected(io_error(path, "stream did not contain valid UTF-8"));
  return text;
}

// Only the lower-case extensions yml and yaml are configuration files; ".yml" alone has none.
bool is_config_file_name(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  return extension == "yml" || extension == "yaml";
}

// Every configuration file of `dir` in listing order; a missing directory (or a plain file of that
// name) has none.
std::expected<std::vector<std::filesystem::path>, ConfigError> list_config_files(
    const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::vector<std::filesystem::path>{};
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(dir, ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(dir, ec.message()));
    if (is_config_file_name(it->path().filename().string()))
      files.push_back(dir / it->path().filename());
  }
  if (ec) return std::unexpected(io_error(dir, ec.message()));
  return files;
}

// The InvalidYaml error of a file whose expanded text did not read. Read again as written, the
// placeholders stand where their values went: that message quotes no secret and its positions
// are the file's own. Only when the text as written reads did a substituted value fail; that
// message then has every value taken from the environment hidden.
template <class Record>
ConfigError read_failure(const std::filesystem::path& path, std::string_view raw,
                         Expansion expansion, const ReadError& error) {
  auto as_written = Record::deserialize(raw);
  std::string cause = as_written ? error.to_string() : as_written.error().to_string();
  if (as_written)
    for (const std::string& value : expansion.environment_values) {
      if (value.empty()) continue;
      for (std::size_t at = cause.find(value); at != std::string::npos;
           at = cause.find(value, at + 3))
        cause.replace(at, value.size(), "***");
    }
  return invalid_yaml_error(path, std::move(expansion.text), std::move(cause));
}

template <class Record>
constexpr ConfigFileKind kind_of() {
  if constexpr (std::is_same_v<Record, AgentConfig>) return ConfigFileKind::Agent;
  if constexpr (std::is_same_v<Record, PipelineConfig>) return ConfigFileKind::Pipeline;
  if constexpr (std::is_same_v<Record, ToolConfig>) return ConfigFileKind::Tool;
  return ConfigFileKind::Project;
}

void warn_each(const WarningSink& warn, const std::vector<std::string>& warnings) {
  if (!warn) return;
  for (const std::string& warning : warnings) warn(warning);
}

// Placeholders of step tasks that a run can never fill: an input the pipeline does not declare,
// the output of a step the task's step does not (even indirectly) depend on, or a form a run does
// not fill at all. They would reach the model as literal text.
std::vector<std::string> unfillable_placeholder_warnings(const PipelineConfig& pipeline,
                                                         const std::filesystem::path& file) {
  std::map<std::string_view, const std::vector<std::string>*> depends_on;
  for (const PipelineStep& step : pipeline.steps) depends_on[step.id] = &step.depends_on;
  auto ancestors_of = [&](const PipelineStep& step) {
    std::set<std::string_view> seen;
    std::vector<std::string_view> next(step.depends_on.begin(), step.depends_on.end());
    while (!next.empty()) {
      std::string_view id = next.back();
      next.pop_back();
      if (!seen.insert(id).second) continue;
      if (auto found = depends_on.find(id); found != depends_on.end())
        next.insert(next.end(), found->second->begin(), found->second->end());
    }
    return seen;
  };
  std::vector<std::string> warnings;
  for (const PipelineStep& step : pipeline.steps) {
    const std::set<std::string_view> ancestors = ancestors_of(step);
    std::string_view task = step.task;
    for (std::size_t at = task.find("${"); at != std::string_view::npos; at = task.find("${", at)) {
      std::size_t close = task.find('}', at + 2);
      if (close == std::string_view::npos) break;
      std::string_view placeholder = task.substr(at, close + 1 - at);
      std::string_view name = task.substr(at + 2, close - at - 2);
      at = close + 1;
      std::string reason;
      if (name.starts_with("inputs.")) {
        std::string_view input = name.substr(7);
        bool declared = false;
        for (const PipelineInput& i : pipeline.inputs) declared = declared || i.name == input;
        if (declared) continue;
        reason = fmt::format("the pipeline declares no input `{}`", input);
      } else if (name.starts_with("steps.") && name.ends_with(".output") && name.size() > 13) {
        std::string_view id = name.substr(6, name.size() - 13);
        if (ancestors.contains(id)) continue;
        reason = depends_on.contains(id)
                     ? fmt::format("step `{}` does not depend on step `{}`", step.id, id)
                     : fmt::format("the pipeline has no step `{}`", id);
      } else {
        reason = "a task is filled only with ${inputs.NAME} and ${steps.ID.output}";
      }
      warnings.push_back(fmt::format("placeholder `{}` in step `{}` of {} is never filled: {}",
                                     placeholder, step.id, file.string(), reason));
    }
  }
  return warnings;
}

template <class Record>
std::expected<Record, ConfigError> load_record_file(const std::filesystem::path& path,
                                                    const TemplateVariables& variables,
                                                    const WarningSink& warn = {},
                                                    const WarningSink& unfilled = {}) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  Expansion expansion = expand_placeholders(*text, variables);
  if (expansion.first_unresolved)
    return std::unexpected(
        ConfigError{ConfigError::UnresolvedVariable{std::move(*expansion.first_unresolved), path}});
  auto record = Record::deserialize(expansion.text);
  if (!record)
    return std::unexpected(read_failure<Record>(path, *text, std::move(expansion), record.error()));
  warn_each(warn, unknown_key_warnings(kind_of<Record>(), expansion.text, path));
  if constexpr (std::is_same_v<Record, PipelineConfig>)
    warn_each(unfilled, unfillable_placeholder_warnings(*record, path));
  return std::move(*record);
}

// Reads one kind's directory into `records`, refusing a second file that declares a known name.
// A file that does not load is added to `errors` and the others are still read; false when any
// file of the kind failed (its record, and the name it declares, are then unknown).
template <class Record, class Load>
bool load_kind(const std::filesystem::path& dir, std::string_view kind, Load load,
               std::map<std::string, Record>& records, std::vector<ConfigError>& errors) {
  auto files = list_config_files(dir);
  if (!files) {
    errors.push_back(std::move(files.error()));
    return false;
  }
  bool all_loaded = true;
  std::map<std::string, std::filesystem::path> seen;
  for (const std::filesystem::path& path : *files) {
    std::expected<Record, ConfigError> record = load(path);
    if (!record) {
      errors.push_back(std::move(record.error()));
      all_loaded = false;
      continue;
    }
    if (auto first = seen.find(record->name); first != seen.end()) {
      errors.push_back(ConfigError{ConfigError::DuplicateName{.kind = std::string(kind),
                                                              .name = record->name,
                                                              .first = first->second,
                                                              .second = path}});
      continue;
    }
    seen.emplace(record->name, path);
    std::string name = record->name;
    records.insert_or_assign(std::move(name), std::move(*record));
  }
  return all_loaded;
}

// The trimmed names of the placeholders still in the llm section's texts.
std::set<std::string> placeholder_names_of(const std::optional<LlmConfig>& llm) {
  std::set<std::string> names;
  if (!llm) return names;
  for (const std::optional<std::string>& text :
       {std::optional(llm->provider), llm->base_url, std::optional(llm->model), llm->api_key}) {
    if (!text) continue;
    for (std::size_t at = text->find("${"); at != std::string::npos; at = text->find("${", at)) {
      std::size_t close = text->find('}', at + 2);
      if (close == std::string::npos) break;
      names.emplace(trim_white_space(std::string_view(*text).substr(at + 2, close - at - 2)));
      at = close + 1;
    }
  }
  return names;
}

// Whether `url` names a web address a model client can call: http or https (in any case) and a
// non-empty host, with or without user information, port and path.
bool is_model_address(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return false;
  std::string scheme(url.substr(0, separator));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('['))
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  else
    host = host.substr(0, host.find(':'));
  return !host.empty() && host != "[]";
}

// An address the model client cannot call is found when the project loads, not at the first
// model call. One still holding a placeholder is left to the unresolved-setting check.
std::optional<ConfigError> model_address_error(const std::optional<LlmConfig>& llm) {
  if (!llm || !llm->base_url || llm->base_url->find("${") != std::string::npos) return {};
  if (is_model_address(*llm->base_url)) return {};
  return ConfigError{ConfigError::Validation{
      fmt::format("`llm.base_url` is \"{}\": a model address needs http:// or https:// and a "
                  "host (for example \"http://127.0.0.1:8080/v1\")",
                  *llm->base_url),
      "project.yml", ""}};
}

// For an entry that does not read because an empty environment variable left one of its keys
// without a value: which key and which variable. Empty otherwise.
std::string empty_setting_hint(const yaml::Node& entry, const std::vector<EmptySetting>& empty) {
  for (const EmptySetting& setting : empty) {
    const yaml::Node* value = entry.is_mapping() ? entry.find(setting.key) : nullptr;
    if (value == nullptr || !value->is_null()) continue;
    return fmt::format(
        " (`{}` has no value: the environment variable {} that `${{env.{}}}` reads in "
        "project.yml is empty; give it a value, in .env for example)",
        setting.key, setting.variable, setting.variable);
  }
  return {};
}

TemplateVariables build_variables(const ProjectConfig& config) {
  TemplateVariables variables(config.variables.begin(), config.variables.end());
  variables.insert_or_assign("project.name", config.name);
  if (config.version) variables.insert_or_assign("project.version", *config.version);
  return variables;
}

ConfigError validation(std::string file, std::string message, std::string hint) {
  return ConfigError{ConfigError::Validation{std::move(message), std::move(file), std::move(hint)}};
}

// Depth-first search with an explicit stack; the cycle is reported from the step that closes it.
std::expected<void, ConfigError> check_cycles(const PipelineConfig& pipeline) {
  enum class State { Unvisited, OnStack, Done };
  std::unordered_map<std::string_view, const std::vector<std::string>*> depends_on;
  for (const PipelineStep& step : pipeline.steps)
    depends_on[step.id] = &step.depends_on;  // later one counts
  std::unordered_map<std::string_view, State> state;
  for (const auto& [id, deps] : depends_on) state[id] = State::Unvisited;

  struct Entry {
    std::string_view id;
    std::size_t next = 0;
  };
  for (const PipelineStep& start : pipeline.steps) {
    if (state[start.id] == State::Done) continue;
    std::vector<Entry> stack{{start.id}};
    state[start.id] = State::OnStack;
    while (!stack.empty()) {
      Entry& top = stack.back();
      const std::vector<std::string>& deps = *depends_on[top.id];
      if (top.next == deps.size()) {
        state[top.id] = State::Done;
        stack.pop_back();
        continue;
      }
      std::string_view dependency = deps[top.next++];
      auto found = state.find(dependency);
      if (found == state.end() || found->second == State::Done) continue;
      if (found->second == State::Unvisited) {
        found->second = State::OnStack;
        stack.push_back({dependency});
        continue;
      }
      std::vector<std::string> cycle;
      bool in_cycle = false;
      for (const Entry& entry : stack) {
        in_cycle = in_cycle || entry.id == dependency;
        if (in_cycle) cycle.emplace_back(entry.id);
      }
      return std::unexpected(ConfigError{
          ConfigError::CycleDetected{.pipeline = pipeline.name, .steps = std::move(cycle)}});
    }
  }
  return {};
}

// " ; did you mean `x`?" for the known name nearest to `given`, or nothing.
// Names of one or two characters are near every other short name: no suggestion for them.
std::string did_you_mean(std::string_view given, const std::vector<std::string_view>& known) {
  auto near = nearest_name(given, known);
  if (!near || given.size() < 3 || near->size() < 3) return {};
  return fmt::format("; did you mean `{}`?", *near);
}

// The steps of a cycle as the file's `depends_on` lists make it.
ConfigError cycle_error(const PipelineConfig& pipeline, std::vector<std::string> cycle,
                        std::string file) {
  std::string how;
  if (cycle.size() == 1) {
    how = fmt::format("step `{}` lists itself in its `depends_on`", cycle.front());
  } else {
    for (std::size_t i = 0; i < cycle.size(); ++i)
      how += fmt::format("{}`{}` depends on `{}`", i ? ", " : "", cycle[i],
                         cycle[(i + 1) % cycle.size()]);
    how = "in `depends_on`, " + how;
  }
  return ConfigError{ConfigError::CycleDetected{.pipeline = pipeline.name,
                                                .steps = std::move(cycle),
                                                .file = std::move(file),
                                                .how = std::move(how)}};
}

// Every reference failure of one pipeline goes to `errors`; `agents_known`: every agent file
// loaded, so a name missing from `agents` is truly undefined.
void check_pipeline(const PipelineConfig& pipeline,
                    const std::map<std::string, AgentConfig>& agents, bool agents_known,
                    std::vector<ConfigError>& errors) {
  const std::string file = fmt::format("pipelines/{}.yml", pipeline.name);
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> id_set;
  for (const PipelineStep& step : pipeline.steps) {
    // Two steps of one id would share one sub-stream and one result at run time.
    if (!id_set.insert(step.id).second) {
      errors.push_back(validation(
          file,
          fmt::format("pipeline `{}` declares step id `{}` more than once", pipeline.name, step.id),
          ""));
    }
    ids.push_back(step.id);
  }
  auto steps_hint = [&] { return fmt::format("available steps: {}", fmt::join(ids, ", ")); };
  const std::vector<std::string_view> id_names(ids.begin(), ids.end());

  for (const PipelineStep& step : pipeline.steps) {
    if (!agents.contains(step.agent)) {
      if (agents_known) {
        std::vector<std::string_view> names;
        for (const auto& [name, agent] : agents) names.push_back(name);
        errors.push_back(
            validation(file,
                       fmt::format("step `{}` references unknown agent `{}`{}", step.id, step.agent,
                                   did_you_mean(step.agent, names)),
                       fmt::format("available agents: {}", fmt::join(names, ", "))));
      }
    }
    for (const std::string& dependency : step.depends_on)
      if (!id_set.contains(dependency)) {
        errors.push_back(validation(file,
                                    fmt::format("step `{}` depends on unknown step `{}`{}", step.id,
                                                dependency, did_you_mean(dependency, id_names)),
                                    steps_hint()));
      }
  }
  if (pipeline.output && !id_set.contains(pipeline.output->step)) {
    errors.push_back(
        validation(file,
                   fmt::format("output references unknown step `{}`{}", pipeline.output->step,
                               did_you_mean(pipeline.output->step, id_names)),
                   steps_hint()));
  }
  // The cycle test passes over a dependency that names no step, so it runs whatever the
  // references gave: its finding comes after theirs.
  if (auto cycle = check_cycles(pipeline); !cycle) {
    auto& found = std::get<ConfigError::CycleDetected>(cycle.error().value);
    errors.push_back(cycle_error(pipeline, std::move(found.steps), file));
  }
}

// The project file of a declarative tool, relative to the root with forward slashes.
std::string relative_file(const std::filesystem::path& file, const std::filesystem::path& root) {
  std::filesystem::path relative = file.lexically_relative(root);
  return (relative.empty() ? file : relative).generic_string();
}

struct LoadedKinds {
  bool agents = true;
  bool tools = true;
};

// `open_tools`: set when the project has Python tool files, whose tools only running them names:
// a name no table here holds is left there, with what it is checked against once they are known.
void check_references(const Project& project, const std::filesystem::path& root,
                      std::optional<OpenToolReferences>* open_tools, LoadedKinds loaded,
                      std::vector<ConfigError>& errors) {
  std::vector<std::string> custom;
  for (const auto& [name, tool] : project.tools) custom.push_back(name);
  std::vector<std::string> servers;
  for (const McpServerConfig& server : project.config.mcp_servers) servers.push_back(server.name);
  const KnownTools known(custom, servers);
  if (open_tools != nullptr)
    *open_tools =
        OpenToolReferences{.custom_tools = custom, .mcp_servers = servers, .references = {}};

  // A declarative tool of a built-in's name would shadow it or be shadowed; either way an agent
  // listing the name could not tell which it gets.
  for (const auto& [name, tool] : project.tools)
    for (std::string_view builtin : KnownTools::builtin)
      if (name == builtin)
        errors.push_back(validation(
            relative_file(tool.source, root),
            fmt::format("declarative tool `{}` has the name of a built-in tool; give it a name "
                        "of its own",
                        name),
            ""));

  for (const auto& [name, agent] : project.agents)
    for (const std::string& tool : agent.tools) {
      if (!loaded.tools || known.contains(tool)) continue;
      if (open_tools != nullptr)
        (*open_tools)->references.push_back({.agent = name, .tool = tool});
      else
        errors.push_back(unknown_tool_error(name, tool, known));
    }
  for (const auto& [name, pipeline] : project.pipelines)
    check_pipeline(pipeline, project.agents, loaded.agents, errors);
}

// project.yml as read. A fault of the llm section stops the commands that call a model, and only
// them: the others read the project without the section, and the fault is kept as the refusal
// of every model call.
struct ProjectFile {
  ProjectConfig config;
  std::optional<std::string> llm_refusal;
};

std::expected<ProjectFile, ConfigError> read_project_file(const std::filesystem::path& project_file,
                                                          std::string_view raw,
                                                          const Expansion& expansion) {
  auto config = ProjectConfig::deserialize(expansion.text);
  if (config) return ProjectFile{.config = std::move(*config), .llm_refusal = std::nullopt};
  const std::string& path = config.error().path;
  if (path == "llm" || path.starts_with("llm.") || path.starts_with("llm[")) {
    if (auto without = ProjectConfig::deserialize_without(expansion.text, "llm"))
      return ProjectFile{
          .config = std::move(*without),
          .llm_refusal =
              read_failure<ProjectConfig>(project_file, raw, expansion, config.error()).message()};
  }
  return std::unexpected(read_failure<ProjectConfig>(project_file, raw, expansion, config.error()));
}

// The placeholders of project.yml left without a value, in text order up to the first outside
// the llm section, which is warned about. One in the llm section would be sent as the key or
// address itself: the first such gives the refusal of every model call, returned here.
std::optional<std::string> check_unresolved(const ProjectConfig& config, const Expansion& expansion,
                                            const std::filesystem::path& project_file,
                                            const WarningSink& warn) {
  const std::set<std::string> in_llm = placeholder_names_of(config.llm);
  std::optional<std::string> refusal;
  for (const std::string& name : expansion.unresolved) {
    if (in_llm.contains(name)) {
      if (!refusal)
        refusal = name.starts_with("env.")
                      ? fmt::format(
                            "environment variable `{}` is not set (`${{{}}}` in the llm section "
                            "of {})",
                            name.substr(4), name, project_file.string())
                      : fmt::format("`${{{}}}` in the llm section of {} has no value", name,
                                    project_file.string());
      continue;
    }
    if (warn)
      warn(
          fmt::format("unresolved template variable `${{{}}}` in {}; unresolved placeholders are "
                      "left as written",
                      name, project_file.string()));
    break;
  }
  return refusal;
}

// The entries of the connectors, outputs and approvals sections: their unknown keys warned about,
// each read as its record.
void check_entries(const ProjectConfig& config, const Expansion& expansion,
                   const std::filesystem::path& project_file, const WarningSink& warn,
                   std::vector<ConfigError>& errors) {
  for (const auto& [section, entries] :
       {std::pair{"connectors", &config.connectors}, std::pair{"outputs", &config.outputs},
        std::pair{"approvals", &config.approvals}})
    for (const yaml::Node& entry : *entries) {
      warn_each(warn, unknown_entry_key_warnings(section, entry, project_file));
      // An entry is read as its record when the project loads, as every other record is, so a
      // mistake in it is found by every command and not only when it starts.
      // A value still holding a placeholder without a value is left to the entry's start: the
      // placeholder is warned about above, and the commands that do not start the entry work.
      if (auto failure = entry_read_error(section, entry);
          failure && failure->find("${") == std::string::npos)
        errors.push_back(validation(
            "project.yml", *failure + empty_setting_hint(entry, expansion.empty_settings), ""));
    }
}

// The agent, pipeline and tool files of the project, expanded with `variables`, into `project`.
LoadedKinds load_records(const std::filesystem::path& root, const TemplateVariables& variables,
                         const WarningSink& warn, const WarningSink& unfilled, Project& project,
                         std::vector<ConfigError>& errors) {
  LoadedKinds loaded;
  loaded.agents = load_kind<AgentConfig>(
      root / "agents", "agent",
      [&](const auto& path) { return load_record_file<AgentConfig>(path, variables, warn); },
      project.agents, errors);
  load_kind<PipelineConfig>(
      root / "pipelines", "pipeline",
      [&](const auto& path) {
        return load_record_file<PipelineConfig>(path, variables, warn, unfilled);
      },
      project.pipelines, errors);
  loaded.tools = load_kind<ToolConfig>(
      root / "tools", "tool",
      [&](const auto& path) {
        auto tool = load_record_file<ToolConfig>(path, variables, warn);
        if (tool) tool->source = path;
        return tool;
      },
      project.tools, errors);
  return loaded;
}

}  // namespace

KnownTools::KnownTools(std::vector<std::string> custom_tools, std::vector<std::string> mcp_servers)
    : custom_tools_(std::move(custom_tools)), mcp_servers_(std::move(mcp_servers)) {}

bool KnownTools::contains(std::string_view name) const {
  for (std::string_view b : builtin)
    if (name == b) return true;
  for (const std::string& t : custom_tools_)
    if (name == t) return true;
  const std::optional<std::string_view> server = mcp_tool_server(name);
  if (!server) return false;
  for (const std::string& s : mcp_servers_)
    if (*server == s) return true;
  return false;
}

std::vector<std::string_view> KnownTools::names() const {
  std::vector<std::string_view> names(std::begin(builtin), std::end(builtin));
  names.insert(names.end(), custom_tools_.begin(), custom_tools_.end());
  return names;
}

ConfigError unknown_tool_error(std::string_view agent, std::string_view tool,
                               const KnownTools& known) {
  std::string suggestion = did_you_mean(tool, known.names());
  const std::vector<std::string>& servers = known.mcp_servers();
  if (suggestion.empty() && tool.starts_with("mcp__"))
    suggestion = servers.empty()
                     ? std::string("; no MCP server is configured (`mcp_servers` in project.yml)")
                     : fmt::format(
                           "; an MCP tool is named mcp__<server>__<tool>, with a "
                           "server of `mcp_servers`: {}",
                           fmt::join(servers, ", "));
  return validation(
      fmt::format("agents/{}.yml", agent),
      fmt::format("agent `{}` references unknown tool `{}`{}", agent, tool, suggestion),
      known.hint());
}

std::vector<ConfigError> check_open_tools(const OpenToolReferences& open,
                                          const std::vector<std::string>& python_tools) {
  std::vector<std::string> custom = open.custom_tools;
  custom.insert(custom.end(), python_tools.begin(), python_tools.end());
  const KnownTools known(std::move(custom), open.mcp_servers);
  std::vector<ConfigError> errors;
  for (const OpenToolReference& reference : open.references)
    if (!known.contains(reference.tool))
      errors.push_back(unknown_tool_error(reference.agent, reference.tool, known));
  return errors;
}

std::string KnownTools::hint() const {
  std::vector<std::string_view> names(std::begin(builtin), std::end(builtin));
  names.insert(names.end(), custom_tools_.begin(), custom_tools_.end());
  names.insert(names.end(), mcp_servers_.begin(), mcp_servers_.end());
  return fmt::format("known tools: {}", fmt::join(names, ", "));
}

void warn_on_stderr(std::string_view warning) {
  // A warning may quote what a file or a server said: shown escaped, its own line breaks kept.
  std::string line = fmt::format("warning: {}\n", util::terminal_text(warning));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const TemplateVariables& variables) {
  return load_record_file<PipelineConfig>(path, variables);
}

std::expected<Project, ConfigError> load_project(const std::filesystem::path& root,
                                                 const WarningSink& warn) {
  ProjectCheck check = check_project(root, warn, warn);
  if (!check.errors.empty()) return std::unexpected(std::move(check.errors.front()));
  return std::move(*check.project);
}

TemplateVariables project_variables(const ProjectConfig& config) {
  return build_variables(config);
}

ProjectCheck check_project(const std::filesystem::path& root, const WarningSink& warn,
                           const WarningSink& unfilled) {
  ProjectCheck check;
  const std::filesystem::path project_file = root / "project.yml";
  auto raw = read_text_file(project_file);
  if (!raw) {
    check.errors.push_back(std::move(raw.error()));
    return check;
  }

  // project.yml sees environment references only. One unresolvable placeholder must not leave
  // every ${env...} secret of the file as literal text: expand what resolves, keep the rest.
  const Expansion expansion = expand_placeholders(*raw, {});
  auto read = read_project_file(project_file, *raw, expansion);
  if (!read) {
    check.errors.push_back(std::move(read.error()));
    return check;
  }
  ProjectConfig& config = read->config;
  std::optional<std::string>& llm_refusal = read->llm_refusal;
  config.empty_settings = expansion.empty_settings;
  if (auto address = model_address_error(config.llm); address && !llm_refusal)
    llm_refusal = address->message();
  check.llm_fault = llm_refusal;
  if (auto unset = check_unresolved(config, expansion, project_file, warn); unset && !llm_refusal)
    llm_refusal = std::move(unset);

  warn_each(warn, unknown_key_warnings(ConfigFileKind::Project, expansion.text, project_file));
  check_entries(config, expansion, project_file, warn, check.errors);

  Project project{.config = std::move(config),
                  .agents = {},
                  .pipelines = {},
                  .tools = {},
                  .unresolved_llm_setting = std::move(llm_refusal)};
  check.variables = build_variables(project.config);
  const LoadedKinds loaded =
      load_records(root, check.variables, warn, unfilled, project, check.errors);
  check_references(project, root, python_tool_files(root).empty() ? nullptr : &check.open_tools,
                   loaded, check.errors);
  if (check.errors.empty()) check.project = std::move(project);
  return check;
}

}  // namespace velk::config
