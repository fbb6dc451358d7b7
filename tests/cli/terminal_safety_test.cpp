// Texts from outside (a stream id a webhook caller picked, an MCP server's tool names and
// descriptions, a pipeline file's name and description, a model service's error body) printed by
// `velk verify`, serve's request lines, `velk mcp probe`, `velk pipelines`, a command's error line
// and its warnings: each is shown escaped, never as the control sequences or reordering marks it
// holds. The printers take only escaped text, which the compiler holds them to.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_test_util.hpp"
#include "cli/console.hpp"
#include "cli/dispatcher.hpp"
#include "cli/mcp_probe_command.hpp"
#include "cli/pipelines_command.hpp"
#include "cli/serve_command.hpp"
#include "cli/store_location.hpp"
#include "cli/verify_command.hpp"
#include "mcp/mcp_support.hpp"
#include "util/terminal_text.hpp"
#include "util/utf8.hpp"

namespace velk::cli {
namespace {

// Hostile texts: a retitle, a screen clear and a right-to-left override; a C1 control sequence
// introducer; a carriage return that overwrites the line; bytes that are not UTF-8; a zero-width
// character.
const std::vector<std::string> kHostile = {
    "t\x1b]0;PWNED\x07\x1b[2J\u202e",
    "c1\u009b2J",
    "over\rwritten",
    "bad\xff\xfe",
    "zero\u200bwidth",
};

// A printer for people takes only escaped or own text: a string of unknown origin does not
// compile into a call.
template <class Text>
constexpr bool printable = requires(std::FILE* stream, const Text& text) { put(stream, text); };
static_assert(!printable<std::string> && !printable<std::string_view> && !printable<const char*>);
static_assert(printable<util::TerminalText> && printable<util::OwnText>);

// Whether `shown` holds `text` only in its escaped form.
void expect_escaped(const std::string& shown, const std::string& text, const char* where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(shown.find(text), std::string::npos) << shown;
  EXPECT_NE(shown.find(util::terminal_line(text)), std::string::npos) << shown;
  for (std::string_view raw : {"\x1b", "\x07", "\r", "\u202e", "\u009b", "\u200b", "\xff"})
    EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
}

TEST(TerminalSafety, OutsideTextsArePrintedEscaped) {
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(util::terminal_line(text));
    const assembly::RouterRequest request{.pipeline = "echo",
                                          .stream_id = text,
                                          .inputs = {},
                                          .correlation_id = util::Uuid::new_v4(),
                                          .request_id = std::nullopt};
    expect_escaped(serve_request_line("received", request, ""), text, "serve's received line");
    // A command's error carries what a model service, an MCP server or the store said: each of
    // the dispatcher's three kinds of error line, and the warnings run and resume print.
    const std::string error = "LLM call failed: API error (status 501): " + text;
    for (const std::string& failed : {error, std::string(usage_error(error).error()),
                                      std::string(interrupted_error(error).error())})
      expect_escaped(error_report(failed).text.str(), text, "the dispatcher's error line");
    testing::Capture warned;
    print_warning(warned.console().err, "MCP server 'fs' did not start: " + text);
    expect_escaped(warned.err(), text, "a start-up warning");
    // Stream ids on record and tool lists come through JSON, which carries only characters.
    if (!util::is_valid_utf8(text)) continue;

    testing::ScratchDir dir;
    testing::fill_store(
        default_store_file(dir.path()),
        {events::Event::create(text, events::WorkflowStarted{.user_message = "m", .node_count = 1},
                               "test")});
    testing::Capture all;
    auto every = cmd_verify({}, dir.path(), all.console());
    ASSERT_TRUE(every) << every.error();
    expect_escaped(all.out(), text, "verify, every stream");
    testing::Capture one;
    auto single = cmd_verify({.stream = text}, dir.path(), one.console());
    ASSERT_TRUE(single) << single.error();
    expect_escaped(one.out(), text, "verify --stream");

    // A pipeline file's name and description are its author's (JSON's escapes are YAML's too).
    const std::string quoted = nlohmann::json(text).dump(-1, ' ', true);
    testing::write_file(dir.path() / "pipelines" / "p.yml",
                        fmt::format("name: {0}\ndescription: {0}\nsteps:\n  - id: s\n    agent: a\n"
                                    "    task: t\n",
                                    quoted));
    testing::Capture pipelines;
    (void)cmd_pipelines(dir.path(), pipelines.console());  // no project.yml: a problem, listed
    std::string listing = pipelines.out();
    EXPECT_NE(listing.find("description\x1b[0m: " + util::terminal_line(text) + "\n"),
              std::string::npos)
        << listing;
    for (std::string_view own : {kBold.view(), kDim.view(), kReset.view()})
      for (std::size_t at = listing.find(own); at != std::string::npos; at = listing.find(own))
        listing.erase(at, own.size());
    expect_escaped(listing, text, "the pipelines listing, without its own colours");

    config::McpServerConfig server;
    server.name = "fake";
    server.command = velk::testing::fake_mcp_command();
    server.env = {{"FAKE_MCP_TOOLS",
                   nlohmann::json::array({{{"name", text}, {"description", "d " + text}}}).dump()}};
    testing::Capture probe;
    ASSERT_TRUE(cmd_mcp_probe(server, "fake", server.command, 30, 30, probe.console()));
    expect_escaped(probe.out(), text, "mcp probe's tool line");
    EXPECT_NE(probe.out().find("d " + util::terminal_line(text)), std::string::npos);
  }
}

// The line breaks an error writes on purpose (a configuration error with its hint) stay line
// breaks; a carriage return or an escape inside it does not reach the terminal.
TEST(TerminalSafety, ErrorsKeepTheirOwnLineBreaks) {
  const ErrorReport plain =
      error_report("failed to load project: agents/a.yml: bad key\n  hint: did you mean `model`?");
  EXPECT_EQ(
      plain.text.str(),
      "error: failed to load project: agents/a.yml: bad key\n  hint: did you mean `model`?\n");
  EXPECT_EQ(plain.status, 1);
  const ErrorReport usage = error_report(usage_error("bad\r\x1b[2Jinput").error());
  EXPECT_EQ(usage.text.str(),
            "error: bad\\r\\x1b[2Jinput\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(error_report(interrupted_error("interrupted").error()).status, 130);
}

}  // namespace
}  // namespace velk::cli
