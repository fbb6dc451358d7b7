/*
 * Chooses and starts the approval channels for a pipeline run: either one console channel named
 * kTerminalApproval, or the channels in the project's approvals section, built through a registry
 * of factories. start_approval_channels picks the path from the override and the project and
 * returns the started handles, which stop_approval_channels stops later. All configured channels
 * are built before any starts, and a failed start stops those already running, so no started
 * handle is left behind on error.
 */
#include "cli/approval_startup.hpp"

#include <utility>

#include <fmt/format.h>

#include "approval/telegram_channel.hpp"

namespace velk::cli {
namespace {

using Handles = std::vector<approval::ApprovalChannelHandle>;

// The channel object is local to this call; only the handle from start is moved into the
// one-element list that is returned.
std::expected<Handles, std::string> start_console_channel(
    const std::shared_ptr<events::EventBus>& bus, const ApprovalStartup& startup) {
  approval::TerminalChannel channel(std::string(kTerminalApproval), startup.console);
  auto handle = channel.start(bus);
  if (!handle) return std::unexpected(std::move(handle.error()));
  Handles handles;
  handles.push_back(std::move(*handle));
  return handles;
}

// For an entry refused over a key that an empty environment variable left without a value: which
// key and which variable. Empty for any other refusal.
std::string empty_setting_hint(const config::ProjectConfig& project,
                               const std::vector<config::yaml::Node>& section,
                               const plugin::PluginRegistryError& error) {
  // Only configuration errors can come from an empty setting, so any other kind of error gets no
  // hint.
  if (error.kind != plugin::PluginRegistryError::Kind::InvalidConfig) return {};
  for (const config::yaml::Node& entry : section) {
    const config::yaml::Node* name = entry.find("name");
    const config::yaml::Node* type = entry.find("type");
    // An entry is known by its scalar name, else its scalar type, else the empty string. Only the
    // entry equal to error.instance_name is searched.
    const std::string entry_name = name && name->is_scalar()   ? name->text
                                   : type && type->is_scalar() ? type->text
                                                               : std::string();
    if (entry_name != error.instance_name) continue;
    // A setting counts only if this entry holds its key with a null value. The first such setting
    // in project.empty_settings order gives the hint.
    for (const config::EmptySetting& empty : project.empty_settings) {
      const config::yaml::Node* value = entry.find(empty.key);
      if (value == nullptr || !value->is_null()) continue;
      // The doubled braces print literal braces, so for variable NAME the text shows ${env.NAME}.
      return fmt::format(
          " (`{}` has no value: the environment variable {} that `${{env.{}}}` reads in "
          "project.yml is empty; give it a value, in .env for example)",
          empty.key, empty.variable, empty.variable);
    }
  }
  return {};
}

std::expected<Handles, std::string> start_configured_channels(
    const config::ProjectConfig& project, const std::shared_ptr<events::EventBus>& bus,
    const ApprovalStartup& startup) {
  // The console and Telegram factories are registered first, then any extra ones, all before
  // build_section reads the entries.
  approval::ApprovalChannelRegistry registry;
  registry.register_factory(std::make_unique<approval::TerminalChannelFactory>(startup.console));
  registry.register_factory(std::make_unique<approval::TelegramChannelFactory>(
      approval::TelegramSettings{startup.telegram_api_base, startup.err}));
  if (startup.extra_factories) startup.extra_factories(registry, startup.console);
  // A faulty entry fails here, before any channel has started, and the hint is appended to the
  // registry's message.
  auto built = registry.build_section(project.approvals);
  if (!built)
    return std::unexpected("approvals: " + built.error().message() +
                           empty_setting_hint(project, project.approvals, built.error()));

  // A channel that cannot start would leave every approval it is asked waiting for ever: the
  // command stops instead, with the channels already started stopped again.
  Handles handles;
  for (auto& [name, channel] : *built) {
    auto handle = channel->start(bus);
    if (!handle) {
      for (auto& started : handles) started.stop();
      return std::unexpected(
          fmt::format("approval channel '{}' failed to start: {}", name, handle.error()));
    }
    handles.push_back(std::move(*handle));
  }
  return handles;
}

}  // namespace

// Any override other than terminal gives no default, webhook included; start_approval_channels
// refuses those overrides anyway.
std::optional<std::string> default_approval_channel(const std::optional<std::string>& approval,
                                                    const config::ProjectConfig& project) {
  if (approval) {
    if (*approval == kTerminalApproval) return std::string(kTerminalApproval);
    return std::nullopt;
  }
  // Matches start_approval_channels, which starts the console channel for an empty approvals
  // section.
  if (project.approvals.empty()) return std::string(kTerminalApproval);
  return project.default_approval_channel;
}

std::expected<std::vector<approval::ApprovalChannelHandle>, std::string> start_approval_channels(
    const config::ProjectConfig& project, const std::shared_ptr<events::EventBus>& bus,
    const std::optional<std::string>& approval, const std::optional<std::string>& /*callback_url*/,
    const ApprovalStartup& startup) {
  // The branch order matches default_approval_channel: the override first, then an empty approvals
  // section, then the configured channels.
  std::expected<Handles, std::string> handles;
  if (approval) {
    if (*approval == kTerminalApproval) {
      handles = start_console_channel(bus, startup);
    } else if (*approval == "webhook") {
      return std::unexpected(std::string("the webhook approval channel is not available"));
    } else {
      return std::unexpected(fmt::format(
          "unknown approval mode '{}'. Expected 'terminal' or 'webhook' (or remove --approval to "
          "use project.yml::approvals)",
          *approval));
    }
  } else if (project.approvals.empty()) {
    handles = start_console_channel(bus, startup);
  } else {
    handles = start_configured_channels(project, bus, startup);
  }
  return handles;
}

// Handles that were stopped during a failed start were never returned, so they do not reach this
// list.
void stop_approval_channels(std::vector<approval::ApprovalChannelHandle>& handles) {
  for (auto& handle : handles) handle.stop();
  handles.clear();
}

}  // namespace velk::cli
