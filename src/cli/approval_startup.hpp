#pragma once
// Which approval channels a pipeline-running command (`run`, `resume`, `serve`) starts, and
// which channel name its runtime addresses when a pipeline names none.
//
// Order of use: load the project; give default_approval_channel's choice to the runtime
// builder; build the runtime; start_approval_channels on the runtime's bus; run; at the end stop
// every returned handle, in the order they were started.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval_channel.hpp"
#include "approval/telegram_channel.hpp"
#include "approval/terminal_channel.hpp"
#include "cli/console.hpp"
#include "config/project_config.hpp"
#include "events/bus.hpp"

namespace velk::cli {

// The override that selects the console channel, and that channel's name.
inline constexpr std::string_view kTerminalApproval = "terminal";

// "terminal" for the override "terminal" (byte-exact); none for any other override; without an
// override, "terminal" when the project configures no channel, else the project's
// `default_approval_channel` (none when unset). Nothing checks that a channel of that name
// will be started.
std::optional<std::string> default_approval_channel(const std::optional<std::string>& approval,
                                                    const config::ProjectConfig& project);

// Where the started channels ask and warn. Tests hand in their own console and streams.
struct ApprovalStartup {
  approval::Console console = approval::Console::process();
  std::FILE* err = stderr;
  // The Bot API address of the Telegram channels; tests point it at a fake on 127.0.0.1.
  std::string telegram_api_base{approval::kTelegramApiBase};
  // Registers channel factories beyond this build's console and Telegram ones (tests add theirs).
  std::function<void(approval::ApprovalChannelRegistry&, const approval::Console&)> extra_factories;
};

// Starts the channels on `bus`. Approvals earlier processes left undecided are neither asked
// again nor decided (StartupFixture.AStartUpAsksNothingAnEarlierProcessLeftUndecided): the step
// that waited for one is gone with its process or still waits there, and in neither case is an
// answer given here the one it waits for; a wall-clock age tells nothing of another process.
// With the override "terminal", or without an override in a project that configures
// no channel, one console channel named "terminal" starts and a failed start is the error. Any
// other override is refused ("webhook" with its own text). Otherwise every configured entry is
// built first ("approvals: {}" on the first faulty one, nothing started) and then started in
// entry order; a channel that fails to start is the error ("approval channel '{}' failed to
// start: {}"), with the channels started before it stopped again. `callback_url` has no effect in
// this build. Blocks the caller.
std::expected<std::vector<approval::ApprovalChannelHandle>, std::string> start_approval_channels(
    const config::ProjectConfig& project, const std::shared_ptr<events::EventBus>& bus,
    const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
    const ApprovalStartup& startup = {});

// Stops each handle in turn, in list order, and empties the list. Never fails.
void stop_approval_channels(std::vector<approval::ApprovalChannelHandle>& handles);

}  // namespace velk::cli
