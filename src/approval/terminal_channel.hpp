#pragma once
// The console approval channel: asks on standard output and takes the answer from standard
// input.
//
// A started channel runs two threads: a listener that takes the channel's requests off the bus
// and keeps them in arrival order, and a prompter that asks about them one at a time: it shows
// the prompt, waits for the answer line, publishes the decision and then shows the next prompt
// (ConsoleFixture.ConcurrentRequestsArePromptedOneAtATimeInArrivalOrder). A request that is
// decided elsewhere while it waits (another channel answered it, the step's own deadline denied
// it) is withdrawn: a queued one is dropped, an open prompt is closed with a note and the next
// one is shown (ConsoleFixture.ARequestDecidedElsewhereIsWithdrawnAndDoesNotHoldTheNextBack).
// An answer whose decision the bus refuses is withdrawn too, its prompt closed with a note: its
// step no longer waits ("(withdrawn: the run stopped waiting for an answer; nothing was
// recorded)", WaitFixture.AnAnswerAfterAStoppedWaitGaveUpIsWithdrawnNotRecorded), or another
// decision came first ("(withdrawn: decided elsewhere)").
// Stopping the channel closes an open prompt at once and publishes nothing for it: a stop is no
// answer, and the request stays undecided on record
// (ConsoleFixture.StopReturnsPromptlyWhileAPromptWaitsAndLeavesNoThread).
//
// The prompt:
//
//   (empty line)
//   --- approval required ----------------------------
//     run: pipeline '<name>', stream <stream>, requested <YYYY-MM-DD HH:MM:SS> UTC
//     (from an earlier run: requested before this channel started)    only for such requests
//     <description>
//     <field>: <value>          one line per field of the intention the request was raised for
//     reason: <explanation>     only when the request has one
//     approve? [y/N]:           (no line feed)
//
// The channel takes only the requests this process raises: one another process raised (a
// service's store watcher hands on what other processes append) is that process's to ask, and an
// answer here would reach no step
// (ConsoleFixture.RequestsForOtherNamesOrProcessesAndDecisionsForUnknownIdsChangeNothing). A
// request stamped before the channel started was not raised by a run started with it: the prompt
// says so, so an answer meant for the new run is not given to it unawares
// (ConsoleFixture.ARequestMadeBeforeTheChannelStartedSaysSo). Each shown text is escaped so it
// stays on its line (util/terminal_text.hpp)
// (ConsoleFixture.PromptTextsShowEverythingOnItsOwnLineEscaped). The answer approves exactly
// when, trimmed of white space and lower-cased (ASCII), it is "y" or "yes"; anything else, a
// line that is not UTF-8, a failed read and the end of input deny
// (ConsoleFixture.AnswersApproveExactlyForYAndYes,
// ConsoleFixture.TheLastLineWithoutALineFeedStillCountsThenTheEndDeniesAtOnce). The
// decision's `decided_by` is "terminal:<name>" and it has no reason.
//
// Two started channels have separate queues: their prompts may interleave on one console, and
// their answers come from the same line reader, first asked first served.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_channel.hpp"
#include "approval/approval_subject.hpp"
#include "util/stdin_lines.hpp"

namespace velk::approval {

// Where a console channel asks. Both must outlive the channels started with them.
struct Console {
  util::StdinLines* input = nullptr;
  // Writes one whole prompt block and flushes it; may be called from any thread.
  std::function<void(std::string_view)> write;
  // Ends the prompt last written, once its answer is read (or it is withdrawn), writing `note`
  // first. Without it, a note goes through `write`.
  std::function<void(std::string_view note)> close = nullptr;

  // The process's standard input reader and standard output, shared through
  // util::StdoutShare: while a prompt waits for its answer, progress written meanwhile is held
  // and written after it (write errors are ignored).
  static Console process();
};

class TerminalChannel final : public ApprovalChannel {
 public:
  // The default console channel is named "terminal".
  explicit TerminalChannel(std::string name = "terminal", Console console = Console::process());

  std::string_view name() const override { return name_; }
  // Never fails unless the system refuses a thread.
  std::expected<ApprovalChannelHandle, std::string> start(
      std::shared_ptr<events::EventBus> bus) override;

 private:
  std::string name_;
  Console console_;
};

// The factory of the type "terminal". Its entries carry no settings: a `name` must be text or
// null (it is not used), and any other key is ignored
// (TerminalChannelFactory.BuildsFromEntriesThatCarryNoSettings). Stateless but for the
// console its channels ask on.
class TerminalChannelFactory final : public ApprovalChannelFactory {
 public:
  explicit TerminalChannelFactory(Console console = Console::process());

  std::string_view name() const override { return "terminal"; }
  std::expected<std::unique_ptr<ApprovalChannel>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node config) const override;

 private:
  Console console_;
};

// The prompt block for `request`, with its run and the fields of its intention; `earlier` when
// it was made before the channel started. Each line of the description is shown escaped on a
// line of its own, the later ones indented deeper than the block's own lines.
std::string prompt_block(const ApprovalRequest& request, const RequestView& view, bool earlier);

// Whether an answer line approves.
bool answer_approves(const util::InputLine& line);

}  // namespace velk::approval
