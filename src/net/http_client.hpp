#pragma once

// A small HTTP client over libcurl, shared by the model-service clients, declarative HTTP tools,
// Telegram, http_poll and http_post.
//
// One `HttpClient` is meant to be shared: `send` may be called from any number of threads at once.
// Calls to the same host reuse connections (a pool of idle transfer handles, each keeping its
// connection cache). Every call blocks its caller until the exchange ends, fails, times out (only
// when the request sets a timeout) or is cancelled through its stop token (within a second).
//
// What the layer does whatever the caller asks: other schemes than http and https, and header
// names and values holding CR, LF, NUL or other control characters, are refused before any
// connection is made, with an error text that holds no header value
// (HttpClientTest.RefusesBadRequestsBeforeConnecting); the content type is what the request says,
// without libcurl's form type, and no "Expect:" handshake is made
// (HttpClientTest.BodyWithoutTypeGetsNoFormTypeAndLargeBodiesNoExpect); redirects are followed
// when the request asks (HttpClientTest.FollowsRedirectsOnlyWhenAsked). Each transfer is set up
// with http and https as its protocols (also for redirects), verbose output off, proxies from
// the environment (http_proxy, https_proxy, no_proxy), the system CA store and a 1 MiB bound on
// the response headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // A sensitive value (a key, a token) is masked in every description of the request
  // (HttpDescribe.MasksSensitiveValues).
  bool sensitive = false;
};

struct HttpRequest {
  // "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD" or any other token.
  std::string method = "GET";
  std::string url;
  // Sent in this order, names as written. An empty value is sent as an empty value.
  std::vector<HttpHeader> headers;
  // Request body bytes; sent when non-empty or when the method is not GET or HEAD.
  std::string body;
  // The "content-type" header of the body, when it has one; not guessed
  // (HttpClientTest.BodyWithoutTypeGetsNoFormTypeAndLargeBodiesNoExpect).
  std::optional<std::string> content_type;
  // Limit on the whole exchange; none means no limit of our own.
  std::optional<std::chrono::milliseconds> timeout;
  // Follow 3xx answers (at most `max_redirects` hops). Every header goes to every hop, so never
  // ask for this when a header holds a secret.
  bool follow_redirects = false;
  int max_redirects = 5;
  // Fail the call once the response body grows past this many bytes; none means no limit.
  std::optional<std::size_t> max_response_bytes;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // The headers of the final response, in arrival order, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // refused before any connection: bad URL, scheme, method or header
  Connect,         // name resolution or connection failed
  Tls,             // TLS handshake or certificate check failed
  Timeout,         // the request's own timeout passed
  Cancelled,       // the stop token was triggered
  TooLarge,        // the response body passed max_response_bytes
  Transfer,        // anything else while sending or receiving
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  // A one-line description. Ours holds no header value; a failed transfer gives libcurl's own
  // text, which may name the host and port but is not the URL.
  std::string message;
};

// The description of a request for diagnostics: method, and header names with their values,
// sensitive values masked. The URL is left out (it may carry a token in its path).
std::string describe(const HttpRequest& request);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange. Safe to call concurrently; `request` is only read. A triggered `stop`
  // ends the call with HttpErrorKind::Cancelled within a second, also while connecting or while
  // the server sends nothing (HttpClientTest.StopEndsAHangingCallAtOnce).
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              std::stop_token stop = {}) const;

  // One-line description for debug forms: "HttpClient { idle_handles: N }".
  std::string debug() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Checks a header name (an RFC 9110 token) and value (no control character but tab, no DEL);
// the error text names the header, not its value
// (HttpClientTest.RefusesBadRequestsBeforeConnecting).
std::expected<void, HttpError> check_header(std::string_view name, std::string_view value);

}  // namespace velk::net
