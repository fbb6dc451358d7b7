// The tables of connector, output and approval entries and their readers. Entries are generic
// values read in value mode: scalars keep their resolved kind, tags are looked through (except
// where a tagged union refuses them), errors are bare messages.

#include "config/approval_config.hpp"
#include "config/connector_config.hpp"
#include "config/output_config.hpp"
#include "config/record_json.hpp"
#include "config/record_reader.hpp"
#include "config/unknown_keys.hpp"

namespace velk::config::detail {

using P = Presence;
using OptText = OptR<TextR>;
using TextList = ListR<TextR>;

// Each field pairs a member with its key, a reader and a presence; `content` is the one key a cron
// entry must give.
template <>
const RecordSpec<CronConfig>& spec_of() {
  // A function-local static, so the table is built once on first use and shared by every later
  // read.
  static const RecordSpec<CronConfig> s{
      "CronConfig",
      {field<&CronConfig::name, OptText>("name", P::Optional),
       field<&CronConfig::every_secs, OptR<U64R>>("every_secs", P::Optional),
       field<&CronConfig::at, OptText>("at", P::Optional),
       field<&CronConfig::stream_id, OptText>("stream_id", P::Optional),
       field<&CronConfig::content, TextR>("content", P::Required),
       field<&CronConfig::pipeline, OptText>("pipeline", P::Optional),
       field<&CronConfig::pipeline_input, TextR>("pipeline_input", P::Default)}};
  return s;
}

template <>
const RecordSpec<StdinConfig>& spec_of() {
  static const RecordSpec<StdinConfig> s{
      "StdinConfig",
      {field<&StdinConfig::name, OptText>("name", P::Optional),
       field<&StdinConfig::stream_id, OptText>("stream_id", P::Optional),
       field<&StdinConfig::pipeline, OptText>("pipeline", P::Optional),
       field<&StdinConfig::pipeline_input, TextR>("pipeline_input", P::Default)}};
  return s;
}

// The file-read mode: a variant name as text, or a tag naming the variant over a null value.
struct FileReadModeR {
  using type = FileReadMode;
  // A name's index is the enumerator's value, "lines" 0 and "whole" 1; both read (the cast) and
  // to_json (the index) depend on this order matching FileReadMode.
  static constexpr std::string_view names[] = {"lines", "whole"};
  static Status read(const Ctx&, const Node& n, FileReadMode& out) {
    std::string name;
    // A custom tag takes precedence over the text, so the tag names the variant and the scalar
    // under it must be null; any scalar that does not resolve to a string, such as 5, fails as the
    // wrong type.
    if (n.has_custom_tag()) {
      name = n.tag_name();
    } else if (n.is_scalar() && n.resolve().kind == yaml::ScalarKind::String) {
      name = n.text;
    } else {
      return fail(invalid_type(n, "a Value::Tagged enum"), n);
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (name != names[i]) continue;
      // `!whole ~` reads Whole, while `!whole x` names a known variant but carries a value and
      // fails as not a unit variant.
      if (n.has_custom_tag() && !(n.is_scalar() && n.resolve().kind == yaml::ScalarKind::Null))
        return fail(invalid_type(n, "unit variant"), n);
      out = static_cast<FileReadMode>(i);
      return {};
    }
    // A name matching neither, such as "all", fails with the list of accepted names.
    return fail(unknown_variant(name, {std::begin(names), std::end(names)}), n);
  }
  static Json to_json(FileReadMode m) { return std::string(names[static_cast<std::size_t>(m)]); }
};

template <>
const RecordSpec<FileReadConfig>& spec_of() {
  static const RecordSpec<FileReadConfig> s{
      "FileReadConfig",
      {field<&FileReadConfig::name, OptText>("name", P::Optional),
       field<&FileReadConfig::path, TextR>("path", P::Required),
       field<&FileReadConfig::mode, FileReadModeR>("mode", P::Default),
       field<&FileReadConfig::stream_id, OptText>("stream_id", P::Optional),
       field<&FileReadConfig::pipeline, OptText>("pipeline", P::Optional),
       field<&FileReadConfig::pipeline_input, TextR>("pipeline_input", P::Default),
       field<&FileReadConfig::max_bytes, U64R>("max_bytes", P::Default)}};
  return s;
}

template <>
const RecordSpec<PollExtract>& spec_of() {
  static const RecordSpec<PollExtract> s{
      "PollExtract",
      {field<&PollExtract::items, TextR>("items", P::Required),
       field<&PollExtract::stream_id, TextR>("stream_id", P::Required),
       field<&PollExtract::content, TextR>("content", P::Required),
       field<&PollExtract::user, OptText>("user", P::Optional)}};
  return s;
}

template <>
const RecordSpec<CursorConfig>& spec_of() {
  static const RecordSpec<CursorConfig> s{
      "CursorConfig",
      {field<&CursorConfig::param, TextR>("param", P::Required),
       field<&CursorConfig::from_item, TextR>("from_item", P::Required),
       field<&CursorConfig::plus_one, BoolR>("plus_one", P::Default),
       field<&CursorConfig::persist, BoolR>("persist", P::Default)}};
  return s;
}

namespace {

// A generic value as JSON, as an untagged union buffers it: keys must be text.
Status value_to_json(const Node& n, nlohmann::json& out) {
  // Read in Content mode whatever mode the caller used, and each attempt below converts its own
  // part of the value.
  return JsonR::read_buffered(Ctx{Mode::Content}, n, out);
}

// One form of the untagged filter rule: a mapping holding `key`, or a sequence of exactly one
// element standing for the rule's single field.
const Node* rule_field(const Node& n, std::string_view key) {
  // In a mapping, the first entry whose key is text equal to `key` gives the field; keys of other
  // kinds are passed over.
  if (n.is_mapping()) {
    for (const auto& e : n.entries)
      if (e.key.is_scalar() && e.key.resolve().kind == yaml::ScalarKind::String &&
          e.key.text == key)
        return &e.value;
    return nullptr;
  }
  // A one-element sequence stands for the field whatever `key` is, so `[[1, 2]]` reads as one_of
  // [1, 2] and `[5]`, failing as one_of because 5 is no sequence, reads as equals 5.
  if (n.is_sequence() && n.items.size() == 1) return &n.items.front();
  return nullptr;
}

// One element that cannot become JSON drops the whole attempt rather than failing, so the equals
// form still gets its turn.
std::optional<FilterRule> try_one_of(const Node& n) {
  const Node* list = rule_field(n, "one_of");
  if (!list || !list->is_sequence()) return std::nullopt;
  FilterRule::OneOf rule;
  for (const auto& item : list->items) {
    nlohmann::json v;
    if (!value_to_json(item, v)) return std::nullopt;
    rule.one_of.push_back(std::move(v));
  }
  return FilterRule{rule};
}

// Any value that converts to JSON is accepted, null included.
std::optional<FilterRule> try_equals(const Node& n) {
  const Node* value = rule_field(n, "equals");
  if (!value) return std::nullopt;
  FilterRule::Equals rule;
  if (!value_to_json(*value, rule.equals)) return std::nullopt;
  return FilterRule{rule};
}

}  // namespace

// Reads one filter rule as an untagged union: the one_of form is tried first, then equals, and the
// first that fits wins.
struct FilterRuleR {
  using type = FilterRule;
  static Status read(const Ctx&, const Node& n, FilterRule& out) {
    // Buffering the value for the two attempts cannot hold a tagged value.
    if (has_tag_inside(n)) return fail(std::string(enum_input_message), n);
    // Order matters: a mapping with both `one_of` (a sequence) and `equals` reads as OneOf and its
    // `equals` is dropped.
    if (auto r = try_one_of(n)) {
      out = std::move(*r);
      return {};
    }
    if (auto r = try_equals(n)) {
      out = std::move(*r);
      return {};
    }
    // Reached also by a mapping whose `one_of` is not a sequence and which has no `equals` key.
    return fail("data did not match any variant of untagged enum FilterRule", n);
  }
  // Written as a single-key mapping naming the variant, the shape the one_of and equals attempts
  // above read.
  static Json to_json(const FilterRule& r) {
    if (const auto* o = std::get_if<FilterRule::OneOf>(&r.rule)) {
      Json list = Json::array();
      for (const auto& v : o->one_of) list.push_back(JsonR::to_json(v));
      return Json{{"one_of", list}};
    }
    return Json{{"equals", JsonR::to_json(std::get<FilterRule::Equals>(r.rule).equals)}};
  }
};

// Nested records are read through RecR, the optional cursor through OptR, and each `filter` entry
// through FilterRuleR inside MapR, so a bad rule fails the whole entry.
template <>
const RecordSpec<HttpPollConfig>& spec_of() {
  static const RecordSpec<HttpPollConfig> s{
      "HttpPollConfig",
      {field<&HttpPollConfig::name, OptText>("name", P::Optional),
       field<&HttpPollConfig::url, TextR>("url", P::Required),
       field<&HttpPollConfig::method, TextR>("method", P::Default),
       field<&HttpPollConfig::headers, TextMapR>("headers", P::Default),
       field<&HttpPollConfig::interval_secs, U64R>("interval_secs", P::Default),
       field<&HttpPollConfig::extract, RecR<PollExtract>>("extract", P::Required),
       field<&HttpPollConfig::cursor, OptR<RecR<CursorConfig>>>("cursor", P::Optional),
       field<&HttpPollConfig::filter, MapR<FilterRuleR>>("filter", P::Default),
       field<&HttpPollConfig::pipeline, OptText>("pipeline", P::Optional),
       field<&HttpPollConfig::pipeline_input, TextR>("pipeline_input", P::Default),
       field<&HttpPollConfig::max_bytes, U64R>("max_bytes", P::Default)}};
  return s;
}

// ---- webhook --------------------------------------------------------------------------------

template <>
const RecordSpec<ExtractConfig>& spec_of() {
  // Both JSONPath keys `stream_id` and `content` must be given; `user` and `correlation_id` may be
  // left out.
  static const RecordSpec<ExtractConfig> s{
      "ExtractConfig",
      {field<&ExtractConfig::stream_id, TextR>("stream_id", P::Required),
       field<&ExtractConfig::content, TextR>("content", P::Required),
       field<&ExtractConfig::user, OptText>("user", P::Optional),
       field<&ExtractConfig::correlation_id, OptText>("correlation_id", P::Optional)}};
  return s;
}

template <>
const RecordSpec<AuthConfig::Bearer>& spec_of() {
  using B = AuthConfig::Bearer;
  // The variant records hold no `type` field; AuthR strips it before reading them.
  static const RecordSpec<B> s{"AuthConfig::Bearer",
                               {field<&B::token, TextR>("token", P::Required)}};
  return s;
}

template <>
const RecordSpec<AuthConfig::Hmac>& spec_of() {
  using H = AuthConfig::Hmac;
  static const RecordSpec<H> s{"AuthConfig::Hmac",
                               {field<&H::header, TextR>("header", P::Required),
                                field<&H::secret, TextR>("secret", P::Required),
                                field<&H::prefix, OptText>("prefix", P::Optional)}};
  return s;
}

namespace {

constexpr std::string_view auth_kinds[] = {"none", "bearer", "hmac"};

}  // namespace

// Reads the webhook auth as an internally tagged union: the `type` entry picks the variant and the
// other text-keyed entries are copied into `kept`, which is then read as that variant's record.
struct AuthR {
  using type = AuthConfig;
  static Status read(const Ctx&, const Node& n, AuthConfig& out) {
    constexpr std::string_view expected = "internally tagged enum AuthConfig";
    // A tag on the auth mapping itself is refused before its shape is looked at; anything not a
    // mapping fails as the wrong type.
    if (n.has_custom_tag()) return fail(invalid_type_enum(n, expected), n);
    if (!n.is_mapping()) return fail(invalid_type(n, expected), n);
    Node kept;
    kept.kind = yaml::NodeKind::Mapping;
    std::optional<int> kind;
    for (const auto& e : n.entries) {
      // A tag in any key, or in any value except that of `type`, refuses the whole mapping, since
      // `kept` buffers the entries to be read again.
      if (has_tag_inside(e.key)) return fail(std::string(enum_input_message), n);
      bool is_type = e.key.is_scalar() && e.key.resolve().kind == yaml::ScalarKind::String &&
                     e.key.text == "type";
      if (is_type) {
        // A second `type` key fails as a duplicate even when it names the same kind.
        if (kind) return fail(duplicate_field("type"), n);
        auto k = read_auth_kind_node(e.value);
        // The kind error is passed on as it is, so it points at the `type` value and not at the
        // auth mapping.
        if (!k) return std::unexpected(k.error());
        kind = *k;
        continue;
      }
      if (has_tag_inside(e.value)) return fail(std::string(enum_input_message), n);
      // Keys that are not text cannot name a field of any kind: passed over.
      if (e.key.is_scalar() && e.key.resolve().kind == yaml::ScalarKind::String)
        kept.entries.push_back(e);
    }
    // A mapping without `type` fails even if its other keys would fit one variant alone.
    if (!kind) return fail(missing_field("type"), n);
    // The variant record is read in Content mode whatever Ctx this read got, and its error keeps
    // only the message, placed at the auth mapping.
    const Ctx content{Mode::Content};
    switch (*kind) {
      case 1: {
        AuthConfig::Bearer b;
        if (auto s = read_record(content, kept, b, spec_of<AuthConfig::Bearer>()); !s)
          return fail(s.error().message, n);
        out.kind = std::move(b);
        return {};
      }
      case 2: {
        AuthConfig::Hmac h;
        if (auto s = read_record(content, kept, h, spec_of<AuthConfig::Hmac>()); !s)
          return fail(s.error().message, n);
        out.kind = std::move(h);
        return {};
      }
      // Kind 0, none: `kept` is not read, so `type: none` with a stray `token` key still gives
      // None without error.
      default:
        out.kind = AuthConfig::None{};
        return {};
    }
  }

  // The kind number is the name's index in auth_kinds, so "bearer" gives 1; a value that is not a
  // string scalar, such as `type: 1`, fails as a variant identifier.
  static std::expected<int, Fail> read_auth_kind_node(const Node& v) {
    if (!v.is_scalar() || v.resolve().kind != yaml::ScalarKind::String)
      return std::unexpected(Fail{invalid_type(v, "variant identifier"), &v});
    for (std::size_t i = 0; i < std::size(auth_kinds); ++i)
      if (v.text == auth_kinds[i]) return static_cast<int>(i);
    return std::unexpected(
        Fail{unknown_variant(v.text, {std::begin(auth_kinds), std::end(auth_kinds)}), &v});
  }

  // Writes `type` first and then the variant's fields, the form read above; for hmac the `prefix`
  // key is always written, its value from OptText::to_json.
  static Json to_json(const AuthConfig& a) {
    if (const auto* b = std::get_if<AuthConfig::Bearer>(&a.kind)) {
      Json j = {{"type", "bearer"}};
      j["token"] = b->token;
      return j;
    }
    if (const auto* h = std::get_if<AuthConfig::Hmac>(&a.kind)) {
      Json j = {{"type", "hmac"}};
      j["header"] = h->header;
      j["secret"] = h->secret;
      j["prefix"] = OptText::to_json(h->prefix);
      return j;
    }
    return Json{{"type", "none"}};
  }
};

template <>
const RecordSpec<HttpInboundConfig>& spec_of() {
  // `port` is required; an absent `auth` leaves the member's default, which is None because a
  // std::variant default-constructs its first alternative.
  static const RecordSpec<HttpInboundConfig> s{
      "HttpInboundConfig",
      {field<&HttpInboundConfig::name, OptText>("name", P::Optional),
       field<&HttpInboundConfig::host, TextR>("host", P::Default),
       field<&HttpInboundConfig::port, U16R>("port", P::Required),
       field<&HttpInboundConfig::path, TextR>("path", P::Default),
       field<&HttpInboundConfig::auth, AuthR>("auth", P::Default),
       field<&HttpInboundConfig::extract, RecR<ExtractConfig>>("extract", P::Required),
       field<&HttpInboundConfig::pipeline, OptText>("pipeline", P::Optional),
       field<&HttpInboundConfig::pipeline_input, TextR>("pipeline_input", P::Default)}};
  return s;
}

// ---- outputs ----------------------------------------------------------------------------------

template <>
const RecordSpec<StdoutConfig>& spec_of() {
  // The member template_text is read from the key `template`, which cannot be a C++ member name.
  static const RecordSpec<StdoutConfig> s{
      "StdoutConfig",
      {field<&StdoutConfig::name, OptText>("name", P::Optional),
       field<&StdoutConfig::on, TextList>("on", P::Default),
       field<&StdoutConfig::template_text, TextR>("template", P::Required),
       field<&StdoutConfig::newline, BoolR>("newline", P::Default)}};
  return s;
}

template <>
const RecordSpec<FileAppendConfig>& spec_of() {
  static const RecordSpec<FileAppendConfig> s{
      "FileAppendConfig",
      {field<&FileAppendConfig::name, OptText>("name", P::Optional),
       field<&FileAppendConfig::path, TextR>("path", P::Required),
       field<&FileAppendConfig::on, TextList>("on", P::Default),
       field<&FileAppendConfig::template_text, TextR>("template", P::Required),
       field<&FileAppendConfig::newline, BoolR>("newline", P::Default)}};
  return s;
}

template <>
const RecordSpec<RetryConfig>& spec_of() {
  // `backoff_secs` is a list of unsigned 64-bit values, each checked by U64R.
  static const RecordSpec<RetryConfig> s{
      "RetryConfig",
      {field<&RetryConfig::attempts, U32R>("attempts", P::Default),
       field<&RetryConfig::backoff_secs, ListR<U64R>>("backoff_secs", P::Default)}};
  return s;
}

template <>
const RecordSpec<HttpPostConfig>& spec_of() {
  static const RecordSpec<HttpPostConfig> s{
      "HttpPostConfig",
      {field<&HttpPostConfig::name, OptText>("name", P::Optional),
       field<&HttpPostConfig::url, TextR>("url", P::Required),
       field<&HttpPostConfig::method, TextR>("method", P::Default),
       field<&HttpPostConfig::on, TextList>("on", P::Default),
       field<&HttpPostConfig::headers, TextMapR>("headers", P::Default),
       field<&HttpPostConfig::body_template, OptText>("body_template", P::Optional),
       field<&HttpPostConfig::retry, RecR<RetryConfig>>("retry", P::Default)}};
  return s;
}

// ---- approval channels ------------------------------------------------------------------------

template <>
const RecordSpec<TerminalChannelConfig>& spec_of() {
  static const RecordSpec<TerminalChannelConfig> s{
      "TerminalChannelConfig", {field<&TerminalChannelConfig::name, OptText>("name", P::Optional)}};
  return s;
}

template <>
const RecordSpec<TelegramChannelConfig>& spec_of() {
  using T = TelegramChannelConfig;
  // `chat_id` is read as a signed 64-bit integer, so negative ids are accepted.
  static const RecordSpec<T> s{"TelegramChannelConfig",
                               {field<&T::name, OptText>("name", P::Optional),
                                field<&T::bot_token, TextR>("bot_token", P::Required),
                                field<&T::chat_id, I64R>("chat_id", P::Required),
                                field<&T::bind, TextR>("bind", P::Required),
                                field<&T::callback_path, TextR>("callback_path", P::Default),
                                field<&T::secret_token, OptText>("secret_token", P::Optional)}};
  return s;
}

}  // namespace velk::config::detail

namespace velk::config {

// Defines for each record both its from_value, reading through from_generic, and its to_json,
// writing through RecR, so both directions use the same spec_of table.
#define VELK_CONFIG_ENTRY(T)                                             \
  std::expected<T, std::string> T::from_value(const yaml::Node& value) { \
    return detail::from_generic<T>(value);                               \
  }                                                                      \
  nlohmann::ordered_json to_json(const T& v) {                           \
    return detail::RecR<T>::to_json(v);                                  \
  }
VELK_CONFIG_ENTRY(CronConfig)
VELK_CONFIG_ENTRY(StdinConfig)
VELK_CONFIG_ENTRY(FileReadConfig)
VELK_CONFIG_ENTRY(PollExtract)
VELK_CONFIG_ENTRY(CursorConfig)
VELK_CONFIG_ENTRY(HttpPollConfig)
VELK_CONFIG_ENTRY(ExtractConfig)
VELK_CONFIG_ENTRY(HttpInboundConfig)
VELK_CONFIG_ENTRY(StdoutConfig)
VELK_CONFIG_ENTRY(FileAppendConfig)
VELK_CONFIG_ENTRY(RetryConfig)
VELK_CONFIG_ENTRY(HttpPostConfig)
VELK_CONFIG_ENTRY(TerminalChannelConfig)
VELK_CONFIG_ENTRY(TelegramChannelConfig)
#undef VELK_CONFIG_ENTRY

namespace {

// Reads the entry in Value mode with a sink for unknown keys and throws the record away; an entry
// that does not read gives no warnings, its failure being reported by read_error instead.
template <class Rec>
std::vector<detail::UnknownKey> unknown_keys_of_entry(const yaml::Node& entry) {
  std::vector<detail::UnknownKey> unknown;
  Rec out{};
  if (!detail::RecR<Rec>::read(detail::Ctx{detail::Mode::Value, &unknown}, entry, out)) return {};
  return unknown;
}

// The failure of reading an entry as the record its factory reads, if it does not read.
template <class Rec>
std::optional<std::string> read_error_of_entry(const yaml::Node& entry) {
  // The same factory a caller uses, so the reported failure is the one the caller would meet.
  auto read = Rec::from_value(entry);
  if (read) return std::nullopt;
  return std::move(read.error());
}

// One row per known entry type; the two function pointers let a plain constexpr table reach the
// templated readers of each record at run time.
struct EntryType {
  std::string_view section;
  std::string_view type;
  std::vector<detail::UnknownKey> (*unknown_keys)(const yaml::Node&);
  std::optional<std::string> (*read_error)(const yaml::Node&);
};

// Binds both templates to Rec so a row names its record once.
template <class Rec>
constexpr EntryType entry(std::string_view section, std::string_view type) {
  return {section, type, unknown_keys_of_entry<Rec>, read_error_of_entry<Rec>};
}

// Every entry type of the three lists, with the record its factory reads.
constexpr EntryType entry_types[] = {
    entry<CronConfig>("connectors", "cron"),
    entry<StdinConfig>("connectors", "stdin"),
    entry<FileReadConfig>("connectors", "file_read"),
    entry<HttpPollConfig>("connectors", "http_poll"),
    entry<HttpInboundConfig>("connectors", "http_inbound"),
    entry<StdoutConfig>("outputs", "stdout"),
    entry<FileAppendConfig>("outputs", "file_append"),
    entry<HttpPostConfig>("outputs", "http_post"),
    entry<TerminalChannelConfig>("approvals", "terminal"),
    entry<TelegramChannelConfig>("approvals", "telegram"),
};

// The `type` value must be a scalar and is matched by its raw text within the given section only,
// so `stdin` under `outputs` is unknown; for unknown entries both public functions below return
// nothing.
const EntryType* entry_type_of(std::string_view section, const yaml::Node& entry) {
  const yaml::Node* type = entry.is_mapping() ? entry.find("type") : nullptr;
  if (!type || !type->is_scalar()) return nullptr;
  for (const EntryType& known : entry_types)
    if (known.section == section && known.type == type->text) return &known;
  return nullptr;
}

}  // namespace

// Turns the unknown keys found while reading a known entry into warnings that name the file.
std::vector<std::string> unknown_entry_key_warnings(std::string_view section,
                                                    const yaml::Node& entry,
                                                    const std::filesystem::path& file) {
  const EntryType* known = entry_type_of(section, entry);
  if (!known) return {};
  std::vector<std::string> warnings;
  const std::string entry_path = entry.path();
  for (const auto& key : known->unknown_keys(entry)) {
    // `type` chooses the record; it is no field of it.
    if (key.key == "type" && key.path == entry_path) continue;
    warnings.push_back(detail::unknown_key_warning(key, file.string()));
  }
  return warnings;
}

std::optional<std::string> entry_read_error(std::string_view section, const yaml::Node& entry) {
  const EntryType* known = entry_type_of(section, entry);
  if (!known) return std::nullopt;
  auto error = known->read_error(entry);
  if (!error) return std::nullopt;
  const yaml::Mark& at = entry.mark;
  return fmt::format("`{}` (type `{}`, line {} column {}): {}", entry.path(), known->type,
                     at.line + 1, at.column + 1, *error);
}

// Reads through AuthR directly in Value mode, as the macro above covers only records with a
// spec_of table.
std::expected<AuthConfig, std::string> AuthConfig::from_value(const yaml::Node& value) {
  AuthConfig out;
  if (auto s = detail::AuthR::read(detail::Ctx{detail::Mode::Value}, value, out); !s)
    return std::unexpected(s.error().message);
  return out;
}

// Exposes the kind lookup alone, with the error reduced to its message.
std::expected<int, std::string> read_auth_kind(const yaml::Node& value) {
  auto k = detail::AuthR::read_auth_kind_node(value);
  if (!k) return std::unexpected(k.error().message);
  return *k;
}

// Each key of the mapping is a JSONPath kept as text; each value is read by FilterRuleR, and the
// first failing entry fails the whole map.
std::expected<std::map<std::string, FilterRule>, std::string> read_filter_rules(
    const yaml::Node& value) {
  std::map<std::string, FilterRule> out;
  if (auto s =
          detail::MapR<detail::FilterRuleR>::read(detail::Ctx{detail::Mode::Value}, value, out);
      !s)
    return std::unexpected(s.error().message);
  return out;
}

// Both delegate to the writers of their readers, so the output has the shape the readers accept.
nlohmann::ordered_json to_json(const AuthConfig& v) {
  return detail::AuthR::to_json(v);
}
nlohmann::ordered_json to_json(const FilterRule& v) {
  return detail::FilterRuleR::to_json(v);
}

}  // namespace velk::config
