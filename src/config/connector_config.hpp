#pragma once
// The records of input connector entries (`connectors` in `project.yml`). Each is read from the
// entry's generic YAML value by `from_value`: scalars keep the kind they got when the file was
// read, tags are looked through, and an error is a bare message without key path or position.
// `FilterRule` holds JSON values, so this header brings in nlohmann/json.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/yaml.hpp"

namespace velk::config {

struct CronConfig {
  std::optional<std::string> name;
  std::optional<std::uint64_t> every_secs;
  std::optional<std::string> at;  // HH:MM local time
  std::optional<std::string> stream_id;
  std::string content;  // required
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";

  static std::expected<CronConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const CronConfig&) const = default;
};

struct StdinConfig {
  std::optional<std::string> name;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";

  static std::expected<StdinConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const StdinConfig&) const = default;
};

enum class FileReadMode : std::uint8_t { Lines, Whole };

// What an input takes from outside at most by default: a file's whole size, a poll reply's body.
inline constexpr std::uint64_t kDefaultInputMaxBytes = std::uint64_t{16} << 20;

struct FileReadConfig {
  std::optional<std::string> name;
  std::string path;  // required
  FileReadMode mode = FileReadMode::Lines;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
  std::uint64_t max_bytes = kDefaultInputMaxBytes;  // a larger file is refused, not read

  static std::expected<FileReadConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const FileReadConfig&) const = default;
};

// JSONPath expressions selecting a poll response's items and, per item, its parts.
struct PollExtract {
  std::string items;      // required
  std::string stream_id;  // required
  std::string content;    // required
  std::optional<std::string> user;

  static std::expected<PollExtract, std::string> from_value(const yaml::Node& value);
  bool operator==(const PollExtract&) const = default;
};

struct CursorConfig {
  std::string param;      // required
  std::string from_item;  // required; JSONPath
  bool plus_one = false;
  bool persist = true;

  static std::expected<CursorConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const CursorConfig&) const = default;
};

struct FilterOneOf {
  std::vector<nlohmann::json> one_of;
  bool operator==(const FilterOneOf&) const = default;
};
struct FilterEquals {
  nlohmann::json equals;
  bool operator==(const FilterEquals&) const = default;
};

// An item filter: `one_of` (met when the value equals one of the list) or `equals`.
struct FilterRule {
  using OneOf = FilterOneOf;
  using Equals = FilterEquals;
  std::variant<OneOf, Equals> rule;
  bool operator==(const FilterRule&) const = default;
};

// Reads the value of an `http_poll` entry's `filter` (null gives the empty map).
std::expected<std::map<std::string, FilterRule>, std::string> read_filter_rules(
    const yaml::Node& value);

struct HttpPollConfig {
  std::optional<std::string> name;
  std::string url;  // required
  std::string method = "GET";
  std::map<std::string, std::string> headers;
  std::uint64_t interval_secs = 5;
  PollExtract extract;  // required
  std::optional<CursorConfig> cursor;
  std::map<std::string, FilterRule> filter;  // key: JSONPath applied to an item
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
  std::uint64_t max_bytes = kDefaultInputMaxBytes;  // a larger reply body fails the poll

  static std::expected<HttpPollConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const HttpPollConfig&) const = default;
};

struct AuthNone {
  bool operator==(const AuthNone&) const = default;
};
struct AuthBearer {
  std::string token;  // required
  bool operator==(const AuthBearer&) const = default;
};
struct AuthHmac {
  std::string header;                 // required: the request header carrying the signature
  std::string secret;                 // required: the HMAC-SHA-256 key
  std::optional<std::string> prefix;  // text in front of the signature in the header
  bool operator==(const AuthHmac&) const = default;
};

// How a webhook request proves that it may publish; internally tagged by `type`.
struct AuthConfig {
  using None = AuthNone;
  using Bearer = AuthBearer;
  using Hmac = AuthHmac;
  std::variant<None, Bearer, Hmac> kind;

  static std::expected<AuthConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const AuthConfig&) const = default;
};

// The kind number of an `auth` mapping's `type` value: 0 none, 1 bearer, 2 hmac.
std::expected<int, std::string> read_auth_kind(const yaml::Node& value);

// JSONPath expressions applied to a webhook request's JSON body.
struct ExtractConfig {
  std::string stream_id;  // required
  std::string content;    // required
  std::optional<std::string> user;
  std::optional<std::string> correlation_id;

  static std::expected<ExtractConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const ExtractConfig&) const = default;
};

struct HttpInboundConfig {
  std::optional<std::string> name;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // required
  std::string path = "/";
  AuthConfig auth;        // absent: the none kind
  ExtractConfig extract;  // required
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";

  static std::expected<HttpInboundConfig, std::string> from_value(const yaml::Node& value);
  bool operator==(const HttpInboundConfig&) const = default;
};

}  // namespace velk::config
