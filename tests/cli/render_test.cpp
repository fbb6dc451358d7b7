// The human-readable form of events: the cut rule, the derived values and the console lines.
#include <string>

#include <gtest/gtest.h>

#include "cli/event_print.hpp"
#include "cli/event_render.hpp"
#include "zuve/intention.hpp"

namespace velk::cli {
namespace {

using namespace events;

// Every event gets the same stream, source and timestamp, so only the kind and sequence change the
// rendered text; the 999'500'000 nanoseconds show as .999, truncated rather than rounded.
Event event_of(EventKind kind, std::uint64_t sequence = 1) {
  Event event = Event::create("s", std::move(kind), "engine");
  event.sequence = sequence;
  event.timestamp = util::Timestamp(1714564800 + 3723, 999'500'000);  // 13:02:03.9995
  return event;
}

// Tool summaries are the name, a space, then the arguments cut to at most 80 bytes with an
// ellipsis appended.
TEST(EventRender, SummariesAndDerivedValues) {
  const std::string hundred(100, 'a');
  // 79 ASCII bytes and a two-byte character across the 80th byte.
  const std::string straddling = std::string(79, 'b') + "\u00e9" + "tail";
  const std::string exactly_80(80, 'c');
  struct Case {
    const char* what;
    EventKind kind;
    std::string summary;
    EventStyle style;
    std::string_view icon;
  };
  // Context size shows as kilo with integer division by 1024: 2047 gives 1 and 1023 gives 0. A
  // saving of zero still carries a plus sign, while a negative one turns the style to attention.
  // The disconnect reason must equal "shutdown" exactly to stay informational; a trailing blank
  // changes the style.
  const Case cases[] = {
      {"cut at 80 bytes, with a mark", ToolCallRequested{.tool_name = "t", .arguments = hundred},
       "t " + std::string(80, 'a') + "\u2026", EventStyle::Action, "\u2699"},
      {"cut before a character", ToolCallRequested{.tool_name = "t", .arguments = straddling},
       "t " + std::string(79, 'b') + "\u2026", EventStyle::Action, "\u2699"},
      {"a text of exactly the limit", ResponseReady{.content = exactly_80}, exactly_80,
       EventStyle::Success, "\u00bb"},
      {"images only",
       UserMessageReceived{.content = chat::Message::user_multimodal(
                               {chat::ContentPart::image_base64("image/png", "x")}),
                           .connector = "c"},
       "c: <multimodal>", EventStyle::Info, "@"},
      {"an assistant message",
       UserMessageReceived{.content = chat::Message::assistant("hi"), .connector = "c"},
       "c: <multimodal>", EventStyle::Info, "@"},
      {"kilo rounds down",
       LlmCallStarted{.iteration = 1, .message_count = 2, .approx_context_chars = 2047},
       "iter=1 msgs=2 ~1k", EventStyle::Plain, "\u00b7"},
      {"kilo of 1023",
       LlmCallStarted{.iteration = 1, .message_count = 2, .approx_context_chars = 1023},
       "iter=1 msgs=2 ~0k", EventStyle::Plain, "\u00b7"},
      {"no usage, no preview", LlmCallCompleted{}, "tokens=n/a ", EventStyle::Success, "\u2713"},
      {"usage and tools",
       LlmCallCompleted{
           .has_tool_calls = true, .usage = chat::TokenUsage{120, 45}, .content_preview = "ok"},
       "tokens=120in/45out +tools ok", EventStyle::Success, "\u2713"},
      {"no saving is still a plus",
       ContextCompacted{.replaces_seq_range = {1, 4}, .bytes_saved = 0}, "seq=1..=4 +0 bytes",
       EventStyle::Info, "~"},
      {"a loss", ContextCompacted{.replaces_seq_range = {1, 4}, .bytes_saved = -50},
       "seq=1..=4 -50 bytes", EventStyle::Attention, "~"},
      {"shutdown", McpServerDisconnected{.server = "fs", .reason = "shutdown"},
       "fs \u2014 shutdown", EventStyle::Info, "\u25c7"},
      {"shutdown and a blank", McpServerDisconnected{.server = "fs", .reason = "shutdown "},
       "fs \u2014 shutdown ", EventStyle::Attention, "\u25c7"},
      {"granted hides its reason", ApprovalGranted{.decided_by = "me", .reason = "fine"}, "by me",
       EventStyle::Success, "\u2713"},
      {"denied shows it", ApprovalDenied{.decided_by = "me", .reason = "no"}, "by me: no",
       EventStyle::Failure, "\u2717"},
      {"no inputs", PipelineRequested{.pipeline = "p"}, "pipeline=p inputs=[]", EventStyle::Info,
       "\u25cf"},
      {"failed without error text", PipelineCompleted{.pipeline = "p", .success = false},
       "pipeline=p ok", EventStyle::Failure, "\u2717"},
      {"failed tool", ToolCallCompleted{.result_preview = "x", .is_error = true, .duration_ms = 3},
       "3ms x", EventStyle::Failure, "\u2717"},
  };
  // Summary, style and icon are checked together for each kind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventRender render = render_event(event_of(c.kind));
    EXPECT_EQ(render.summary, c.summary);
    EXPECT_EQ(render.style, c.style);
    EXPECT_EQ(render.icon, c.icon);
  }
}

// One run's calls in the order they are recorded: a shell tool (its intention is the built-in it
// runs as), a Python or declarative tool and an MCP tool (theirs name them), a built-in. Each line
// about a call names the tool as the agent lists it; an approval's first line is marked when
// more of it follows.
// A custom tool's intention as the gate records it.
IntentionEmitted custom_intention(const char* tool) {
  // The tag and data are produced by the same zuve functions the gate uses, so the renderer reads
  // them as a real record would.
  const zuve::Intention intention = zuve::CallCustomTool{.tool_name = tool, .arguments = "{}"};
  return {.intention_tag = std::string(zuve::intention_tag(intention)),
          .intention_data = zuve::serialize_intention(intention)};
}

// tool_names_of yields one entry per event; shell intentions take the name of the tool call they
// follow, custom intentions name the tool they carry, and a built-in's intention shows just its
// name.
TEST(EventRender, EveryLineAboutAToolCallNamesTheTool) {
  const util::Uuid run = util::Uuid::new_v4();
  auto in_run = [&](EventKind kind, const char* stream) {
    Event event = event_of(std::move(kind));
    event.stream_id = stream;
    event.correlation_id = run;
    return event;
  };
  // Events alternate between the step and run streams but share one correlation id; the names are
  // linked by call id and order within that run.
  const std::vector<Event> events = {
      in_run(ToolCallRequested{.tool_name = "greet", .arguments = "{}", .call_id = "c1"}, "step"),
      in_run(IntentionEmitted{.intention_tag = "execute_shell_command",
                              .intention_data = R"({"command":"echo hi"})"},
             "run"),
      in_run(IntentionEvaluated{.intention_tag = "execute_shell_command",
                                .verdict = "requires_approval"},
             "run"),
      in_run(ApprovalRequested{.approval_id = "a",
                               .description = "Shell command requires approval: echo hi\n"
                                              "    VELK_ARG_WHO=hi",
                               .channel = "terminal"},
             "run"),
      in_run(ToolCallCompleted{.call_id = "c1", .result_preview = "hi", .duration_ms = 2}, "step"),
      in_run(custom_intention("mark"), "run"),
      in_run(IntentionEvaluated{.intention_tag = "call_custom_tool", .verdict = "approved"}, "run"),
      in_run(ToolCallRequested{.tool_name = "mcp__fs__list", .arguments = "{}", .call_id = "c3"},
             "step"),
      in_run(custom_intention("mcp__fs__list"), "run"),
      in_run(ToolCallRequested{.tool_name = "read_file", .arguments = "{}", .call_id = "c4"},
             "step"),
      in_run(IntentionEmitted{.intention_tag = "read_file", .intention_data = "{}"}, "run"),
      in_run(ToolCallCompleted{.call_id = "c4", .result_preview = "x", .duration_ms = 1}, "step"),
  };
  // The approval summary keeps only the description's first line, prefixed by channel and tool,
  // and ends with an ellipsis because more lines follow.
  const std::vector<std::string> summaries = {
      "greet {}",
      "greet (execute_shell_command)",
      "greet (execute_shell_command): requires_approval",
      "terminal: tool greet: Shell command requires approval: echo hi \u2026",
      "greet 2ms hi",
      "mark (call_custom_tool)",
      "mark (call_custom_tool): approved",
      "mcp__fs__list {}",
      "mcp__fs__list (call_custom_tool)",
      "read_file {}",
      "read_file",
      "read_file 1ms x",
  };
  const std::vector<std::string> tools = tool_names_of(events);
  // Checked before indexing so a shorter name list fails cleanly instead of reading past its end.
  ASSERT_EQ(tools.size(), summaries.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(render_event(events[i], tools[i]).summary, summaries[i]);
  }
  // The detail holds the whole approval text and the tool.
  const std::string detail = render_event(events[3], tools[3]).detail;
  // The detail carries the tool and the whole description, including the line the summary drops.
  EXPECT_NE(detail.find("tool: greet\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("VELK_ARG_WHO=hi"), std::string::npos) << detail;
}

// Field values such as a failed workflow or a previous sequence do not change the depth; each kind
// maps to one depth.
TEST(EventRender, DepthComesFromTheKindAlone) {
  struct Case {
    EventKind kind;
    std::uint8_t depth;
  };
  const Case cases[] = {
      {WorkflowCompleted{.success = false}, 0},    {OutboundFailed{}, 0}, {ShellSessionClosed{}, 1},
      {MemoryWritten{.previous_value_seq = 3}, 1}, {ApprovalDenied{}, 2}, {IntentionEvaluated{}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(render_event(event_of(c.kind)).depth, c.depth);
}

// The header is indented two spaces per depth and the body two more; short sequence numbers are
// padded so times line up, and 12345 leaves a single space before the time.
TEST(EventLine, HeaderAndBody) {
  struct Case {
    const char* what;
    Event event;
    bool verbose;
    std::string text;
  };
  // Without verbose one summary line follows the header, for an approval "channel: description";
  // verbose lists id, channel, description and explanation on lines of their own. Plain style
  // leaves the body undimmed but still ends it with a reset.
  const Case cases[] = {
      {"depth 2, padded sequence, truncated milliseconds",
       event_of(ApprovalRequested{.approval_id = "a1",
                                  .description = "do it",
                                  .explanation = "why",
                                  .channel = "console"},
                7),
       false,
       "    \x1b[2m#7    13:02:03.999\x1b[0m \x1b[33m\x1b[1mapproval_requested\x1b[0m "
       "\x1b[2msource=engine\x1b[0m\n"
       "      \x1b[2mconsole: do it\x1b[0m\n"},
      {"verbose shows every detail line",
       event_of(ApprovalRequested{.approval_id = "a1",
                                  .description = "do it",
                                  .explanation = "why",
                                  .channel = "console"},
                7),
       true,
       "    \x1b[2m#7    13:02:03.999\x1b[0m \x1b[33m\x1b[1mapproval_requested\x1b[0m "
       "\x1b[2msource=engine\x1b[0m\n"
       "      \x1b[2mid: a1\x1b[0m\n      \x1b[2mchannel: console\x1b[0m\n"
       "      \x1b[2mdo it\x1b[0m\n      \x1b[2mexplanation: why\x1b[0m\n"},
      {"a long sequence fills the field; plain style has no dim body",
       event_of(AgentProcessingStarted{.conversation_id = "c"}, 12345), false,
       "  \x1b[2m#12345 13:02:03.999\x1b[0m \x1b[1magent_processing_started\x1b[0m "
       "\x1b[2msource=engine\x1b[0m\n"
       "    conversation=c\x1b[0m\n"},
      {"a detail ending in a line feed adds no empty line", event_of(LlmCallCompleted{}, 1), true,
       "    \x1b[2m#1    13:02:03.999\x1b[0m \x1b[32m\x1b[1mllm_call_completed\x1b[0m "
       "\x1b[2msource=engine\x1b[0m\n"
       "      \x1b[2mtokens: n/a\x1b[0m\n      \x1b[2mtool_calls: false\x1b[0m\n"},
      {"carriage returns before line feeds go", event_of(ResponseReady{.content = "a\r\nb\r"}, 2),
       false,
       "\x1b[2m#2    13:02:03.999\x1b[0m \x1b[32m\x1b[1mresponse_ready\x1b[0m "
       "\x1b[2msource=engine\x1b[0m\n"
       // A carriage return left alone would draw over its line: it is shown escaped.
       "  \x1b[2ma\x1b[0m\n  \x1b[2mb\\r\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // event_line_text returns a stream-like builder whose str() is the full text, trailing line
    // feed included.
    EXPECT_EQ(event_line_text(c.event, c.verbose).str(), c.text);
  }
}

}  // namespace
}  // namespace velk::cli
