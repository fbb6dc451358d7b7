#include "net/http_client.hpp"

#include "util/ascii.hpp"
#include "util/mutex.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

namespace velk::net {
namespace {

// Idle transfer handles kept for reuse; more concurrent calls than this still work, their extra
// handles are closed when they finish.
constexpr std::size_t kMaxIdleHandles = 16;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using util::ascii::iequal;

using util::ascii::is_token;

HttpError invalid(std::string message) {
  return HttpError{HttpErrorKind::InvalidRequest, std::move(message)};
}

std::expected<void, HttpError> check_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(invalid("cannot parse the URL: out of memory"));
  std::expected<void, HttpError> result;
  if (CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    result = std::unexpected(invalid(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr ||
        (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
      result = std::unexpected(invalid("unsupported URL scheme: only http and https are allowed"));
    }
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// "name: value", or "name;" which is libcurl's spelling of a header with an empty value
// ("name:" alone would remove the header).
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool sends_body(const HttpRequest& request) {
  return !(request.body.empty() && (request.method == "GET" || request.method == "HEAD"));
}

// The most header bytes one exchange keeps, over all the responses of its redirects.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// What one exchange collects, reached from libcurl's callbacks. No exception may leave a callback
// into libcurl: a failure to keep what arrives ends the transfer and is reported by `send`.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::stop_token stop;
  HttpResponse response;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool headers_too_large = false;
  bool out_of_memory = false;
  bool cancelled = false;  // the stop was requested while the transfer ran
  std::array<char, CURL_ERROR_SIZE> error_text{};

  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    const auto& limit = transfer->request->max_response_bytes;
    if (limit && transfer->response.body.size() + bytes > *limit) {
      transfer->too_large = true;
      return 0;
    }
    try {
      transfer->response.body.append(data, bytes);
    } catch (...) {
      transfer->out_of_memory = true;
      return 0;
    }
    return bytes;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    transfer->header_bytes += bytes;
    if (transfer->header_bytes > kMaxHeaderBytes) {
      transfer->headers_too_large = true;
      return 0;
    }
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim 1xx or a followed redirect): keep only its own.
      transfer->response.headers.clear();
      return bytes;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      try {
        transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
      } catch (...) {
        transfer->out_of_memory = true;
        return 0;
      }
    }
    return bytes;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<Transfer*>(self)->stop.stop_requested() ? 1 : 0;
  }
};

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Cancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Transfer;
  }
}

// The header lines of `request` as libcurl takes them, once every part of the request that can
// be refused has been checked.
std::expected<Slist, HttpError> header_list(const HttpRequest& request) {
  if (!util::ascii::is_token(request.method))
    return std::unexpected(invalid("invalid HTTP method"));
  if (auto checked = check_url(request.url); !checked) return std::unexpected(checked.error());
  bool has_content_type = request.content_type.has_value();
  bool has_expect = false;
  for (const auto& header : request.headers) {
    if (auto checked = check_header(header.name, header.value); !checked) {
      return std::unexpected(checked.error());
    }
    has_content_type = has_content_type || iequal(header.name, "content-type");
    has_expect = has_expect || iequal(header.name, "expect");
  }
  if (request.content_type) {
    if (auto checked = check_header("content-type", *request.content_type); !checked) {
      return std::unexpected(checked.error());
    }
  }

  Slist headers;
  bool built = true;
  for (const auto& header : request.headers)
    built = built && append(headers, header_line(header.name, header.value));
  if (request.content_type)
    built = built && append(headers, header_line("content-type", *request.content_type));
  // Without a type of our own libcurl would label a body as a form.
  if (sends_body(request) && !has_content_type) built = built && append(headers, "Content-Type:");
  if (!has_expect) built = built && append(headers, "Expect:");
  if (!built) return std::unexpected(HttpError{HttpErrorKind::Transfer, "out of memory"});
  return headers;
}

// Sets every option of one exchange on a freshly reset handle.
void configure(CURL* easy, const HttpRequest& request, curl_slist* headers, Transfer& transfer) {
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  if (request.timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
  }
  if (request.max_response_bytes) {
    // A declared length over the limit is refused before a byte of the body is taken.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.max_response_bytes));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!sends_body(request)) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Runs the one transfer of `multi` to its end, or until the stop is requested (then
// `transfer.cancelled` is set).
CURLcode perform(CURLM* multi, CURL* easy, Transfer& transfer) {
  // The progress callback alone may wait up to a second between calls while nothing moves;
  // waking the poll makes a stop take effect at once.
  std::stop_callback wake(transfer.stop, [multi] { curl_multi_wakeup(multi); });
  auto& error_text = transfer.error_text;
  for (;;) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi, &running);
    if (rc != CURLM_OK) {
      snprintf(error_text.data(), error_text.size(), "%s", curl_multi_strerror(rc));
      return CURLE_OUT_OF_MEMORY;
    }
    int queued = 0;
    std::optional<CURLcode> done;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) done = message->data.result;
    }
    if (done) return *done;
    if (transfer.stop.stop_requested()) {
      transfer.cancelled = true;
      return CURLE_OK;
    }
    // Finished without a message: cannot happen with one transfer, but never spin.
    if (running == 0) return CURLE_RECV_ERROR;
    if (rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); rc != CURLM_OK) {
      snprintf(error_text.data(), error_text.size(), "%s", curl_multi_strerror(rc));
      return CURLE_RECV_ERROR;
    }
  }
}

// What the caller of `send` learns of an ended transfer.
std::expected<HttpResponse, HttpError> outcome(Transfer transfer, CURLcode code, long status) {
  if (transfer.cancelled || (code == CURLE_ABORTED_BY_CALLBACK && transfer.stop.stop_requested())) {
    return std::unexpected(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
  }
  if (transfer.out_of_memory) {
    return std::unexpected(
        HttpError{HttpErrorKind::Transfer, "out of memory while receiving the response"});
  }
  if (transfer.headers_too_large) {
    return std::unexpected(
        HttpError{HttpErrorKind::Transfer,
                  fmt::format("response headers larger than {} bytes", kMaxHeaderBytes)});
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(HttpError{
        HttpErrorKind::TooLarge,
        fmt::format("response body larger than {} bytes", *transfer.request->max_response_bytes)});
  }
  if (code != CURLE_OK) {
    std::string message = transfer.error_text[0] != '\0' ? std::string(transfer.error_text.data())
                                                         : curl_easy_strerror(code);
    return std::unexpected(HttpError{kind_of(code), std::move(message)});
  }
  transfer.response.status = static_cast<std::uint16_t>(status);
  return std::move(transfer.response);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (util::ascii::iequal(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::expected<void, HttpError> check_header(std::string_view name, std::string_view value) {
  if (!util::ascii::is_token(name)) {
    // The name itself may be garbage: describe it without echoing control bytes.
    return std::unexpected(invalid("invalid header name: not a token"));
  }
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return std::unexpected(invalid(
          fmt::format("invalid value for header `{}`: it holds a control character", name)));
    }
  }
  return {};
}

std::string describe(const HttpRequest& request) {
  std::string text = request.method;
  text += " [";
  bool first = true;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!first) text += ", ";
    first = false;
    text += name;
    text += ": ";
    text += value;
  };
  for (const auto& header : request.headers) {
    add(header.name, header.sensitive ? std::string_view("<redacted>") : header.value);
  }
  if (request.content_type) add("content-type", *request.content_type);
  text += fmt::format("] body: {} bytes", request.body.size());
  return text;
}

// One reusable transfer: a multi handle (which keeps the connection cache) with its easy handle.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct HttpClient::Pool {
  util::Mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle GUARDED_BY(mutex);
  // Shared name-resolution and TLS-session caches, guarded by one lock per kind of data. They
  // guard curl's data, not ours, so no member names them.
  CURLSH* share = nullptr;
  std::array<util::Mutex, CURL_LOCK_DATA_LAST> share_locks;

  Pool() {
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  // curl takes a lock in one callback and gives it up in another, which the analysis cannot pair.
  static void lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(self)->share_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(self)->share_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  std::unique_ptr<Handle> acquire() {
    {
      util::MutexLock guard(mutex);
      if (!idle.empty()) {
        // The most recently used handle first: it holds the warmest connections.
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    handle->multi = curl_multi_init();
    handle->easy = curl_easy_init();
    if (handle->multi == nullptr || handle->easy == nullptr) return nullptr;
    return handle;
  }

  void release(std::unique_ptr<Handle> handle) {
    util::MutexLock guard(mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }
};

HttpClient::HttpClient() {
  global_init();
  pool_ = std::make_unique<Pool>();
}

HttpClient::~HttpClient() = default;

std::string HttpClient::debug() const {
  util::MutexLock guard(pool_->mutex);
  return fmt::format("HttpClient {{ idle_handles: {} }}", pool_->idle.size());
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
  // Everything that can be refused is refused before a handle is touched or a byte sent.
  auto headers = header_list(request);
  if (!headers) return std::unexpected(std::move(headers.error()));
  if (stop.stop_requested()) {
    return std::unexpected(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
  }

  std::unique_ptr<Handle> handle = pool_->acquire();
  if (!handle)
    return std::unexpected(HttpError{HttpErrorKind::Transfer, "cannot create a transfer handle"});
  CURL* easy = handle->easy;
  // The reset clears every option, the shared caches among them: set them again each time.
  curl_easy_reset(easy);
  if (pool_->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);

  Transfer transfer;
  transfer.request = &request;
  transfer.stop = stop;
  configure(easy, request, headers->get(), transfer);
  if (CURLMcode added = curl_multi_add_handle(handle->multi, easy); added != CURLM_OK) {
    return std::unexpected(HttpError{HttpErrorKind::Transfer, curl_multi_strerror(added)});
  }
  const CURLcode code = perform(handle->multi, easy, transfer);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection; finished ones stay cached.
  curl_multi_remove_handle(handle->multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  pool_->release(std::move(handle));
  return outcome(std::move(transfer), code, status);
}

}  // namespace velk::net
