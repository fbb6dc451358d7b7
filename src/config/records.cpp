// The tables of the file records (project, agent, pipeline and tool files) and their readers.

#include "config/agent_config.hpp"
#include "config/pipeline_config.hpp"
#include "config/policy_config.hpp"
#include "config/project_config.hpp"
#include "config/record_reader.hpp"
#include "config/unknown_keys.hpp"
#include "config/tool_config.hpp"

namespace velk::config::detail {

using P = Presence;
using TextList = ListR<TextR>;

// Each specialization builds its table once, as a function-local static, and returns a reference
// that stays valid for the rest of the program. Every entry pairs a member pointer with the reader
// type for that member, the YAML key and a presence marker.
template <>
const RecordSpec<PolicyConfig>& spec_of() {
  static const RecordSpec<PolicyConfig> s{
      "PolicyConfig",
      {field<&PolicyConfig::enabled, BoolR>("enabled", P::Default),
       field<&PolicyConfig::allow, TextList>("allow", P::Default),
       field<&PolicyConfig::deny, TextList>("deny", P::Default),
       field<&PolicyConfig::require_approval, TextList>("require_approval", P::Default)}};
  return s;
}

template <>
const RecordSpec<FileWriteContract>& spec_of() {
  static const RecordSpec<FileWriteContract> s{
      "FileWriteContract",
      {field<&FileWriteContract::allowed_dirs, TextList>("allowed_dirs", P::Default),
       field<&FileWriteContract::deny_patterns, TextList>("deny_patterns", P::Default)}};
  return s;
}

template <>
const RecordSpec<RateLimitConfig>& spec_of() {
  static const RecordSpec<RateLimitConfig> s{
      "RateLimitConfig",
      {field<&RateLimitConfig::shell_commands_per_minute, U32R>("shell_commands_per_minute",
                                                                P::Default),
       field<&RateLimitConfig::web_requests_per_minute, U32R>("web_requests_per_minute",
                                                              P::Default)}};
  return s;
}

// Both members are whole nested records, read through RecR with the FileWriteContract and
// RateLimitConfig types whose tables come just before this one.
template <>
const RecordSpec<ContractsConfig>& spec_of() {
  static const RecordSpec<ContractsConfig> s{
      "ContractsConfig",
      {field<&ContractsConfig::file_write, RecR<FileWriteContract>>("file_write", P::Default),
       field<&ContractsConfig::rate_limit, RecR<RateLimitConfig>>("rate_limit", P::Default)}};
  return s;
}

// Only provider and model are marked Required. Every Optional field in these tables, including the
// two here, is wrapped in OptR, and every OptR field is marked Optional.
template <>
const RecordSpec<LlmConfig>& spec_of() {
  static const RecordSpec<LlmConfig> s{
      "LlmConfig",
      {field<&LlmConfig::provider, TextR>("provider", P::Required),
       field<&LlmConfig::base_url, OptR<TextR>>("base_url", P::Optional),
       field<&LlmConfig::model, TextR>("model", P::Required),
       field<&LlmConfig::api_key, OptR<TextR>>("api_key", P::Optional)}};
  return s;
}

template <>
const RecordSpec<DefaultsConfig>& spec_of() {
  static const RecordSpec<DefaultsConfig> s{
      "DefaultsConfig",
      {field<&DefaultsConfig::timeout_secs, U64R>("timeout_secs", P::Default),
       field<&DefaultsConfig::max_iterations, UsizeR>("max_iterations", P::Default)}};
  return s;
}

template <>
const RecordSpec<ShellConfig>& spec_of() {
  static const RecordSpec<ShellConfig> s{
      "ShellConfig",
      {field<&ShellConfig::idle_timeout_seconds, U64R>("idle_timeout_seconds", P::Default),
       field<&ShellConfig::max_sessions, UsizeR>("max_sessions", P::Default),
       field<&ShellConfig::shell_path, TextR>("shell_path", P::Default),
       field<&ShellConfig::interactive, BoolR>("interactive", P::Default)}};
  return s;
}

template <>
const RecordSpec<ContextWindowConfig>& spec_of() {
  static const RecordSpec<ContextWindowConfig> s{
      "ContextWindowConfig",
      {field<&ContextWindowConfig::observation_window, UsizeR>("observation_window", P::Default),
       field<&ContextWindowConfig::soft_cap_chars, UsizeR>("soft_cap_chars", P::Default),
       field<&ContextWindowConfig::hard_cap_chars, UsizeR>("hard_cap_chars", P::Default),
       field<&ContextWindowConfig::min_tail_turns, UsizeR>("min_tail_turns", P::Default)}};
  return s;
}

// Nests the ShellConfig and ContextWindowConfig records; neither is wrapped in OptR here, unlike
// RuntimeConfig itself inside ProjectConfig.
template <>
const RecordSpec<RuntimeConfig>& spec_of() {
  static const RecordSpec<RuntimeConfig> s{
      "RuntimeConfig",
      {field<&RuntimeConfig::shell, RecR<ShellConfig>>("shell", P::Default),
       field<&RuntimeConfig::context, RecR<ContextWindowConfig>>("context", P::Default)}};
  return s;
}

template <>
const RecordSpec<LangfuseConfig>& spec_of() {
  static const RecordSpec<LangfuseConfig> s{
      "LangfuseConfig",
      {field<&LangfuseConfig::base_url, TextR>("base_url", P::Default),
       field<&LangfuseConfig::public_key, TextR>("public_key", P::Required),
       field<&LangfuseConfig::secret_key, TextR>("secret_key", P::Required),
       field<&LangfuseConfig::batch_size, UsizeR>("batch_size", P::Default),
       field<&LangfuseConfig::flush_interval_secs, U64R>("flush_interval_secs", P::Default)}};
  return s;
}

// langfuse is the only key. The whole record is wrapped in OptR, while the LangfuseConfig table
// itself marks public_key and secret_key Required.
template <>
const RecordSpec<ServicesConfig>& spec_of() {
  static const RecordSpec<ServicesConfig> s{
      "ServicesConfig",
      {field<&ServicesConfig::langfuse, OptR<RecR<LangfuseConfig>>>("langfuse", P::Optional)}};
  return s;
}

template <>
const RecordSpec<McpRestartConfig>& spec_of() {
  static const RecordSpec<McpRestartConfig> s{
      "McpRestartConfig",
      {field<&McpRestartConfig::max_restarts, OptR<U32R>>("max_restarts", P::Optional),
       field<&McpRestartConfig::backoff_secs, OptR<ListR<U64R>>>("backoff_secs", P::Optional)}};
  return s;
}

// name and command are Required, and command is a list of text. env is a text map, and every
// remaining key is wrapped in OptR.
template <>
const RecordSpec<McpServerConfig>& spec_of() {
  static const RecordSpec<McpServerConfig> s{
      "McpServerConfig",
      {field<&McpServerConfig::name, TextR>("name", P::Required),
       field<&McpServerConfig::command, TextList>("command", P::Required),
       field<&McpServerConfig::env, TextMapR>("env", P::Default),
       field<&McpServerConfig::allow, OptR<TextList>>("allow", P::Optional),
       field<&McpServerConfig::deny, OptR<TextList>>("deny", P::Optional),
       field<&McpServerConfig::requires_approval, OptR<BoolR>>("requires_approval", P::Optional),
       field<&McpServerConfig::init_timeout_secs, OptR<U64R>>("init_timeout_secs", P::Optional),
       field<&McpServerConfig::call_timeout_secs, OptR<U64R>>("call_timeout_secs", P::Optional),
       field<&McpServerConfig::restart, OptR<RecR<McpRestartConfig>>>("restart", P::Optional)}};
  return s;
}

// Entries reads connectors, outputs and approvals as lists of generic YAML nodes through GenericR,
// so these sections have no typed table of their own; the to_json overload for yaml::Node at the
// end writes such nodes back.
template <>
const RecordSpec<ProjectConfig>& spec_of() {
  using Entries = ListR<GenericR>;
  static const RecordSpec<ProjectConfig> s{
      "ProjectConfig",
      {field<&ProjectConfig::name, TextR>("name", P::Required),
       field<&ProjectConfig::schema_version, OptR<TextR>>("schema_version", P::Optional),
       field<&ProjectConfig::version, OptR<TextR>>("version", P::Optional),
       field<&ProjectConfig::variables, TextMapR>("variables", P::Default),
       field<&ProjectConfig::llm, OptR<RecR<LlmConfig>>>("llm", P::Optional),
       field<&ProjectConfig::defaults, RecR<DefaultsConfig>>("defaults", P::Default),
       field<&ProjectConfig::policy, RecR<PolicyConfig>>("policy", P::Default),
       field<&ProjectConfig::contracts, RecR<ContractsConfig>>("contracts", P::Default),
       field<&ProjectConfig::runtime, OptR<RecR<RuntimeConfig>>>("runtime", P::Optional),
       field<&ProjectConfig::services, OptR<RecR<ServicesConfig>>>("services", P::Optional),
       field<&ProjectConfig::mcp_servers, ListR<RecR<McpServerConfig>>>("mcp_servers", P::Default),
       field<&ProjectConfig::connectors, Entries>("connectors", P::Default),
       field<&ProjectConfig::outputs, Entries>("outputs", P::Default),
       field<&ProjectConfig::approvals, Entries>("approvals", P::Default),
       field<&ProjectConfig::default_approval_channel, OptR<TextR>>("default_approval_channel",
                                                                    P::Optional),
       field<&ProjectConfig::store, OptR<TextR>>("store", P::Optional)}};
  return s;
}

// policy reuses the PolicyConfig table, wrapped in OptR here, whereas ProjectConfig holds the same
// record as a Default field.
template <>
const RecordSpec<AgentConfig>& spec_of() {
  static const RecordSpec<AgentConfig> s{
      "AgentConfig",
      {field<&AgentConfig::name, TextR>("name", P::Required),
       field<&AgentConfig::description, OptR<TextR>>("description", P::Optional),
       field<&AgentConfig::model, OptR<TextR>>("model", P::Optional),
       field<&AgentConfig::system_prompt, OptR<TextR>>("system_prompt", P::Optional),
       field<&AgentConfig::tools, TextList>("tools", P::Default),
       field<&AgentConfig::max_iterations, OptR<UsizeR>>("max_iterations", P::Optional),
       field<&AgentConfig::timeout_secs, OptR<U64R>>("timeout_secs", P::Optional),
       field<&AgentConfig::policy, OptR<RecR<PolicyConfig>>>("policy", P::Optional)}};
  return s;
}

template <>
const RecordSpec<PipelineInput>& spec_of() {
  static const RecordSpec<PipelineInput> s{
      "PipelineInput",
      {field<&PipelineInput::name, TextR>("name", P::Required),
       field<&PipelineInput::type, TextR>("type", P::Default),
       field<&PipelineInput::required, BoolR>("required", P::Default)}};
  return s;
}

// depends_on is only read as a list of text; nothing in this table checks its entries against the
// id values of other steps.
template <>
const RecordSpec<PipelineStep>& spec_of() {
  static const RecordSpec<PipelineStep> s{
      "PipelineStep",
      {field<&PipelineStep::id, TextR>("id", P::Required),
       field<&PipelineStep::agent, TextR>("agent", P::Required),
       field<&PipelineStep::task, TextR>("task", P::Required),
       field<&PipelineStep::depends_on, TextList>("depends_on", P::Default)}};
  return s;
}

template <>
const RecordSpec<PipelineOutput>& spec_of() {
  static const RecordSpec<PipelineOutput> s{
      "PipelineOutput", {field<&PipelineOutput::step, TextR>("step", P::Required)}};
  return s;
}

// steps is the only Required list here. output names a step only as text, through the single step
// field of PipelineOutput.
template <>
const RecordSpec<PipelineConfig>& spec_of() {
  static const RecordSpec<PipelineConfig> s{
      "PipelineConfig",
      {field<&PipelineConfig::name, TextR>("name", P::Required),
       field<&PipelineConfig::description, OptR<TextR>>("description", P::Optional),
       field<&PipelineConfig::inputs, ListR<RecR<PipelineInput>>>("inputs", P::Default),
       field<&PipelineConfig::steps, ListR<RecR<PipelineStep>>>("steps", P::Required),
       field<&PipelineConfig::output, OptR<RecR<PipelineOutput>>>("output", P::Optional),
       field<&PipelineConfig::approval_channel, OptR<TextR>>("approval_channel", P::Optional)}};
  return s;
}

// ---- the tool file ----------------------------------------------------------------------------

namespace {

// The position of each name is its HttpMethod value. HttpMethodR::read casts the matching index to
// the enum, and http_method_name indexes back, so the enum's values and this order must stay in
// step; for example "PATCH" at index 3 becomes static_cast<HttpMethod>(3).
constexpr std::string_view method_names[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

}  // namespace

struct HttpMethodR {
  using type = HttpMethod;
  // Only a scalar that resolves to a YAML string is compared, and the match is exact and
  // case-sensitive, so get or a numeric scalar fails. A string outside the five names fails, and
  // all five names are passed to unknown_variant as the accepted ones.
  static Status read(const Ctx&, const Node& n, HttpMethod& out) {
    if (!n.is_scalar() || n.resolve().kind != yaml::ScalarKind::String)
      return fail(invalid_type(n, "string or map"), n);
    for (std::size_t i = 0; i < std::size(method_names); ++i)
      if (n.text == method_names[i]) {
        out = static_cast<HttpMethod>(i);
        return {};
      }
    return fail(unknown_variant(n.text, {std::begin(method_names), std::end(method_names)}), n);
  }
  // Writes the name through http_method_name, so a method that was read serializes to the same
  // text it was read from.
  static Json to_json(HttpMethod m) { return std::string(http_method_name(m)); }
};

// Field order matters here: read_variant maps positional elements onto this list in order, so
// method and url come first, matching the required count of 2 passed for Http.
template <>
const RecordSpec<ImplementationConfig::Http>& spec_of() {
  using H = ImplementationConfig::Http;
  static const RecordSpec<H> s{"ImplementationConfig::Http",
                               {field<&H::method, HttpMethodR>("method", P::Required),
                                field<&H::url, TextR>("url", P::Required),
                                field<&H::headers, TextMapR>("headers", P::Default),
                                field<&H::body_template, OptR<TextR>>("body_template", P::Optional),
                                field<&H::timeout_secs, OptR<U64R>>("timeout_secs", P::Optional)}};
  return s;
}

// command_template comes first, matching the required count of 1 passed for Shell in positional
// form.
template <>
const RecordSpec<ImplementationConfig::Shell>& spec_of() {
  using S = ImplementationConfig::Shell;
  static const RecordSpec<S> s{"ImplementationConfig::Shell",
                               {field<&S::command_template, TextR>("command_template", P::Required),
                                field<&S::timeout_secs, OptR<U64R>>("timeout_secs", P::Optional)}};
  return s;
}

namespace {

// Stage 2 of an internally tagged union: the variant's fields from what stage 1 kept, either
// the other entries of the mapping or the positional elements after the tag.
template <class V>
Status read_variant(const Ctx& c, const Node& kept, bool positional, std::size_t required,
                    std::string_view expecting, V& out) {
  const auto& spec = spec_of<V>();
  // Mapping form: the kept entries, with kind already removed, go to the ordinary record reader
  // with the variant's table.
  if (!positional) return read_record(c, kept, out, spec);
  // Positional form resets out first, so any field beyond the supplied elements keeps the value of
  // a default-constructed V.
  out = V{};
  const auto& items = kept.items;
  // required is the number of leading Required fields in the variant's table, so positional input
  // must supply at least those. For example, ["http", "GET"] leaves one kept item and fails with
  // length 1.
  if (items.size() < required)
    return fail(fmt::format("invalid length {}, expected {}", items.size(), expecting), kept);
  // The upper bound is the table size: Http accepts up to 5 elements after the tag, and Shell
  // accepts up to 2.
  if (items.size() > spec.fields.size())
    return fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()),
                kept);
  // Elements map to fields by their position in the table, so reordering a table's entries changes
  // the positional format. Reading stops at the first field that fails.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto s = spec.fields[i].read(c, items[i], out); !s) return s;
  return {};
}

}  // namespace

// Reader for the tool implementation union, with the same type/read/to_json shape as the other
// reader types given to field. The variant is chosen by a kind entry in mapping form, or by the
// first element in sequence form.
struct ImplementationR {
  using type = ImplementationConfig;
  static Status read(const Ctx&, const Node& n, ImplementationConfig& out) {
    // Every failure inside the union is reported at the union's own node.
    auto s = read_inner(n, out);
    if (!s) return fail(s.error().message, n);
    return {};
  }

  static Status read_inner(const Node& n, ImplementationConfig& out) {
    constexpr std::string_view expected = "internally tagged enum ImplementationConfig";
    // A YAML tag on the union node itself is rejected before its shape is examined.
    if (n.has_custom_tag()) return fail(invalid_type_enum(n, expected), n);
    if (!n.is_mapping() && !n.is_sequence()) return fail(invalid_type(n, expected), n);
    // Variant fields are read with a fresh Content-mode context; the context passed to read by the
    // caller is never used.
    const Ctx content{Mode::Content};
    Node kept;
    const Node* tag = nullptr;
    // kept is a node built here to hold what remains once the tag is taken out. It owns copies of
    // the entries or items, while tag points into n.
    bool positional = n.is_sequence();
    if (positional) {
      // Only the first element may satisfy has_tag_inside, and the address comparison exempts
      // exactly that element. On an empty sequence this loop does nothing, and the emptiness check
      // follows it.
      for (const auto& i : n.items)
        if (has_tag_inside(i) && &i != &n.items.front())
          return fail(std::string(enum_input_message), n);
      if (n.items.empty()) return fail(missing_field("kind"), n);
      tag = &n.items.front();
      kept.kind = yaml::NodeKind::Sequence;
      // For example, ["shell", "ls {dir}"] gives the tag "shell" and kept ["ls {dir}"].
      kept.items.assign(n.items.begin() + 1, n.items.end());
    } else {
      kept.kind = yaml::NodeKind::Mapping;
      for (const auto& e : n.entries) {
        // A key counts as the tag only when it resolves to a string scalar spelled exactly kind.
        // The tag entry's value is exempt from the has_tag_inside check that every other value and
        // every key must pass.
        bool is_tag = e.key.is_scalar() && e.key.resolve().kind == yaml::ScalarKind::String &&
                      e.key.text == "kind";
        if (has_tag_inside(e.key) || (!is_tag && has_tag_inside(e.value)))
          return fail(std::string(enum_input_message), n);
        if (is_tag) {
          // A second kind entry is an error rather than replacing the first.
          if (tag) return fail(duplicate_field("kind"), n);
          tag = &e.value;
        } else {
          // Non-tag entries are copied in their original order, so the record reader sees them as
          // written.
          kept.entries.push_back(e);
        }
      }
      if (!tag) return fail(missing_field("kind"), n);
    }
    // The tag's raw text is compared without checking how the scalar resolves, and only http and
    // shell are recognized.
    if (!tag->is_scalar()) return fail(invalid_type(*tag, "variant identifier"), n);
    if (tag->text == "http") {
      // The variant is built in a local and moved into out only on success, so out is left
      // unchanged when a field fails. For example, {kind: http, method: GET, url: x} reaches
      // read_variant as {method: GET, url: x}.
      ImplementationConfig::Http h;
      if (auto s = read_variant(content, kept, positional, 2,
                                "struct variant ImplementationConfig::Http with 4 elements", h);
          !s)
        return s;
      out.value = std::move(h);
      return {};
    }
    if (tag->text == "shell") {
      ImplementationConfig::Shell sh;
      if (auto s = read_variant(content, kept, positional, 1,
                                "struct variant ImplementationConfig::Shell with 2 elements", sh);
          !s)
        return s;
      out.value = std::move(sh);
      return {};
    }
    // Any other tag text fails, and both accepted names are passed to unknown_variant.
    return fail(unknown_variant(tag->text, {"http", "shell"}), n);
  }

  // Serializes the active alternative through its record reader and starts from an object holding
  // only kind, then copies every field in. The result is the mapping form {kind: http, method:
  // ..., url: ...} that read_inner accepts.
  static Json to_json(const ImplementationConfig& v) {
    if (const auto* h = std::get_if<ImplementationConfig::Http>(&v.value)) {
      Json j = RecR<ImplementationConfig::Http>::to_json(*h);
      Json out = {{"kind", "http"}};
      for (auto& [k, x] : j.items()) out[k] = x;
      return out;
    }
    // Anything that is not Http is taken as Shell; std::get throws std::bad_variant_access if the
    // variant holds anything else.
    Json j =
        RecR<ImplementationConfig::Shell>::to_json(std::get<ImplementationConfig::Shell>(v.value));
    Json out = {{"kind", "shell"}};
    for (auto& [k, x] : j.items()) out[k] = x;
    return out;
  }
};

// implementation goes through ImplementationR, so any failure inside it is reported at the
// implementation node. parameters is read through JsonR.
template <>
const RecordSpec<ToolConfig>& spec_of() {
  static const RecordSpec<ToolConfig> s{
      "ToolConfig",
      {field<&ToolConfig::name, TextR>("name", P::Required),
       field<&ToolConfig::description, TextR>("description", P::Required),
       field<&ToolConfig::parameters, JsonR>("parameters", P::Required),
       field<&ToolConfig::requires_approval, OptR<BoolR>>("requires_approval", P::Optional),
       field<&ToolConfig::implementation, ImplementationR>("implementation", P::Required)}};
  return s;
}

}  // namespace velk::config::detail

namespace velk::config {

// Inverse of HttpMethodR::read: the enum value is used directly as an index into method_names, so
// for example the value 1 gives POST.
std::string_view http_method_name(HttpMethod method) {
  return detail::method_names[static_cast<std::size_t>(method)];
}

// Defines T::deserialize for each listed type as a call to deserialize_text<T> on the whole text.
// PipelineInput, PipelineStep, PipelineOutput and ImplementationConfig get no such member here,
// only the to_json overloads below.
#define VELK_CONFIG_DESERIALIZE(T)                                    \
  std::expected<T, ReadError> T::deserialize(std::string_view text) { \
    return detail::deserialize_text<T>(text);                         \
  }
// Parses the document, removes one top-level section by key, then reads what remains as a
// ProjectConfig.
std::expected<ProjectConfig, ReadError> ProjectConfig::deserialize_without(
    std::string_view text, std::string_view section) {
  auto doc = yaml::parse_document(text);
  // A parse error keeps its message, path and mark unchanged in the ReadError.
  if (!doc)
    return std::unexpected(ReadError{doc.error().message, doc.error().path, doc.error().mark});
  // Only a mapping root is filtered, and any other root goes to the record reader unchanged. Every
  // entry whose key is a scalar with exactly that text is removed, duplicates included. For
  // example, section llm drops the llm block, so the reader sees the document as if that key had
  // never been written.
  if (doc->is_mapping())
    std::erase_if(doc->entries, [&](const yaml::MapEntry& e) {
      return e.key.is_scalar() && e.key.text == section;
    });
  ProjectConfig out{};
  // The record is read in Text mode, and any reader error is converted through to_read_error.
  if (auto s = detail::RecR<ProjectConfig>::read(detail::Ctx{detail::Mode::Text}, *doc, out); !s)
    return std::unexpected(detail::to_read_error(s.error()));
  return out;
}

VELK_CONFIG_DESERIALIZE(PolicyConfig)
VELK_CONFIG_DESERIALIZE(FileWriteContract)
VELK_CONFIG_DESERIALIZE(RateLimitConfig)
VELK_CONFIG_DESERIALIZE(ContractsConfig)
VELK_CONFIG_DESERIALIZE(LlmConfig)
VELK_CONFIG_DESERIALIZE(DefaultsConfig)
VELK_CONFIG_DESERIALIZE(ShellConfig)
VELK_CONFIG_DESERIALIZE(ContextWindowConfig)
VELK_CONFIG_DESERIALIZE(RuntimeConfig)
VELK_CONFIG_DESERIALIZE(LangfuseConfig)
VELK_CONFIG_DESERIALIZE(ServicesConfig)
VELK_CONFIG_DESERIALIZE(McpRestartConfig)
VELK_CONFIG_DESERIALIZE(McpServerConfig)
VELK_CONFIG_DESERIALIZE(ProjectConfig)
VELK_CONFIG_DESERIALIZE(AgentConfig)
VELK_CONFIG_DESERIALIZE(PipelineConfig)
VELK_CONFIG_DESERIALIZE(ToolConfig)
#undef VELK_CONFIG_DESERIALIZE

std::vector<std::string> unknown_key_warnings(ConfigFileKind kind, std::string_view text,
                                              const std::filesystem::path& file) {
  // The file kind selects which record type's table is walked for unknown keys. A kind outside
  // these four cases leaves the list empty, so no warnings are produced.
  std::vector<detail::UnknownKey> unknown;
  switch (kind) {
    case ConfigFileKind::Project:
      unknown = detail::unknown_keys_of_text<ProjectConfig>(text);
      break;
    case ConfigFileKind::Agent:
      unknown = detail::unknown_keys_of_text<AgentConfig>(text);
      break;
    case ConfigFileKind::Pipeline:
      unknown = detail::unknown_keys_of_text<PipelineConfig>(text);
      break;
    case ConfigFileKind::Tool:
      unknown = detail::unknown_keys_of_text<ToolConfig>(text);
      break;
  }
  std::vector<std::string> warnings;
  // One warning per unknown key, in the order found, each built with the file path as a string.
  for (const auto& key : unknown)
    warnings.push_back(detail::unknown_key_warning(key, file.string()));
  return warnings;
}

}  // namespace velk::config

#include "config/record_json.hpp"

namespace velk::config {

// Defines one to_json overload per listed type, each going through RecR for that record.
#define VELK_CONFIG_TO_JSON(T)                 \
  nlohmann::ordered_json to_json(const T& v) { \
    return detail::RecR<T>::to_json(v);        \
  }
VELK_CONFIG_TO_JSON(PolicyConfig)
VELK_CONFIG_TO_JSON(FileWriteContract)
VELK_CONFIG_TO_JSON(RateLimitConfig)
VELK_CONFIG_TO_JSON(ContractsConfig)
VELK_CONFIG_TO_JSON(LlmConfig)
VELK_CONFIG_TO_JSON(DefaultsConfig)
VELK_CONFIG_TO_JSON(ShellConfig)
VELK_CONFIG_TO_JSON(ContextWindowConfig)
VELK_CONFIG_TO_JSON(RuntimeConfig)
VELK_CONFIG_TO_JSON(LangfuseConfig)
VELK_CONFIG_TO_JSON(ServicesConfig)
VELK_CONFIG_TO_JSON(McpRestartConfig)
VELK_CONFIG_TO_JSON(McpServerConfig)
VELK_CONFIG_TO_JSON(ProjectConfig)
VELK_CONFIG_TO_JSON(AgentConfig)
VELK_CONFIG_TO_JSON(PipelineInput)
VELK_CONFIG_TO_JSON(PipelineStep)
VELK_CONFIG_TO_JSON(PipelineOutput)
VELK_CONFIG_TO_JSON(PipelineConfig)
VELK_CONFIG_TO_JSON(ToolConfig)
#undef VELK_CONFIG_TO_JSON

nlohmann::ordered_json to_json(const ImplementationConfig& v) {
  // Delegates to the union's own writer, which puts the kind entry first.
  return detail::ImplementationR::to_json(v);
}

// Generic YAML nodes, such as the connectors, outputs and approvals entries of ProjectConfig, are
// converted by GenericR.
nlohmann::ordered_json to_json(const yaml::Node& v) {
  return detail::GenericR::to_json(v);
}

}  // namespace velk::config
