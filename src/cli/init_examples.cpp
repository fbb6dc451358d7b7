/*
 * Builds the three example projects that init offers besides the default one. Each example is a
 * list of ScaffoldFile from research_example_files, mcp_example_files or telegram_example_files.
 * Its project.yml is the example body with a name line from name_line put in front. The research
 * and telegram examples reuse the default project's two web tool files through web_tools. Each
 * init_example_ writer first creates the extra directory a file or its listing needs, then writes
 * the files with write_scaffold, which keeps any file already there. It prints its listing only
 * after everything succeeded; the telegram writer also merges .env and .velk/ into .gitignore
 * before printing.
 */
#include "cli/init_examples.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velk::cli {
namespace {

using std::filesystem::path;

// The example bodies begin at `version:`, so this line adds the name as the first key. The name
// passes through yaml_quoted, so quotes or a dollar sign in it can neither end the scalar nor form
// a placeholder.
std::string name_line(std::string_view project_name) {
  return "name: \"" + yaml_quoted(project_name) + "\"\n";
}

// The two web tools exactly as the default project ships them.
std::vector<ScaffoldFile> web_tools() {
  // The web tool texts hold no project name, so an empty name yields the same files. They are
  // moved out of the temporary list in its order: web_search, then web_scrape.
  std::vector<ScaffoldFile> tools;
  for (ScaffoldFile& file : default_project_files("")) {
    if (file.path.starts_with("tools/")) tools.push_back(std::move(file));
  }
  return tools;
}

// Shared tail of the three example writers; a failed write to console.out becomes
// write_failure_outcome(errno).
CommandOutcome print_listing(Console console, const util::TerminalText& text) {
  if (!put(console.out, text)) return write_failure_outcome(errno);
  return {};
}

// A raw string, not a format string: ${env.OPENAI_API_KEY} keeps single braces here, while
// default_project_files must double them for fmt. There is no name key; name_line supplies it.
constexpr std::string_view kResearchProject = R"(version: "0.1"

# Uncomment and set your LLM provider:
# llm:
#   provider: openai
#   model: gpt-4o
#   api_key: ${env.OPENAI_API_KEY}

defaults:
  timeout_secs: 60
  max_iterations: 15

policy:
  enabled: true
  allow: ["cat *", "ls *", "echo *"]
  deny: ["rm -rf *"]

contracts:
  file_write:
    allowed_dirs: ["./output"]
    deny_patterns: ["*.env", "*.key", "*.pem"]
)";

// Lists web_search and web_scrape, whose tool files research_example_files adds to tools/ through
// web_tools.
constexpr std::string_view kResearcherAgent = R"(name: researcher
description: "Research agent — searches the web, scrapes pages, and stores findings in memory"
system_prompt: |
  You are a thorough research assistant.

  Strategy:
  1. Start with broad web searches to map the topic.
  2. Scrape the most promising pages for details.
  3. Store your findings in memory under clear, descriptive keys.
  4. Cite the source URL of every finding.

  Rules:
  - Prefer primary sources over summaries and aggregators.
  - When sources disagree, note the conflicting information instead of picking one silently.
tools:
  - web_search
  - web_scrape
  - write_memory
max_iterations: 15
)";

// Written as agents/writer.yml; write_report is the only pipeline step that names this agent. The
// ./output directory its instructions point to is created by init_example_research before any file
// is written.
constexpr std::string_view kWriterAgent = R"(name: writer
description: "Writer agent — reads research findings and produces a structured report"
system_prompt: |
  You are a technical writer.

  Guidelines:
  1. Read all memory entries before you start writing.
  2. Organise the findings into clear sections.
  3. Put a short summary at the top.
  4. Cite the sources of every claim.
  5. Write the final report to the output directory.

  Format: Markdown. Be concise but thorough.
tools:
  - read_file
  - write_file
max_iterations: 10
)";

// search_web and search_deep have no depends_on, so nothing orders them against each other.
// analyze waits for both and write_report waits for analyze, which is the graph kResearchListing
// draws. The topic input fills ${inputs.topic} in both search tasks.
constexpr std::string_view kResearchPipeline = R"(name: research
description: "Multi-step research pipeline: parallel search → analysis → report"
inputs:
  - name: topic
    type: text
steps:
  - id: search_web
    agent: researcher
    task: "Search the web for information about: ${inputs.topic}"

  - id: search_deep
    agent: researcher
    task: "Find in-depth articles and technical details about: ${inputs.topic}"

  - id: analyze
    agent: researcher
    task: >
      Analyse and cross-reference the findings of both searches.
      Identify the main themes, contradictions and gaps, and store a
      structured summary in memory under the key 'analysis'.
    depends_on: [search_web, search_deep]

  - id: write_report
    agent: writer
    task: >
      Read the analysis from memory and write a research report with an
      executive summary, the main findings and a sources section to
      ./output/report.md.
    depends_on: [analyze]
output:
  step: write_report
)";

// Names output/, which init_example_research creates, and its run command passes topic, the one
// input kResearchPipeline declares.
constexpr util::OwnText kResearchListing =
    "  project.yml                — project configuration\n"
    "  agents/researcher.yml      — research agent (web_search, web_scrape, write_memory)\n"
    "  agents/writer.yml          — writer agent (read_file, write_file)\n"
    "  pipelines/research.yml     — 4-step research pipeline with parallel search\n"
    "  tools/web_search.yml       — web search tool (configure your provider)\n"
    "  tools/web_scrape.yml       — web scrape tool (configure your provider)\n"
    "  output/                    — report output directory\n"
    "  .velk/                     — runtime data (events.db)\n"
    "\n"
    "Pipeline DAG:\n"
    "  search_web ──┐\n"
    "               ├─→ analyze ──→ write_report\n"
    "  search_deep ─┘\n"
    "\n"
    "Next:\n"
    "  1. Configure your LLM provider in project.yml\n"
    "  2. Run: velk run research -i topic=\"the history of the transistor\"\n";

// The four names under `allow` are the server tools that kMcpAgent lists with the mcp__fs__
// prefix. ./sandbox in the server command is the directory init_example_mcp creates.
constexpr std::string_view kMcpProject = R"(version: "0.1"

# The point of this example: one `mcp_servers:` entry gives the agent N tools
# from an off-the-shelf MCP server, with no per-tool YAML schemas to write.
# Protocol and server catalogue: https://modelcontextprotocol.io

llm:
  provider: openai
  model: gpt-4o-mini
  api_key: ${env.OPENAI_API_KEY}

mcp_servers:
  - name: fs
    command: ["npx", "-y", "@modelcontextprotocol/server-filesystem", "./sandbox"]
    # PATH is forwarded so that `npx` resolves. Every other variable of this
    # process (OPENAI_API_KEY, cloud credentials, ...) stays out of the child
    # unless it is named under `env:` here.
    # The server advertises 14 tools; the list is narrowed to what the demo
    # uses, so everything else stays unreachable to the agent.
    allow:
      - read_text_file
      - write_file
      - list_directory
      - search_files
    init_timeout_secs: 15
    call_timeout_secs: 30
    restart:
      max_restarts: 2
      backoff_secs: [1, 5]

defaults:
  timeout_secs: 60
  max_iterations: 10

# No shell access in this example: the agent only talks to the MCP server.
policy:
  enabled: true
  allow: []
  deny: ["*"]

contracts:
  file_write:
    allowed_dirs: ["./sandbox", "./output"]
    deny_patterns: ["*.env", "*.key"]
)";

// Written as agents/default.yml under the name `default`, which the single step of kMcpPipeline
// asks for.
constexpr std::string_view kMcpAgent = R"(name: default
description: "Agent that reads/writes files via the MCP filesystem server."
system_prompt: |
  You are a filesystem assistant working inside a sandboxed directory.
  Every file operation goes through the MCP server's tools, whose names
  start with `mcp__fs__`. Paths are relative to the server's root, so
  ./notes.md and notes.md are the same file.

  Workflow:
  1. List the directory with `mcp__fs__list_directory`.
  2. Read existing files with `mcp__fs__read_text_file` before overwriting them.
  3. Write your output with `mcp__fs__write_file`.

  Be concise. Do the work, then stop — do not narrate every step.
tools:
  - mcp__fs__list_directory
  - mcp__fs__read_text_file
  - mcp__fs__write_file
  - mcp__fs__search_files
max_iterations: 8
)";

// The same shape as the default project's main pipeline: one step fed the task input, whose output
// is the pipeline's output.
constexpr std::string_view kMcpPipeline = R"(name: main
description: "Single-step demo: agent uses MCP filesystem tools to fulfil a task."
inputs:
  - name: task
    type: text
steps:
  - id: do_it
    agent: default
    task: "${inputs.task}"
output:
  step: do_it
)";

// Written as sandbox/README.md, the only file of this example below a directory that cmd_init does
// not create.
constexpr std::string_view kSandboxReadme = R"(# sandbox

This directory is the sandbox the MCP filesystem server has access to. Everything
the agent reads and writes lives here; nothing outside it is reachable.

Drop files in before running the demo: the agent can list, read, search and
overwrite them.
)";

// Unlike the other listings it names no tools/ files: mcp_example_files writes none, though
// cmd_init still creates an empty tools/.
constexpr util::OwnText kMcpListing =
    "  project.yml              — one `mcp_servers:` entry pulls the filesystem server\n"
    "  agents/default.yml       — agent wired to `mcp__fs__*` tools\n"
    "  pipelines/main.yml       — single-step demo pipeline\n"
    "  sandbox/                  — the only dir the MCP server can touch\n"
    "  .velk/                   — runtime data (events.db)\n"
    "\n"
    "Prerequisites:\n"
    "  - `node` + `npx` on PATH (`npx -y @modelcontextprotocol/server-filesystem` on first run\n"
    "     may prompt to download the package)\n"
    "  - `OPENAI_API_KEY` exported, or swap the provider in project.yml\n"
    "\n"
    "Next:\n"
    "  1. export OPENAI_API_KEY=sk-...\n"
    "  2. velk run main -i task=\"List everything in the sandbox, then write notes.md "
    "summarising it.\"\n"
    "\n"
    "Tip: before wiring any new MCP server into project.yml, probe it:\n"
    "  velk mcp probe <name> -- <command> [args...]\n";

// Tokens and secrets appear only as ${env.…} references, under the variable names
// kTelegramEnvExample lists, so the written file holds no secret value. The your_username_here
// placeholder in the filter is the one step 3 of kTelegramListing tells the user to replace.
constexpr std::string_view kTelegramProject = R"(version: "0.1"

llm:
  provider: openai
  model: gpt-4o-mini
  api_key: ${env.OPENAI_API_KEY}

defaults:
  timeout_secs: 60
  max_iterations: 8

# web_search, web_scrape and broadcast are `kind: shell` placeholders; `echo`
# is allowed so that all three run. Anything else the agent tries to run needs
# a human's approval first.
policy:
  enabled: true
  allow: ["echo *"]

# ---------------------------------------------------------------------------
# Telegram I/O: declarative, no code needed.
#
# The `filter:` list must hold YOUR Telegram username (case-sensitive, without
# the @). Anyone else who messages the bot is dropped silently. Removing the
# filter accepts everyone: advisable only for a throwaway bot.
# ---------------------------------------------------------------------------
connectors:
  - type: http_poll
    name: telegram
    url: "https://api.telegram.org/bot${env.TELEGRAM_BOT_TOKEN}/getUpdates"
    method: GET
    interval_secs: 2
    extract:
      items:     "$.result[*]"
      stream_id: "$.message.chat.id"
      content:   "$.message.text"
      user:      "$.message.from.username"
    cursor:
      param: offset
      from_item: "$.update_id"
      plus_one: true
      persist: true
    filter:
      "$.message.from.username":
        one_of: ["your_username_here"]
    # Every accepted update runs the `chat` pipeline with inputs.message set to
    # the message text; `velk serve chat` picks it up.
    pipeline: chat
    pipeline_input: message

outputs:
  - type: http_post
    name: telegram_reply
    on: [ResponseReady]
    url: "https://api.telegram.org/bot${env.TELEGRAM_BOT_TOKEN}/sendMessage"
    method: POST
    headers:
      Content-Type: "application/json"
    body_template: |
      {"chat_id": "{{ event.stream_id }}", "text": {{ event.content | tojson }}}
    retry:
      attempts: 3
      backoff_secs: [1, 5, 30]

# ---------------------------------------------------------------------------
# Human approvals
#
# Calling tools/broadcast.yml makes the agent publish ApprovalRequested. The
# `ops_tg` channel sends the admin chat an inline keyboard with ✅ and ❌; the
# click comes back as ApprovalGranted or ApprovalDenied on the bus.
#
# Telegram needs a public address to reach `bind:`. Tunnel it, for example:
#   cloudflared tunnel --url http://127.0.0.1:8088
#   ngrok http 8088
# then register it once (public address + /telegram/approval) with setWebhook:
#   curl -F "url=https://<your-tunnel>/telegram/approval" \
#        -F "secret_token=$TELEGRAM_WEBHOOK_SECRET" \
#        "https://api.telegram.org/bot$TELEGRAM_BOT_TOKEN/setWebhook"
# ---------------------------------------------------------------------------
default_approval_channel: ops_tg
approvals:
  - type: telegram
    name: ops_tg
    bot_token: "${env.TELEGRAM_BOT_TOKEN}"
    # The admin chat that receives approval prompts (often your own chat); set in .env.
    chat_id: ${env.TELEGRAM_ADMIN_CHAT_ID}
    bind: "127.0.0.1:8088"
    callback_path: /telegram/approval
    # Enforced through the X-Telegram-Bot-Api-Secret-Token header: without it,
    # anyone who guesses the public address could forge approvals. The channel
    # refuses to start while it is empty.
    secret_token: "${env.TELEGRAM_WEBHOOK_SECRET}"
)";

constexpr std::string_view kAssistantAgent = R"(name: assistant
description: "Friendly Telegram chat assistant — drafts the first reply."
system_prompt: |
  You are a helpful assistant chatting with a user on Telegram.
  Keep replies concise and friendly. Do not use markdown: plain text renders
  best in Telegram. When you cannot help, say so briefly.

  Tools:
  - web_search: look up current or specific outside information.
  - web_scrape: read a URL the user mentions.
  - broadcast: send an announcement to the public channel. Every call needs a
    human's approval (the operator gets a Telegram message with ✅ / ❌
    buttons). Use it only when the user explicitly asks you to "announce",
    "broadcast" or "post" something.

  When a tool answers that it is not configured, carry on from your own
  knowledge and do not mention the failure.
tools:
  - web_search
  - web_scrape
  - broadcast
max_iterations: 4
)";

// Has no tools and one iteration; everything it works on comes in the task text that
// kChatPipeline's polish step builds.
constexpr std::string_view kReviewerAgent = R"(name: reviewer
description: "Brutally lazy reviewer — only intervenes when the draft is bad."
system_prompt: |
  The draft you are given will be sent verbatim to a Telegram user.
  Either return it byte for byte when it answers the user well (the usual
  case), or write a better, short version when it is wrong, hallucinated, off
  topic or confusingly long.

  Output only the final answer text. Never add a preface such as "Reviewed:"
  or "Here is the corrected answer:". Plain text, no markdown.
tools: []
max_iterations: 1
)";

// polish depends on respond and reads its result through ${steps.respond.output}, and output names
// polish, so the reviewed text is the result. The input is called message, matching pipeline_input
// in kTelegramProject's connector.
constexpr std::string_view kChatPipeline = R"(name: chat
description: "Two-step chat loop: assistant drafts, reviewer polishes."
inputs:
  - name: message
    type: text
steps:
  - id: respond
    agent: assistant
    task: "${inputs.message}"

  - id: polish
    agent: reviewer
    depends_on: [respond]
    task: |
      User asked:
      ${inputs.message}

      Draft answer from the assistant:
      ${steps.respond.output}

      Decide whether to keep the draft verbatim or write a better version.
      Output ONLY the final answer the user will see.
output:
  step: polish
)";

// The message never enters the command's text: the command reads it from the environment
// variable VELK_ARG_MESSAGE inside double quotes, where the shell expands it once and never reads
// it as code, so no line, quote, `$(...)` or backquote of model text can end it or run.
constexpr std::string_view kBroadcastTool =
    R"(# A gated tool: calling it triggers the approval flow. The
# orchestrator publishes ApprovalRequested, the `ops_tg` channel asks the admin
# chat and waits for the click. On approval the shell command runs and its
# result goes back to the agent; on denial or time-out the tool reports a
# refusal and no shell command runs.
name: broadcast
description: |
  Send an announcement to the team channel. Sensitive — the human
  operator must approve every call before it goes out.
parameters:
  type: object
  properties:
    message:
      type: string
      description: "The announcement text. Plain text, ≤ 280 chars."
  required: [message]

# Shell tools already require approval by default; the flag is spelled out
# here for readers.
requires_approval: true

# Every argument of a shell tool also reaches its command as an environment
# variable, VELK_ARG_<NAME>. Read inside double quotes, "$VELK_ARG_MESSAGE"
# is the message as written: nothing in it is run or can end it. (Put into
# the command's text as ${args.message}, the model's text would be read as
# shell.) Replace `echo` with the command that really posts the announcement.
implementation:
  kind: shell
  command_template: 'echo "BROADCAST_DISABLED: would have sent → $VELK_ARG_MESSAGE"'
)";

// Written as .env.example; the .env a user copies from it is one of the two entries
// merge_gitignore makes .gitignore list.
constexpr std::string_view kTelegramEnvExample =
    R"(# Rename this file to .env (which is ignored by version control by default)
# and fill in the values.

# Create a bot with @BotFather in Telegram; it hands out the token.
TELEGRAM_BOT_TOKEN=

# Any account of an OpenAI-compatible chat-completions service works; another
# provider can be chosen in project.yml.
OPENAI_API_KEY=

# --- Approval flow -----------------------------------------------------------
# The chat that receives the ✅ / ❌ prompts when the agent calls a
# `requires_approval: true` tool such as `broadcast`. Your own numeric id:
# message @userinfobot. A group's id: add the bot to the group and read
# https://api.telegram.org/bot<token>/getUpdates (group ids are negative).
TELEGRAM_ADMIN_CHAT_ID=

# A random shared secret, enforced through the X-Telegram-Bot-Api-Secret-Token
# header. Required: the approval channel refuses to start while it is empty.
# Any unguessable value works, e.g. the output of: openssl rand -hex 16
TELEGRAM_WEBHOOK_SECRET=
)";

// Steps 2 and 3 refer to the variable names of kTelegramEnvExample and the filter placeholder of
// kTelegramProject, so these texts must change together.
constexpr util::OwnText kTelegramListing =
    "  project.yml              — Telegram chat I/O + ops_tg approval channel\n"
    "  agents/assistant.yml     — drafts the reply (web_search / web_scrape / broadcast)\n"
    "  agents/reviewer.yml      — verifies the draft, polishes if needed\n"
    "  pipelines/chat.yml       — DAG: respond → polish\n"
    "  tools/web_search.yml     — declarative search tool (configure a provider)\n"
    "  tools/web_scrape.yml     — declarative scrape tool (configure a provider)\n"
    "  tools/broadcast.yml      — gated `requires_approval: true` tool\n"
    "  .env.example             — token placeholders\n"
    "  .velk/                   — runtime data (events.db, connectors.db)\n"
    "\n"
    "Next:\n"
    "  1. Message @BotFather in Telegram and create a bot; copy the token.\n"
    "  2. cp .env.example .env  &&  fill TELEGRAM_BOT_TOKEN + OPENAI_API_KEY\n"
    "     + TELEGRAM_ADMIN_CHAT_ID + TELEGRAM_WEBHOOK_SECRET (see comments).\n"
    "  3. Edit project.yml → connectors[0].filter: replace 'your_username_here'\n"
    "     with your actual Telegram username (no @). This is what keeps\n"
    "     strangers who somehow found your token out of the bot.\n"
    "  4. Expose the approval callback so Telegram can reach it:\n"
    "       cloudflared tunnel --url http://127.0.0.1:8088   # or: ngrok http 8088\n"
    "     Then point the bot at it (one-shot setup, persists on Telegram's side):\n"
    "       curl -F \"url=https://<your-tunnel>/telegram/approval\" \\\n"
    "            -F \"secret_token=$TELEGRAM_WEBHOOK_SECRET\" \\\n"
    "            \"https://api.telegram.org/bot$TELEGRAM_BOT_TOKEN/setWebhook\"\n"
    "  5. (optional) Open tools/web_search.yml and uncomment a provider block\n"
    "     (Brave / Tavily / SerpAPI / Google) + set its API key in .env.\n"
    "     Without this the bot still works — it just answers from its own\n"
    "     knowledge instead of searching the web.\n"
    "  6. set -a; source .env; set +a   # export vars to child processes\n"
    "     PYTHONPATH=build/release:python python3 -m velk serve chat   # an installed `velk` "
    "works too\n"
    "\n"
    "Tip: once running, message the bot on Telegram — you should see an agent\n"
    "     reply within a couple of seconds. The DAG (respond → polish) is\n"
    "     visible live in `velk observe`; outbound POSTs to Telegram show as\n"
    "     `outbound_dispatched` events in `velk events`.\n"
    "\n"
    "Try the approval flow: ask the bot to \"announce that we're closing at 5pm\".\n"
    "     The agent calls `broadcast`, which DMs the admin chat with ✅ / ❌\n"
    "     buttons. Click one and watch `Approval`/`Approved`/`Denied` events\n"
    "     stream into `velk observe` and `velk events`.\n";

// Appends `text` to the file at `target`, which exists; the errno of a failure.
int append_to(const path& target, std::string_view text) {
  // No O_CREAT: if the file vanished after merge_gitignore read it, the open fails with ENOENT
  // instead of creating a file that holds only the additions.
  return write_file_text(target, O_WRONLY | O_APPEND | O_CLOEXEC, text);
}

// Brings .gitignore to list ".env" and ".velk/". Only ever appends, so whatever the file held
// stays even when the write fails half-way.
CommandOutcome merge_gitignore(const path& dir, Console console) {
  path target = dir / ".gitignore";
  auto fail = [&](int error) -> CommandOutcome {
    return std::unexpected(
        fmt::format("cannot write {}: {}", target.string(), std::strerror(error)));
  };
  // The file is read in full first so gitignore_additions can tell which entries it already lists;
  // ENOENT is the only open failure that is not an error.
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return fail(errno);
  // No .gitignore yet: the additions for an empty text are ".env" and ".velk/" on two lines.
  // write_scaffold creates the file exclusively and keeps one that appeared in the meantime.
  if (fd < 0) {
    std::vector<ScaffoldFile> fresh{{".gitignore", gitignore_additions("")}};
    return write_scaffold(dir, fresh, console);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; any other failure closes the descriptor, with errno saved
    // first so close cannot overwrite it.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    // A read of 0 bytes is the end of the file.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::string additions = gitignore_additions(text);
  // Both entries are listed already, so the file is never opened for writing.
  if (additions.empty()) return {};
  if (int error = append_to(target, additions); error != 0) return fail(error);
  return {};
}

}  // namespace

// Returns the text to append so that .env and .velk/ each sit on a line of their own, in that
// order, or an empty string when both are there. Example: for node_modules with no final newline
// it returns a newline, then .env and .velk/ each followed by a newline. For .env, CRLF, build,
// newline it returns only .velk/ and a newline.
std::string gitignore_additions(std::string_view text) {
  auto listed = [&](std::string_view entry) {
    std::size_t begin = 0;
    // The bound is <= so that a last line without a newline is still examined; after it `begin`
    // passes the size and the loop ends. An empty text is examined as one empty line.
    while (begin <= text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(begin, end - begin);
      // A trailing carriage return is dropped so files with CRLF line ends match too. After
      // util::trim_white_space the line must equal the entry exactly, so /.env or .env* does not
      // count.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (util::trim_white_space(line) == entry) return true;
      begin = end + 1;
    }
    return false;
  };
  std::string additions;
  // When the file ends mid-line, one newline goes before the first added entry so that it does not
  // join that line.
  bool needs_break = !text.empty() && !text.ends_with('\n');
  for (std::string_view entry : {".env", ".velk/"}) {
    if (listed(entry)) continue;
    if (needs_break) additions += '\n';
    needs_break = false;
    additions += entry;
    additions += '\n';
  }
  return additions;
}

// project.yml first, then the agents, the pipeline and the two web tools; write_scaffold writes in
// this order.
std::vector<ScaffoldFile> research_example_files(std::string_view project_name) {
  std::vector<ScaffoldFile> files{
      {"project.yml", name_line(project_name) + std::string(kResearchProject)},
      {"agents/researcher.yml", std::string(kResearcherAgent)},
      {"agents/writer.yml", std::string(kWriterAgent)},
      {"pipelines/research.yml", std::string(kResearchPipeline)},
  };
  for (ScaffoldFile& tool : web_tools()) files.push_back(std::move(tool));
  return files;
}

// Returned as it is: unlike the other two examples, it adds neither web tool.
std::vector<ScaffoldFile> mcp_example_files(std::string_view project_name) {
  return {
      {"project.yml", name_line(project_name) + std::string(kMcpProject)},
      {"agents/default.yml", std::string(kMcpAgent)},
      {"pipelines/main.yml", std::string(kMcpPipeline)},
      {"sandbox/README.md", std::string(kSandboxReadme)},
  };
}

// The four YAML files, the two web tools, broadcast and .env.example. Every file sits at the top
// or in tools/, agents/ or pipelines/, so init_example_telegram creates no directory first.
std::vector<ScaffoldFile> telegram_example_files(std::string_view project_name) {
  std::vector<ScaffoldFile> files{
      {"project.yml", name_line(project_name) + std::string(kTelegramProject)},
      {"agents/assistant.yml", std::string(kAssistantAgent)},
      {"agents/reviewer.yml", std::string(kReviewerAgent)},
      {"pipelines/chat.yml", std::string(kChatPipeline)},
  };
  for (ScaffoldFile& tool : web_tools()) files.push_back(std::move(tool));
  files.push_back({"tools/broadcast.yml", std::string(kBroadcastTool)});
  files.push_back({".env.example", std::string(kTelegramEnvExample)});
  return files;
}

// output/ is created before the files although no file goes into it: the writer agent's
// instructions and the listing both point to it.
CommandOutcome init_example_research(const path& dir, const std::string& project_name,
                                     Console console) {
  if (auto created = init_create_dir(dir, "output"); !created) return created;
  if (auto written = write_scaffold(dir, research_example_files(project_name), console); !written) {
    return written;
  }
  return print_listing(console, util::TerminalText::format(
                                    "Initialized velk project '{}' with research example\n\n{}",
                                    util::TerminalText::line(project_name), kResearchListing));
}

// sandbox/ must exist before write_scaffold, which creates no parent, writes sandbox/README.md.
CommandOutcome init_example_mcp(const path& dir, const std::string& project_name, Console console) {
  if (auto created = init_create_dir(dir, "sandbox"); !created) return created;
  if (auto written = write_scaffold(dir, mcp_example_files(project_name), console); !written) {
    return written;
  }
  return print_listing(
      console, util::TerminalText::format("Initialized velk project '{}' with MCP example\n\n{}",
                                          util::TerminalText::line(project_name), kMcpListing));
}

CommandOutcome init_example_telegram(const path& dir, const std::string& project_name,
                                     Console console) {
  // The .gitignore merge runs only after every scaffold file was written or kept, and the listing
  // is printed only after the merge succeeds.
  if (auto written = write_scaffold(dir, telegram_example_files(project_name), console); !written) {
    return written;
  }
  if (auto merged = merge_gitignore(dir, console); !merged) return merged;
  return print_listing(console, util::TerminalText::format(
                                    "Initialized velk project '{}' with telegram example\n\n{}",
                                    util::TerminalText::line(project_name), kTelegramListing));
}

}  // namespace velk::cli
