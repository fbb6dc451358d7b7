#pragma once
// The `http_poll` input: every `interval_secs` (the first time one interval after the start) it
// requests a URL, picks the items out of the JSON reply by JSONPath, drops those its filters
// refuse or that lack a stream or content, and publishes each remaining item as a message
// (connector.hpp: publish_message).
//
// With a `cursor`, the greatest candidate of the items (optionally plus one) is sent as a
// query parameter of the next request and, with `persist`, kept in the cursor store under the
// instance name. The cursor moves item by item, as soon as an item's events are stored, but
// not past an item of the page that is not stored yet (a failed publish ends the poll's
// publishing there; HttpPollTest.TheCursorStopsBeforeAnItemThatWasNotStored), and not
// backwards (HttpPollTest.CursorMovesForwardAndSurvivesARestart); so on a newest-first page it
// moves at the page's end.
// Until a page is taken whole, the items of it that are on record are kept (with `persist`,
// beside the cursor), and the page asked for again skips them; an item's message and request
// are stored together or not at all; and the item being recorded is kept too, so a service
// killed at any append of a page, in either order, records and requests no item twice
// (HttpPollTest.APageAskedForAgainRecordsEachItemOnce,
// test_serve_poll.py::test_a_kill_in_the_middle_of_a_page_records_and_runs_each_item_once); a
// start that cannot look that item up in the store polls nothing until it can, and says so
// (HttpPollTest.AStartThatCannotLookUpTheInterruptedItemPollsNothingUntilItCan). An
// item is known by its `from_item` value (and, among the items of a page that share one, by its
// place among them), so a counter or a timestamp that changes between polls does not make it new;
// an item without a `from_item` value is known by its JSON text. Its key gives the item's
// correlation id (a name-based UUID of the instance name and the key), and an item whose request
// (without a pipeline, its message) carries it in the store is not recorded again, whichever
// poll or start returns it: a feed whose pages overlap, or that ignores the cursor, runs each
// item once (HttpPollTest.AnItemOnRecordIsNotRecordedAgainByALaterPollOrStart); a look-up the
// store cannot answer ends the poll's publishing as a refused item does. Without a cursor, items
// are not told apart: each poll publishes what it returns. An item the store refuses ends the
// poll's publishing there and is reported as a failing poll is; the page is asked for again at the
// next poll. A failing poll publishes nothing and is reported on standard error: each new kind of
// failure (a status, a transport error, a reply that is not JSON, one over `max_bytes`) at once,
// the same kind at most once a minute while it keeps failing; a reply body over `max_bytes` fails
// the poll as soon as it passes the limit
// (HttpPollTest.AReplyOverMaxBytesFailsThePollAndPublishesNothing). Cancellation also ends a
// request in flight.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/connector_config.hpp"
#include "connectors/connector.hpp"
#include "jsonpath/jsonpath.hpp"

namespace velk::connectors {

struct CompiledPollPaths {
  jsonpath::JsonPath items;
  jsonpath::JsonPath stream_id;
  jsonpath::JsonPath content;
  std::vector<std::pair<jsonpath::JsonPath, config::FilterRule>> filters;
  std::optional<jsonpath::JsonPath> user;       // compiled as a check; never evaluated
  std::optional<jsonpath::JsonPath> from_item;  // present exactly when a cursor is configured
};

// The candidate a cursor value gives: a string's text; a number's text, or with `plus_one` an
// integer's successor (as decimal text, however large); nothing for anything else.
std::optional<std::string> cursor_candidate(const nlohmann::json& value, bool plus_one);
// True when candidate `a` is greater than `b`: as numbers when both are signed 64-bit decimal
// integers, otherwise byte by byte (a proper prefix being the smaller).
bool cursor_greater(std::string_view a, std::string_view b);
// `url` with `param`=`value` appended to its query, both form-encoded.
std::string append_query_param(std::string_view url, std::string_view param,
                               std::string_view value);

class HttpPollConnector final : public InputConnector {
 public:
  HttpPollConnector(config::HttpPollConfig config, std::shared_ptr<const CompiledPollPaths> paths)
      : config_(std::move(config)), paths_(std::move(paths)) {}

  std::string_view name() const override { return "http_poll"; }
  // Fails with InvalidConfig "invalid HTTP method '{}'" when the method is no HTTP token.
  std::expected<ConnectorHandle, ConnectorError> start(std::string instance_name,
                                                       ConnectorContext context) const override;

 private:
  config::HttpPollConfig config_;
  std::shared_ptr<const CompiledPollPaths> paths_;
};

class HttpPollFactory final : public InputFactory {
 public:
  std::string_view name() const override { return "http_poll"; }
  // Refuses besides the reader's errors: `interval_secs` 0 and a JSONPath that does not compile.
  std::expected<std::unique_ptr<InputConnector>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;
};

}  // namespace velk::connectors
