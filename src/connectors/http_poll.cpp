#include "connectors/http_poll.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "connectors/cursor_store.hpp"
#include "connectors/json_fields.hpp"
#include "events/kind_tag.hpp"
#include "net/http_client.hpp"
#include "jsonio/json_convert.hpp"
#include "util/crypto.hpp"
#include "util/terminal_text.hpp"
#include "util/uuid.hpp"

namespace velk::connectors {

namespace {

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::string_view digits = s.starts_with("-") ? s.substr(1) : s;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Adds one to a non-negative decimal text.
std::string increment_decimal(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

void form_encode(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

bool rule_accepts(const jsonpath::JsonPath& path, const config::FilterRule& rule,
                  const nlohmann::json& item) {
  auto matches = path.select(item);
  if (!matches) return false;
  for (const nlohmann::json* m : *matches) {
    if (const auto* one_of = std::get_if<config::FilterOneOf>(&rule.rule)) {
      for (const auto& v : one_of->one_of)
        if (json_values_equal(*m, v)) return true;
    } else if (json_values_equal(*m, std::get<config::FilterEquals>(rule.rule).equals)) {
      return true;
    }
  }
  return false;
}

// Why a poll failed: `kind` tells failures apart for the console (a new kind is warned about
// at once), `text` is what is shown.
struct PollFailure {
  std::string kind;
  std::string text;
};

std::string_view error_kind_name(net::HttpErrorKind kind) {
  switch (kind) {
    case net::HttpErrorKind::InvalidRequest:
      return "invalid request";
    case net::HttpErrorKind::Connect:
      return "connect";
    case net::HttpErrorKind::Tls:
      return "tls";
    case net::HttpErrorKind::Timeout:
      return "timeout";
    case net::HttpErrorKind::Cancelled:
      return "cancelled";
    case net::HttpErrorKind::TooLarge:
      return "too large";
    case net::HttpErrorKind::Transfer:
      break;
  }
  return "transfer";
}

// The least of two optional candidates (an absent one is no bound).
std::optional<std::string> lesser(const std::optional<std::string>& a,
                                  const std::optional<std::string>& b) {
  if (!a) return b;
  if (!b) return a;
  return cursor_greater(*a, *b) ? b : a;
}

struct PollTask {
  std::string instance;
  config::HttpPollConfig config;
  std::shared_ptr<const CompiledPollPaths> paths;
  std::string method;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<CursorStore> cursors;  // only when the cursor persists
  std::shared_ptr<util::Clock> clock;
  std::optional<std::string> cursor;
  net::HttpClient client;
  // The items of the page being taken that are on record, by key (page_keys): a page asked for
  // again after a kill, or after a publish failed, skips them. Kept beside the cursor (the
  // page row) when the cursor persists; emptied once a page is taken whole.
  std::set<std::string> done;
  std::optional<std::string> last_kind;  // of the last failure warned about
  std::optional<util::Clock::TimePoint> last_report;

  // One poll: publishes the items of the reply and moves the cursor along as they go on
  // record; the reason when it failed (nothing published then).
  std::expected<void, PollFailure> poll_once(std::stop_token stop);
  // The request of one poll, asking past the cursor when there is one.
  net::HttpRequest poll_request() const;
  // Sends the poll's request and reads its reply as a JSON document.
  std::expected<nlohmann::json, PollFailure> fetch(std::stop_token stop);
  // The message an item gives: none when a filter refuses it or it lacks a stream or content.
  std::optional<ArrivedMessage> message_of(const nlohmann::json& item) const;
  // Publishes the item's message, if it gives one, and moves the cursor to `safe` once it is on
  // record; the store's error when it could not be recorded (the page then ends there).
  events::StoreResult<void> take_item(const nlohmann::json& item, const std::string& key,
                                      const std::optional<std::string>& safe);
  // The page row: the keys of `done` and, while an item is being recorded, that item.
  std::string page_name() const;
  void save_page(const ArrivedMessage* recording, const std::string& key);
  // At the start: the item a kill interrupted is looked up in the store. Its request on record:
  // done. Only its message on record (an earlier version stored them apart): its request is
  // recorded now, and it is done. Neither: it is taken again with its page. A store that cannot
  // be read (or refuses the request) leaves the row as it is and fails: nothing is polled until
  // it is settled, as an item taken again might be recorded twice.
  std::expected<void, PollFailure> settle_page();
  // Moves the cursor to `candidate` when it is past the current one, saved first.
  void advance(const std::string& candidate);
  // The item an earlier version of this connector kept while recording it (the pending row):
  // on record, the cursor moves past it; the row is then emptied.
  std::string pending_name() const;
  std::expected<void, PollFailure> settle_pending();
  void report(const PollFailure& failure);
  void run(std::stop_token stop);
  // The kind of event whose presence shows an item on record: its request, or without a
  // pipeline its message (the two are stored together).
  std::string_view recorded_kind() const {
    return config.pipeline ? events::kind_tag_of<events::PipelineRequested>
                           : events::kind_tag_of<events::UserMessageReceived>;
  }
};

net::HttpRequest PollTask::poll_request() const {
  net::HttpRequest request;
  request.method = method;
  request.url = config.url;
  if (config.cursor && cursor)
    request.url = append_query_param(config.url, config.cursor->param, *cursor);
  for (const auto& [k, v] : config.headers) request.headers.push_back({k, v, true});
  // Headers go to every hop of a redirect, so redirects are followed only without any.
  request.follow_redirects = config.headers.empty();
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      saturating_seconds(std::max<std::uint64_t>(config.interval_secs, 5)) * 2);
  request.max_response_bytes = config.max_bytes;
  return request;
}

std::expected<nlohmann::json, PollFailure> PollTask::fetch(std::stop_token stop) {
  auto reply = client.send(poll_request(), stop);
  if (!reply && reply.error().kind == net::HttpErrorKind::TooLarge)
    return std::unexpected(PollFailure{
        .kind = "too large",
        .text = fmt::format(
            "the reply is larger than {} bytes (the `max_bytes` setting of the connector)",
            config.max_bytes)});
  if (!reply)
    return std::unexpected(PollFailure{.kind = std::string(error_kind_name(reply.error().kind)),
                                       .text = reply.error().message});
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(PollFailure{.kind = fmt::format("status {}", reply->status),
                                       .text = fmt::format("HTTP status {}", reply->status)});
  auto document = jsonio::parse_json_value(reply->body);
  if (!document)
    return std::unexpected(
        PollFailure{.kind = "not json", .text = "reply is not JSON: " + document.error().text()});
  return std::move(*document);
}

// Each item's cursor candidate, and the least candidate among the items after it: the cursor
// moves past an item as soon as the item is on record, but never past an item of this page that
// is not on record yet, so a crash in the middle of a page asks again for exactly the items not
// yet recorded.
struct PageCursors {
  std::vector<std::optional<std::string>> candidates;   // one for each item
  std::vector<std::optional<std::string>> least_after;  // [i]: the least of items i...; one more
};

PageCursors page_cursors(const std::vector<const nlohmann::json*>& items,
                         const CompiledPollPaths& paths, bool plus_one) {
  const std::size_t n = items.size();
  PageCursors page{.candidates = std::vector<std::optional<std::string>>(n),
                   .least_after = std::vector<std::optional<std::string>>(n + 1)};
  if (paths.from_item)
    for (std::size_t i = 0; i < n; ++i)
      if (const auto* value = paths.from_item->first(*items[i]))
        page.candidates[i] = cursor_candidate(*value, plus_one);
  for (std::size_t i = n; i-- > 0;)
    page.least_after[i] = lesser(page.least_after[i + 1], page.candidates[i]);
  return page;
}

std::optional<ArrivedMessage> PollTask::message_of(const nlohmann::json& item) const {
  const bool publish =
      std::all_of(paths->filters.begin(), paths->filters.end(),
                  [&](const auto& f) { return rule_accepts(f.first, f.second, item); });
  if (!publish) return std::nullopt;
  std::optional<std::string> stream = extract_optional_text(paths->stream_id, item);
  if (!stream) return std::nullopt;
  std::optional<std::string> content = extract_optional_text(paths->content, item);
  if (!content) return std::nullopt;
  return ArrivedMessage{.stream = std::move(*stream),
                        .instance = instance,
                        .text = std::move(*content),
                        .pipeline = config.pipeline,
                        .pipeline_input = config.pipeline_input,
                        .correlation_id = util::Uuid::new_v4()};
}

// The namespace of the correlation ids of polled items.
constexpr util::Uuid::Bytes kItemSpace = {0x5d, 0x0c, 0x8e, 0x31, 0x7a, 0x42, 0x4b, 0x6f,
                                          0x9e, 0x15, 0x2c, 0xd4, 0x83, 0x6a, 0xf0, 0x27};

// The correlation id of the item known by `key` to the input `instance`.
util::Uuid item_correlation(std::string_view instance, std::string_view key) {
  return util::Uuid::from_name(util::Uuid(kItemSpace), fmt::format("{}\x1f{}", instance, key));
}

// What an earlier version of this connector knew an item by: the digest of its JSON text. A page
// row it kept is still read.
std::string text_key(const nlohmann::json& item) {
  return util::sha256_hex(item.dump()).substr(0, 32);
}

// What tells the items of a page from each other across polls, one key for each: the item's
// `from_item` value, which a feed keeps while a counter or a timestamp in the item changes,
// and, among the items of the page that share that value, the item's place among them; an item
// without one, its JSON text.
std::vector<std::string> page_keys(const std::vector<const nlohmann::json*>& items,
                                   const CompiledPollPaths& paths) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  std::map<std::string, std::size_t> seen;  // how many items of the page had each value
  for (const nlohmann::json* item : items) {
    const nlohmann::json* value = paths.from_item ? paths.from_item->first(*item) : nullptr;
    if (value == nullptr) {
      keys.push_back(text_key(*item));
      continue;
    }
    const std::string text = value->dump();
    const std::size_t place = seen[text]++;
    keys.push_back(
        util::sha256_hex(fmt::format("from_item\x1f{}\x1f{}", text, place)).substr(0, 32));
  }
  return keys;
}

events::StoreResult<void> PollTask::take_item(const nlohmann::json& item,
                                              const std::string& item_key,
                                              const std::optional<std::string>& safe) {
  std::optional<ArrivedMessage> message = message_of(item);
  const std::string key = message && config.cursor ? item_key : std::string();
  if (!message || done.contains(key) || (!key.empty() && done.contains(text_key(item)))) {
    if (safe) advance(*safe);
    return {};
  }
  if (!key.empty()) {
    // Known by its key, the item has one correlation id whichever poll or start returns it: one
    // on record was taken before, however many pages ago.
    message->correlation_id = item_correlation(instance, key);
    auto known = bus->store()->has_correlated(recorded_kind(), message->correlation_id);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) {
      if (safe) advance(*safe);
      return {};
    }
  }
  if (cursors && config.cursor) save_page(&*message, key);
  // The message and its request go on record together or not at all; the cursor must not pass
  // an item that is not on record: it is asked for again.
  auto published = publish_message(*bus, *message);
  const bool recorded = published.has_value();
  if (recorded && config.cursor) done.insert(key);
  if (recorded && safe) advance(*safe);
  if (cursors && config.cursor) save_page(nullptr, key);
  return published;
}

std::string PollTask::page_name() const {
  return instance + "\x1fpage";
}

void PollTask::save_page(const ArrivedMessage* recording, const std::string& key) {
  nlohmann::json row = {
      {"done", nlohmann::json(std::vector<std::string>(done.begin(), done.end()))}};
  if (recording != nullptr)
    row["recording"] = {{"key", key},
                        {"correlation_id", recording->correlation_id.to_string()},
                        {"stream", recording->stream}};
  (void)cursors->save(page_name(), done.empty() && recording == nullptr ? "" : row.dump());
}

// Why a page or pending row could not be settled.
PollFailure unsettled(std::string text) {
  return PollFailure{.kind = "settle", .text = "cannot settle the page a stop left: " + text};
}

std::expected<void, PollFailure> PollTask::settle_page() {
  auto saved = cursors->load(page_name());
  if (!saved) return std::unexpected(unsettled(saved.error().to_string()));
  if (!*saved || (*saved)->empty()) return {};
  auto row = jsonio::parse_json_value(**saved);
  if (!row || !row->is_object()) return {};
  if (const auto keys = row->value("done", nlohmann::json::array()); keys.is_array())
    for (const auto& k : keys)
      if (k.is_string()) done.insert(k.get<std::string>());
  const auto recording = row->value("recording", nlohmann::json());
  if (recording.is_object() && recording.value("key", nlohmann::json()).is_string() &&
      recording.value("stream", nlohmann::json()).is_string()) {
    const auto correlation =
        util::Uuid::parse(recording.value("correlation_id", nlohmann::json("")).get<std::string>());
    const std::string stream = recording.at("stream").get<std::string>();
    const events::Event* message = nullptr;
    bool requested = false;
    // Only the recorded run's rows: the stream may hold many runs before it.
    auto stored = correlation ? bus->store()->read_stream_of_run(stream, *correlation)
                              : events::StoreResult<std::vector<events::Event>>{};
    if (!stored) return std::unexpected(unsettled(stored.error().to_string()));
    if (correlation)
      for (const auto& event : *stored) {
        if (event.correlation_id != *correlation) continue;
        if (event.kind.is<events::UserMessageReceived>()) message = &event;
        if (event.kind.is<events::PipelineRequested>()) requested = true;
      }
    bool on_record = message != nullptr && (requested || !config.pipeline);
    if (message != nullptr && !on_record) {
      // An earlier version, killed between the message and its request: the request alone
      // completes the item.
      const auto* received = message->kind.get_if<events::UserMessageReceived>();
      const auto* user = received->content.get_if<chat::Message::User>();
      ArrivedMessage rest{.stream = stream,
                          .instance = instance,
                          .text = user != nullptr ? user->content : std::string(),
                          .pipeline = config.pipeline,
                          .pipeline_input = config.pipeline_input,
                          .correlation_id = *correlation};
      if (auto requested = publish_request(*bus, rest); !requested)
        return std::unexpected(unsettled(requested.error().to_string()));
      on_record = true;
    }
    if (on_record) done.insert(recording.at("key").get<std::string>());
  }
  save_page(nullptr, "");
  return {};
}

std::expected<void, PollFailure> PollTask::poll_once(std::stop_token stop) {
  auto document = fetch(stop);
  if (!document) return std::unexpected(std::move(document.error()));
  auto items = paths->items.select(*document);
  if (!items) return std::unexpected(PollFailure{.kind = "items", .text = items.error().text()});
  const PageCursors page = page_cursors(*items, *paths, config.cursor && config.cursor->plus_one);
  const std::vector<std::string> keys =
      config.cursor ? page_keys(*items, *paths) : std::vector<std::string>(items->size());
  std::optional<std::string> best;  // the greatest candidate of the items taken so far
  for (std::size_t i = 0; i < items->size(); ++i) {
    std::optional<std::string> next = best;
    if (page.candidates[i] && (!next || cursor_greater(*page.candidates[i], *next)))
      next = page.candidates[i];
    std::optional<std::string> safe;  // the cursor once this item is on record
    if (next && (!page.least_after[i + 1] || cursor_greater(*page.least_after[i + 1], *next)))
      safe = next;
    if (auto taken = take_item(*(*items)[i], keys[i], safe); !taken)
      return std::unexpected(PollFailure{.kind = "store",
                                         .text = "the store refused an item (" +
                                                 taken.error().to_string() +
                                                 "); it is asked for again at the next poll"});
    best = std::move(next);
  }
  // Taken whole: the cursor is past the page, whatever its order.
  if (!done.empty()) {
    done.clear();
    if (cursors) save_page(nullptr, "");
  }
  return {};
}

std::string PollTask::pending_name() const {
  return instance + "\x1fpending";
}

std::expected<void, PollFailure> PollTask::settle_pending() {
  auto saved = cursors->load(pending_name());
  if (!saved) return std::unexpected(unsettled(saved.error().to_string()));
  if (!*saved || (*saved)->empty()) return {};
  auto pending = jsonio::parse_json_value(**saved);
  if (pending && pending->is_object() && pending->value("cursor", nlohmann::json()).is_string()) {
    const auto correlation =
        util::Uuid::parse(pending->value("correlation_id", nlohmann::json("")).get<std::string>());
    const auto stream = pending->value("stream", nlohmann::json(""));
    const std::string_view kind = recorded_kind();
    if (correlation && stream.is_string()) {
      auto events = bus->store()->read_stream_of_run(stream.get<std::string>(), *correlation);
      if (!events) return std::unexpected(unsettled(events.error().to_string()));
      for (const auto& event : *events)
        if (event.correlation_id == *correlation && event.kind_tag() == kind) {
          advance(pending->at("cursor").get<std::string>());
          break;
        }
    }
  }
  (void)cursors->save(pending_name(), "");
  return {};
}

void PollTask::advance(const std::string& candidate) {
  if (cursor && !cursor_greater(candidate, *cursor)) return;
  if (cursors) (void)cursors->save(instance, candidate);
  cursor = candidate;
}

void PollTask::report(const PollFailure& failure) {
  const auto now = clock->steady_now();
  // A failure of a new kind is told at once; the same kind again at most once a minute.
  if (last_kind == failure.kind && last_report && now - *last_report < std::chrono::minutes(1))
    return;
  last_kind = failure.kind;
  last_report = now;
  std::fprintf(stderr, "warning: http_poll '%s': poll failed: %s\n",
               util::terminal_line(instance).c_str(), util::terminal_line(failure.text).c_str());
}

void PollTask::run(std::stop_token stop) {
  const auto period = saturating_seconds(config.interval_secs);
  auto deadline = saturating_deadline(clock->steady_now(), period);
  bool settled = cursors == nullptr;
  if (cursors)
    if (auto saved = cursors->load(instance); saved && *saved) cursor = std::move(**saved);
  while (!stop.stop_requested()) {
    if (!clock->sleep_until(deadline, stop)) return;
    const auto now = clock->steady_now();
    deadline =
        saturating_deadline(now > deadline + std::chrono::milliseconds(5) ? now : deadline, period);
    std::expected<void, PollFailure> outcome;
    if (!settled) {
      outcome = settle_pending();
      if (outcome) outcome = settle_page();
      settled = outcome.has_value();
    }
    if (settled) outcome = poll_once(stop);
    if (!outcome) {
      if (!stop.stop_requested()) report(outcome.error());
      continue;
    }
    last_kind.reset();
    last_report.reset();
  }
}

}  // namespace

std::optional<std::string> cursor_candidate(const nlohmann::json& value, bool plus_one) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_number()) return std::nullopt;
  if (!plus_one) return jsonio::to_json_text(value);
  if (value.is_number_float()) return std::nullopt;
  if (value.is_number_unsigned())
    return increment_decimal(std::to_string(value.get<std::uint64_t>()));
  const auto n = value.get<std::int64_t>();
  return n < 0 ? std::to_string(n + 1) : increment_decimal(std::to_string(n));
}

bool cursor_greater(std::string_view a, std::string_view b) {
  auto na = parse_i64(a);
  auto nb = parse_i64(b);
  if (na && nb) return *na > *nb;
  return a > b;
}

std::string append_query_param(std::string_view url, std::string_view param,
                               std::string_view value) {
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  auto q = out.find('?');
  if (q == std::string::npos)
    out += '?';
  else if (q + 1 < out.size())
    out += '&';
  form_encode(out, param);
  out += '=';
  form_encode(out, value);
  out += fragment;
  return out;
}

std::expected<ConnectorHandle, ConnectorError> HttpPollConnector::start(
    std::string instance_name, ConnectorContext context) const {
  auto method = http_method(config_.method);
  if (!method) return std::unexpected(std::move(method.error()));
  auto task = std::make_shared<PollTask>();
  task->instance = instance_name;
  task->config = config_;
  task->paths = paths_;
  task->method = std::move(*method);
  task->bus = context.bus;
  if (config_.cursor && config_.cursor->persist) task->cursors = context.cursor_store;
  task->clock = context.clock;
  std::stop_source token;
  return start_task(std::move(instance_name), name(), token,
                    [task](std::stop_token stop) { task->run(stop); });
}

std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> HttpPollFactory::build(
    std::string, config::yaml::Node value) const {
  auto config = config::HttpPollConfig::from_value(value);
  if (!config) return std::unexpected(plugin::PluginBuildError{config.error()});
  auto invalid = [](std::string m) {
    return std::unexpected(
        plugin::PluginBuildError{ConnectorError::invalid_config(std::move(m)).to_string()});
  };
  // A poll loop without a pause would hammer the endpoint.
  if (config->interval_secs == 0) return invalid("interval_secs must be > 0");
  auto items = compile_json_path("extract.items", config->extract.items);
  if (!items) return invalid(items.error());
  auto stream_id = compile_json_path("extract.stream_id", config->extract.stream_id);
  if (!stream_id) return invalid(stream_id.error());
  auto content = compile_json_path("extract.content", config->extract.content);
  if (!content) return invalid(content.error());
  auto paths =
      std::make_shared<CompiledPollPaths>(CompiledPollPaths{.items = std::move(*items),
                                                            .stream_id = std::move(*stream_id),
                                                            .content = std::move(*content),
                                                            .filters = {},
                                                            .user = std::nullopt,
                                                            .from_item = std::nullopt});
  if (config->extract.user) {
    auto user = compile_json_path("extract.user", *config->extract.user);
    if (!user) return invalid(user.error());
    paths->user = std::move(*user);
  }
  if (config->cursor) {
    auto from = compile_json_path("cursor.from_item", config->cursor->from_item);
    if (!from) return invalid(from.error());
    paths->from_item = std::move(*from);
  }
  for (const auto& [expression, rule] : config->filter) {
    auto path = compile_json_path("filter", expression);
    if (!path) return invalid(path.error());
    paths->filters.emplace_back(std::move(*path), rule);
  }
  return std::make_unique<HttpPollConnector>(std::move(*config), std::move(paths));
}

}  // namespace velk::connectors
