/*
 * Validates the configured servers, starts each in turn and keeps one slot per server that came
 * up, recording those that did not as failure entries. call_tool reads a slot's connection under
 * the read lock and takes the write lock only after a crash kind. Under that lock it either
 * retries on a connection another call already replaced, or spends one restart: it shuts the old
 * server down, waits the back-off and reconnects. The stop source, set by shutdown_all or the
 * destructor, cuts a back-off short and refuses any restart after it.
 */
#include "mcp/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "events/event.hpp"

namespace velk::mcp {

namespace {

// Used when an entry leaves init_timeout_secs or call_timeout_secs unset; the init default is also
// what a failure entry reports then.
constexpr std::uint64_t kDefaultInitTimeoutSecs = 10;
constexpr std::uint64_t kDefaultCallTimeoutSecs = 60;
// The grace after closing input: for a server dropped at start because its tools could not be
// listed, and for a crashed server about to be replaced.
constexpr auto kStartShutdownGrace = std::chrono::milliseconds(250);
constexpr auto kRestartShutdownGrace = std::chrono::milliseconds(100);
// Beyond this a configured number of seconds means "practically never"; it keeps the
// conversion to the clock's nanoseconds from overflowing.
constexpr std::uint64_t kMaxSecs = 1'000'000'000;

// Clamps before converting: UINT64_MAX seconds becomes 1'000'000'000 s, which is 1e18 ns and below
// the roughly 9.2e18 a signed 64-bit count holds.
McpConnection::Duration seconds(std::uint64_t secs) {
  return std::chrono::seconds(std::min(secs, kMaxSecs));
}

// The crash kinds: the server is gone or does not answer. Everything else (an error reply, a
// result that does not read, a serialisation failure) is the tool's own outcome.
const RpcTransportError* crash_of(const McpError& error) {
  // Only transport errors can be crashes; a Config or Spawn error gives null.
  const RpcTransportError* transport = error.transport_error();
  if (transport == nullptr) return nullptr;
  // An Rpc error reply or a Serialize failure is also a transport error, but it gives null and is
  // returned as the call's own outcome.
  if (transport->is<RpcTransportError::Io>() || transport->is<RpcTransportError::Closed>() ||
      transport->is<RpcTransportError::Timeout>())
    return transport;
  return nullptr;
}

// Chooses by kind: a Spawn error gives "spawn_failed: " and its cause, a transport Timeout gives
// "init_timeout", and anything else (Closed, Io, MissingStdio) gives "init_failed: " and the
// error's message.
std::string start_failure_reason(const McpError& error) {
  if (const auto* spawn = std::get_if<McpError::Spawn>(&error.value))
    return "spawn_failed: " + spawn_cause(*spawn);
  if (const auto* transport = error.transport_error();
      transport && transport->is<RpcTransportError::Timeout>())
    return "init_timeout";
  return "init_failed: " + error.message();
}

}  // namespace

// The number shown is the caller's `secs` as given, not the clamped duration.
std::string init_timeout_hint(std::uint64_t secs, std::string_view raise) {
  return fmt::format(
      "no answer to `initialize` within {} s (init_timeout_secs); a first start that installs "
      "a package (as `npx` does) can take longer: {}",
      secs, raise);
}

namespace {

// Checks run entry by entry in configuration order, and within an entry allow/deny comes first: a
// second entry "fs" that also sets both allow and deny reports the allow/deny error, not the
// duplicate.
std::optional<std::string> check_entries(const std::vector<config::McpServerConfig>& entries) {
  std::set<std::string, std::less<>> names;
  for (const auto& entry : entries) {
    if (entry.allow && entry.deny)
      return fmt::format("mcp server '{}': 'allow' and 'deny' are mutually exclusive", entry.name);
    if (names.contains(entry.name))
      return fmt::format("duplicate mcp_servers entry '{}'", entry.name);
    names.insert(entry.name);
    if (auto segment = tool_id_segment_error(entry.name))
      return fmt::format("mcp server name '{}': {}", entry.name, *segment);
    if (entry.command.empty()) return fmt::format("mcp server '{}': command is empty", entry.name);
  }
  return std::nullopt;
}

// The server's entry with the listed tools split into those it offers and the names of those
// the filter drops.
McpStartedServer filter_tools(std::vector<McpTool> tools, const config::McpServerConfig& entry) {
  auto listed_in = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // requires_approval is false when the entry leaves it unset.
  McpStartedServer started{.server = entry.name,
                           .tools = {},
                           .requires_approval = entry.requires_approval.value_or(false)};
  for (auto& tool : tools) {
    // Neither list: the server offers no tool. Its tools run outside the policy's view of
    // commands and files, so offering them takes a word in the configuration.
    const bool keep = entry.allow  ? listed_in(*entry.allow, tool.name)
                      : entry.deny ? !listed_in(*entry.deny, tool.name)
                                   : false;
    // With allow ["read"] and listed tools read and write, read is offered and write withheld;
    // with deny ["write"] the result is the same, but a tool named in neither list passes the deny
    // list and not the allow list.
    if (keep)
      started.tools.push_back(std::move(tool));
    else
      started.withheld.push_back(std::move(tool.name));
  }
  return started;
}

}  // namespace

McpRegistry::McpRegistry(std::shared_ptr<events::EventBus> bus, Options options)
    : bus_(std::move(bus)), options_(std::move(options)) {}

// Wakes a back-off sleeping on the stop token, which then fails Closed instead of reconnecting.
McpRegistry::~McpRegistry() {
  stopping_.request_stop();
}

std::expected<McpRegistryStart, std::string> McpRegistry::start(
    const std::vector<config::McpServerConfig>& entries, const std::filesystem::path& project_root,
    std::shared_ptr<events::EventBus> bus, Options options) {
  // Validation precedes any spawn, so a bad entry leaves no server running.
  if (auto error = check_entries(entries)) return std::unexpected(std::move(*error));

  McpRegistryStart out;
  // The constructor is private, hence new rather than make_shared.
  out.registry = std::shared_ptr<McpRegistry>(new McpRegistry(std::move(bus), std::move(options)));
  McpRegistry& registry = *out.registry;
  for (const auto& entry : entries) {
    // The same spec goes into the restart policy, so a restart uses the same command, directory
    // and environment.
    McpSpawnSpec spec{.name = entry.name,
                      .command = entry.command,
                      .cwd = project_root,
                      .env = {entry.env.begin(), entry.env.end()}};
    const auto init_timeout = seconds(entry.init_timeout_secs.value_or(kDefaultInitTimeoutSecs));
    const auto call_timeout = seconds(entry.call_timeout_secs.value_or(kDefaultCallTimeoutSecs));

    // The spawner is dereferenced: Options must carry a non-null one.
    auto connection = McpConnection::connect(spec, init_timeout, call_timeout,
                                             registry.options_.clock, *registry.options_.spawner);
    if (!connection) {
      // Records the configured init timeout unclamped, or the default when unset.
      out.failures.push_back(
          {.server = entry.name,
           .reason = start_failure_reason(connection.error()),
           .init_timeout_secs = entry.init_timeout_secs.value_or(kDefaultInitTimeoutSecs)});
      continue;
    }
    // Tools are listed once, here; a restarted server's tools are never listed again.
    auto tools = (*connection)->list_tools();
    if (!tools) {
      (*connection)->shutdown(kStartShutdownGrace);
      // This failure keeps init_timeout_secs at 0.
      out.failures.push_back({entry.name, "tools_list_failed: " + tools.error().message()});
      continue;
    }

    auto slot = std::make_shared<McpServerSlot>();
    if (entry.restart) {
      // Without backoff_secs each restart waits 1 s; without max_restarts the budget is 0, so the
      // first crash fails as exhausted.
      slot->restart = McpRestartPolicy{
          .spec = spec,
          .backoff_secs = entry.restart->backoff_secs.value_or(std::vector<std::uint64_t>{1}),
          .init_timeout = init_timeout,
          .call_timeout = call_timeout,
          .max_restarts = entry.restart->max_restarts.value_or(0),
      };
    }
    {
      // No other thread can see the slot yet; the lock is taken because connection is guarded by
      // it.
      util::WriterLock write(slot->lock);
      slot->connection = std::move(*connection);
    }
    // Only servers that came up get a slot; a failed one is an unknown server to call_tool.
    registry.servers_.emplace(entry.name, std::move(slot));
    // The allow/deny filter shapes only the reported tool list; call_tool does not consult it.
    out.servers.push_back(filter_tools(std::move(*tools), entry));
  }
  return out;
}

std::expected<McpCallResult, McpError> McpRegistry::call_tool(std::string_view server,
                                                              std::string_view tool,
                                                              const jsonio::JsonValue& arguments) {
  // servers_ changes only during start, so it is read here without a lock.
  const auto found = servers_.find(server);
  if (found == servers_.end())
    return std::unexpected(McpError::config(fmt::format("unknown mcp server '{}'", server)));
  McpServerSlot& slot = *found->second;

  // This pointer keeps the connection alive if a restart replaces it meanwhile, and later tells
  // whether one already has.
  const std::shared_ptr<McpConnection> used = slot.current_connection();
  auto result = used->call_tool(tool, arguments);
  if (result) return result;
  // A result, or any error that is not a crash kind, returns unchanged.
  const RpcTransportError* crash = crash_of(result.error());
  if (crash == nullptr) return result;
  const std::string crash_text = crash->message();
  // A closed transport keeps its reason (a reply over the line limit says so).
  if (!slot.restart)
    return std::unexpected(McpError::transport(
        crash->is<RpcTransportError::Closed>() ? *crash : RpcTransportError::closed()));

  std::shared_ptr<McpConnection> current;
  {
    // Restarts are serialised here: when two calls see the same crash, the first replaces the
    // connection and the second finds a different pointer and retries on it without spending
    // budget.
    util::WriterLock write(slot.lock);
    if (slot.connection != used) {
      // Another call restarted the server while this one waited: retry on the new process.
      current = slot.connection;
    } else {
      // Checked under the write lock, so no restart begins after shutdown_all.
      if (stopping_.stop_requested())
        return std::unexpected(McpError::transport(RpcTransportError::closed()));
      const McpRestartPolicy& policy = *slot.restart;
      // Counts attempts, not successes: it grows before reconnecting, so a failed restart still
      // spends budget.
      const std::uint32_t n = slot.restarts_used.load();
      // With max_restarts 2, the third crash finds n = 2 and fails, reporting 2 attempts.
      if (n >= policy.max_restarts) {
        publish_disconnected(server, "restart_exhausted: " + crash_text);
        return std::unexpected(McpError::config(fmt::format(
            "mcp server '{}' restart budget exhausted after {} attempt(s)", server, n)));
      }
      slot.restarts_used.store(n + 1);
      publish_disconnected(server, "crash: " + crash_text);
      // The old process group is killed before its replacement is spawned.
      used->shutdown(kRestartShutdownGrace);

      const auto& backoff = policy.backoff_secs;
      // Indexed by restarts already used: with [1, 5, 30] successive restarts wait 1, 5, 30, 30 s;
      // an empty list waits 1 s.
      const std::uint64_t wait =
          backoff.empty() ? 1 : backoff[std::min<std::size_t>(n, backoff.size() - 1)];
      // The write lock is held through the sleep, so every call to this server waits out the
      // back-off; a stop request ends it and the call fails Closed.
      if (!options_.clock->sleep_for(seconds(wait), stopping_.get_token()))
        return std::unexpected(McpError::transport(RpcTransportError::closed()));

      // Also under the write lock: the new server's init timeout adds to the wait of calls to this
      // server.
      auto reconnected = McpConnection::connect(
          policy.spec, policy.init_timeout, policy.call_timeout, options_.clock, *options_.spawner);
      if (!reconnected) {
        publish_disconnected(server, "restart_failed: " + reconnected.error().message());
        // The slot keeps the dead connection, so the next crash-kind error retries a restart.
        return std::unexpected(std::move(reconnected.error()));
      }
      slot.connection = std::shared_ptr<McpConnection>(std::move(*reconnected));
      current = slot.connection;
    }
  }
  // One retry: should it crash too, the next call takes the restart path again.
  return current->call_tool(tool, arguments);
}

// Stop is requested before any server is stopped, so a restart that gets the write lock afterwards
// refuses.
void McpRegistry::shutdown_all(Duration grace) {
  stopping_.request_stop();
  for (const auto& [name, slot] : servers_) {
    // current_connection waits for a restart holding the write lock; a connection already shut
    // down returns at once.
    slot->current_connection()->shutdown(grace);
  }
}

std::vector<std::string> McpRegistry::server_names() const {
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& [name, slot] : servers_) names.push_back(name);
  return names;
}

void McpRegistry::publish_disconnected(std::string_view server, std::string_view reason) {
  if (!bus_) return;
  auto event = events::Event::create(
      "system", events::McpServerDisconnected{std::string(server), std::string(reason)}, "mcp");
  // A failed publish loses the event and nothing else: the call's own outcome stands.
  (void)bus_->publish(std::move(event));
}

// The shared pointer lets the holder keep the slot beyond the registry.
std::shared_ptr<McpServerSlot> McpRegistry::slot(std::string_view server) const {
  const auto found = servers_.find(server);
  return found == servers_.end() ? nullptr : found->second;
}

}  // namespace velk::mcp
