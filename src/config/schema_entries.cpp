// The schemas of the entries of project.yml's three lists, connectors, outputs and approvals:
// each entry is one object whose `type` chooses the record its factory reads; keys the record
// does not know are warned about, not refused. Also two members only these records have: a
// webhook's authentication and a poll's filter rule.

#include <string_view>
#include <tuple>

#include "config/schema_record.hpp"

namespace velk::config::schema {

namespace {

// One entry kind of a list: `type` (its one word) first, then the record's own fields.
template <class Entry>
Json typed_entry(Generator& g, std::string_view word) {
  // The one-word enum makes `type` select exactly this entry kind, and merge then adds the
  // record's fields; a record field also named `type` would replace that enum. For CronConfig with
  // "cron", only `content` and `type` are required, giving "required": ["content", "type"] in
  // sorted order.
  RecordSchema entry;
  entry.required("type", string_enum_schema({word}));
  entry.merge(record_fields<Entry>(g));
  return entry.finish(Named<Entry>::description);
}

// These shared texts keep the same key documented the same way in every entry kind that has it.
constexpr std::string_view kEntryName =
    "The entry's name, shown in events and warnings; the entry's `type` when unset.";
constexpr std::string_view kRunPipeline =
    "The pipeline each request runs; unset: the one `velk serve` was started for.";
constexpr std::string_view kPipelineInput =
    "The input of that pipeline that receives the request's content.";
constexpr std::string_view kOn =
    "The event kinds forwarded (snake_case tags such as `workflow_completed`); empty: every "
    "event.";
constexpr std::string_view kTemplate =
    "The text written for each event, with `{{ ... }}` expressions over the event.";

}  // namespace

// Named here carries only a description and no type_path, so CronConfig is not a NamedRecord; it
// appears only inline, through typed_entry, and never under "definitions".
template <>
struct Named<CronConfig> {
  static constexpr std::string_view description =
      "A timer: requests a run every `every_secs` seconds or each day at `at` (HH:MM, local "
      "time), with `content` as the request's text.";
};
template <>
struct Fields<CronConfig> {
  using R = CronConfig;
  // Keys not marked required get a "default" taken by key from to_json(CronConfig{}), so each such
  // key must be one that to_json writes; otherwise json::at throws out_of_range while the schema
  // is built.
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("every_secs", &R::every_secs),
        field("at", &R::at),
        field("stream_id", &R::stream_id),
        field("content", &R::content).required(),
        field("pipeline", &R::pipeline).doc(kRunPipeline),
        field("pipeline_input", &R::pipeline_input).doc(kPipelineInput),
    };
  }
};

template <>
struct Named<StdinConfig> {
  static constexpr std::string_view description =
      "Standard input: every line read requests a run with that line as its text.";
};
template <>
struct Fields<StdinConfig> {
  using R = StdinConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("stream_id", &R::stream_id),
        field("pipeline", &R::pipeline).doc(kRunPipeline),
        field("pipeline_input", &R::pipeline_input).doc(kPipelineInput),
    };
  }
};

// FileReadConfig's `mode` is a FileReadMode, which type_schema renders inline as the enum
// "lines"/"whole" rather than as a definition.
template <>
struct Named<FileReadConfig> {
  static constexpr std::string_view description =
      "A file read once at start: each line (`mode: lines`) or the whole text (`mode: whole`) "
      "requests a run.";
};
template <>
struct Fields<FileReadConfig> {
  using R = FileReadConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("path", &R::path).required(),
        field("mode", &R::mode),
        field("stream_id", &R::stream_id),
        field("pipeline", &R::pipeline).doc(kRunPipeline),
        field("pipeline_input", &R::pipeline_input).doc(kPipelineInput),
        field("max_bytes", &R::max_bytes).doc("A larger file is refused, not read."),
    };
  }
};

// With type_path and name, PollExtract is a NamedRecord: a member of this type renders as {"$ref":
// "#/definitions/PollExtract"}, and its definition is built once per generator. The name is only
// the first choice and gains a number if another type path already holds it.
template <>
struct Named<PollExtract> {
  static constexpr std::string_view type_path = "velk_core::config::connector::PollExtract";
  static constexpr std::string_view name = "PollExtract";
  static constexpr std::string_view description =
      "JSONPath expressions: `items` selects the reply's items; the others apply to each item.";
};
template <>
struct Fields<PollExtract> {
  using R = PollExtract;
  static auto list() {
    return std::tuple{
        field("items", &R::items).required(),
        field("stream_id", &R::stream_id).required(),
        field("content", &R::content).required(),
        field("user", &R::user),
    };
  }
};

// CursorConfig is also a definition, so HttpPollConfig's optional `cursor` becomes an anyOf of its
// $ref and null rather than an inlined object.
template <>
struct Named<CursorConfig> {
  static constexpr std::string_view type_path = "velk_core::config::connector::CursorConfig";
  static constexpr std::string_view name = "CursorConfig";
  static constexpr std::string_view description =
      "Where the next poll starts: the query parameter `param` carries the value `from_item` "
      "selects in the last item (plus one with `plus_one`), kept across restarts with "
      "`persist`.";
};
template <>
struct Fields<CursorConfig> {
  using R = CursorConfig;
  static auto list() {
    return std::tuple{
        field("param", &R::param).required(),
        field("from_item", &R::from_item).required(),
        field("plus_one", &R::plus_one),
        field("persist", &R::persist),
    };
  }
};

template <>
struct Named<HttpPollConfig> {
  static constexpr std::string_view description =
      "A URL polled every `interval_secs` seconds: each new item of its JSON reply requests a "
      "run.";
};
// The poll entry pulls in the PollExtract, CursorConfig and FilterRule definitions as a side
// effect of rendering `extract`, `cursor` and `filter`.
template <>
struct Fields<HttpPollConfig> {
  using R = HttpPollConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("url", &R::url).required(),
        field("method", &R::method),
        field("headers", &R::headers),
        field("interval_secs", &R::interval_secs),
        field("extract", &R::extract).required(),
        field("cursor", &R::cursor),
        field("filter", &R::filter)
            .doc("Items kept: per JSONPath applied to an item, the rule its value must meet."),
        field("pipeline", &R::pipeline).doc(kRunPipeline),
        field("pipeline_input", &R::pipeline_input).doc(kPipelineInput),
        field("max_bytes", &R::max_bytes).doc("A larger reply body fails the poll."),
    };
  }
};

// FilterRule is built through Generator::reference, so this runs once per document. Neither branch
// forbids extra keys, so an object holding both `one_of` and `equals` matches both, which anyOf
// allows. The generator is not needed here.
Json filter_rule_schema(Generator&) {
  RecordSchema one_of;
  one_of.required("one_of", array_schema(any_schema()));
  RecordSchema equals;
  equals.required("equals", any_schema());
  return {{"description", "Met when the value equals one of `one_of`, or equals `equals`."},
          {"anyOf", Json::array({one_of.finish(), equals.finish()})}};
}

template <>
struct Named<ExtractConfig> {
  static constexpr std::string_view type_path = "velk_core::config::connector::ExtractConfig";
  static constexpr std::string_view name = "ExtractConfig";
  static constexpr std::string_view description =
      "JSONPath expressions applied to the request's JSON body.";
};
template <>
struct Fields<ExtractConfig> {
  using R = ExtractConfig;
  static auto list() {
    return std::tuple{
        field("stream_id", &R::stream_id).required(),
        field("content", &R::content).required(),
        field("user", &R::user),
        field("correlation_id", &R::correlation_id),
    };
  }
};

// The auth records have field tables but no Named entry; they are rendered only as variants in
// auth_config_schema. default_json wraps them in AuthConfig before serialising, so defaulted keys
// such as hmac's `prefix` are looked up in that JSON.
template <>
struct Fields<AuthBearer> {
  using R = AuthBearer;
  static auto list() { return std::tuple{field("token", &R::token).required()}; }
};
template <>
struct Fields<AuthHmac> {
  using R = AuthHmac;
  static auto list() {
    return std::tuple{
        field("header", &R::header).required().doc("The request header carrying the signature."),
        field("secret", &R::secret).required().doc("The HMAC-SHA-256 key."),
        field("prefix", &R::prefix).doc("Text in front of the signature in the header."),
    };
  }
};
// Each variant requires `type` with its own single word. Because the words differ, a value matches
// at most one variant, which keeps oneOf from failing on double matches.
Json auth_config_schema(Generator& g) {
  const auto variant = [&](std::string_view word, RecordSchema fields,
                           std::string_view description) {
    RecordSchema kind;
    kind.required("type", string_enum_schema({word}));
    kind.merge(fields);
    return kind.finish(description);
  };
  Json one_of = Json::array();
  // An empty RecordSchema leaves "none" as an object whose only property is the required `type`.
  one_of.push_back(variant("none", {}, "Every request may publish."));
  one_of.push_back(variant("bearer", record_fields<AuthBearer>(g),
                           "The request carries `Authorization: Bearer <token>`."));
  one_of.push_back(variant("hmac", record_fields<AuthHmac>(g),
                           "The request carries the HMAC-SHA-256 of its body in `header`."));
  return {{"description", "How a webhook request proves that it may publish."},
          {"oneOf", std::move(one_of)}};
}

// A webhook's `auth` is an AuthConfig and its `extract` is an ExtractConfig; both render as
// references to shared definitions.
template <>
struct Named<HttpInboundConfig> {
  static constexpr std::string_view description =
      "A webhook: each authenticated POST of JSON to `host`:`port` `path` requests a run.";
};
template <>
struct Fields<HttpInboundConfig> {
  using R = HttpInboundConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("host", &R::host),
        field("port", &R::port).required(),
        field("path", &R::path),
        field("auth", &R::auth),
        field("extract", &R::extract).required(),
        field("pipeline", &R::pipeline).doc(kRunPipeline),
        field("pipeline_input", &R::pipeline_input).doc(kPipelineInput),
    };
  }
};

// The five distinct `type` words let oneOf pick at most one kind per entry. Rendering these
// entries adds nested definitions to `g`, so the document must be finished with this same
// generator.
Json connector_entry_schema(Generator& g) {
  Json one_of = Json::array();
  one_of.push_back(typed_entry<CronConfig>(g, "cron"));
  one_of.push_back(typed_entry<StdinConfig>(g, "stdin"));
  one_of.push_back(typed_entry<FileReadConfig>(g, "file_read"));
  one_of.push_back(typed_entry<HttpPollConfig>(g, "http_poll"));
  one_of.push_back(typed_entry<HttpInboundConfig>(g, "http_inbound"));
  return {{"description", "One entry under `connectors:`; its `type` chooses its kind."},
          {"oneOf", std::move(one_of)}};
}

template <>
struct Named<StdoutConfig> {
  static constexpr std::string_view description = "Writes each event to standard output.";
};
// The YAML key `template` is stored in the member template_text; the schema always shows the key.
template <>
struct Fields<StdoutConfig> {
  using R = StdoutConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("on", &R::on).doc(kOn),
        field("template", &R::template_text).required().doc(kTemplate),
        field("newline", &R::newline),
    };
  }
};

template <>
struct Named<FileAppendConfig> {
  static constexpr std::string_view description = "Appends each event to the file at `path`.";
};
template <>
struct Fields<FileAppendConfig> {
  using R = FileAppendConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("path", &R::path).required(),
        field("on", &R::on).doc(kOn),
        field("template", &R::template_text).required().doc(kTemplate),
        field("newline", &R::newline),
    };
  }
};

// RetryConfig is a NamedRecord, so HttpPostConfig's `retry` refers to the shared RetryConfig
// definition.
template <>
struct Named<RetryConfig> {
  static constexpr std::string_view type_path = "velk_core::config::output::RetryConfig";
  static constexpr std::string_view name = "RetryConfig";
  static constexpr std::string_view description =
      "How often a failed request is tried in all, and the seconds waited before each retry.";
};
template <>
struct Fields<RetryConfig> {
  using R = RetryConfig;
  static auto list() {
    return std::tuple{
        field("attempts", &R::attempts),
        field("backoff_secs", &R::backoff_secs),
    };
  }
};

template <>
struct Named<HttpPostConfig> {
  static constexpr std::string_view description =
      "Sends each event to `url`; the URL, `headers` and `body_template` are templates over "
      "the event, and without `body_template` the body is empty.";
};
template <>
struct Fields<HttpPostConfig> {
  using R = HttpPostConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc(kEntryName),
        field("url", &R::url).required(),
        field("method", &R::method),
        field("on", &R::on).doc(kOn),
        field("headers", &R::headers),
        field("body_template", &R::body_template),
        field("retry", &R::retry),
    };
  }
};

// As with connectors, each output kind's own `type` word makes the oneOf branches mutually
// exclusive.
Json output_entry_schema(Generator& g) {
  Json one_of = Json::array();
  one_of.push_back(typed_entry<StdoutConfig>(g, "stdout"));
  one_of.push_back(typed_entry<FileAppendConfig>(g, "file_append"));
  one_of.push_back(typed_entry<HttpPostConfig>(g, "http_post"));
  return {{"description", "One entry under `outputs:`; its `type` chooses its kind."},
          {"oneOf", std::move(one_of)}};
}

template <>
struct Named<TerminalChannelConfig> {
  static constexpr std::string_view description =
      "The console: each request is asked on standard input.";
};
template <>
struct Fields<TerminalChannelConfig> {
  using R = TerminalChannelConfig;
  static auto list() {
    return std::tuple{field("name", &R::name).doc("The channel's name; `terminal` when unset.")};
  }
};

template <>
struct Named<TelegramChannelConfig> {
  static constexpr std::string_view description =
      "A Telegram bot: each request becomes a message with approve and deny buttons in the chat "
      "`chat_id`; a press comes back to the callback server at `bind`.";
};
// The `chat_id` field is marked or_placeholder. Its schema becomes anyOf of its own type and a
// string matching ^\$\{.+\}$, so a value such as "${env.CHAT_ID}" validates before expansion.
template <>
struct Fields<TelegramChannelConfig> {
  using R = TelegramChannelConfig;
  static auto list() {
    return std::tuple{
        field("name", &R::name).doc("The channel's name; `telegram` when unset."),
        field("bot_token", &R::bot_token).required(),
        field("chat_id", &R::chat_id).required().or_placeholder(),
        field("bind", &R::bind)
            .required()
            .doc("`host:port` of the callback server (an IP address; IPv6 in brackets)."),
        field("callback_path", &R::callback_path),
        field("secret_token", &R::secret_token)
            .doc("The text every press must carry in the `X-Telegram-Bot-Api-Secret-Token` "
                 "header; without it, anyone who reaches the callback can decide."),
    };
  }
};

// Only two kinds exist here, told apart by `type`. Channel names are not checked for uniqueness by
// this schema.
Json approval_entry_schema(Generator& g) {
  Json one_of = Json::array();
  one_of.push_back(typed_entry<TerminalChannelConfig>(g, "terminal"));
  one_of.push_back(typed_entry<TelegramChannelConfig>(g, "telegram"));
  return {{"description",
           "One entry under `approvals:`; its `type` chooses its kind. Requests name a channel by "
           "its `name`."},
          {"oneOf", std::move(one_of)}};
}

}  // namespace velk::config::schema
