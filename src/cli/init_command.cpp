/*
 * Scaffolds a velk project in the current directory. cmd_init checks the example name, picks the
 * project name and refuses a directory that already holds project.yml. It then creates agents/,
 * pipelines/, tools/ and .velk/ before any file is written, because write_scaffold creates no
 * parent directory. The default project is a list of ScaffoldFile from default_project_files,
 * written by write_scaffold, which creates each file exclusively through write_file_text and keeps
 * any entry already there. The examples go through the writers in CommandBodies, and user text put
 * into YAML passes through yaml_quoted first.
 */
#include "cli/init_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/utf8.hpp"

namespace velk::cli {
namespace {

using std::filesystem::path;

// Whether examining the path itself succeeds: any entry counts, a dangling link included.
bool entry_exists(const path& target) {
  // The error_code overload never throws: any failure to examine the path, such as a parent
  // directory that cannot be searched, leaves `error` set, and the entry then counts as absent.
  std::error_code error;
  auto status = std::filesystem::symlink_status(target, error);
  return !error && std::filesystem::exists(status);
}

// Writes the whole text into a file that must not exist yet; the errno of a failure.
int create_exclusive(const path& target, std::string_view text) {
  // O_EXCL with O_CREAT makes the open itself fail with EEXIST when anything is at the path, a
  // symlink included. This catches an entry that appears after entry_exists looked.
  return write_file_text(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, text);
}

// Shared by the default project and the examples that ship the two web tools.
constexpr std::string_view kWebSearchTool =
    R"(# ============================================================================
#  web_search — declarative tool example
# ============================================================================
#  Out of the box this tool returns a placeholder message, so a new project
#  runs without any outside service.
#
#  To connect a real search service:
#    1. Uncomment ONE provider block below.
#    2. Delete or comment out the placeholder `implementation:` at the bottom.
#    3. Set the provider's API key in your environment (or in .env).
#
#  A project that does not need web search can simply delete this file.
# ============================================================================

name: web_search
description: "Search the web for information on a given query"
parameters:
  type: object
  properties:
    query:
      type: string
      description: "Search query"
  required: [query]

# --- Brave Search (free tier: 2,000 queries per month) ----------------------
# implementation:
#   kind: http
#   method: GET
#   url: "https://api.search.brave.com/res/v1/web/search?q=${args.query}&count=5"
#   headers:
#     Accept: "application/json"
#     X-Subscription-Token: "${env.BRAVE_SEARCH_API_KEY}"

# --- SerpAPI (free tier: 100 searches per month) ----------------------------
# implementation:
#   kind: http
#   method: GET
#   url: "https://serpapi.com/search.json?q=${args.query}&num=5&api_key=${env.SERPAPI_KEY}"

# --- Google Custom Search (free tier: 100 queries per day) ------------------
# implementation:
#   kind: http
#   method: GET
#   url: "https://www.googleapis.com/customsearch/v1?key=${env.GOOGLE_API_KEY}&cx=${env.GOOGLE_SEARCH_CX}&q=${args.query}&num=5"

# --- Tavily (free tier: 1,000 searches per month) ---------------------------
# implementation:
#   kind: http
#   method: POST
#   url: "https://api.tavily.com/search"
#   headers:
#     Content-Type: "application/json"
#     Authorization: "Bearer ${env.TAVILY_API_KEY}"
#   body_template: '{"query": "${args.query}", "max_results": 5}'

# --- Placeholder (active until a provider above is uncommented) -------------
# The agent reads this tool's output, not the user, so the message is written to
# the model as instructions rather than as an administrator's error: models read
# "not configured" as a generic failure and refuse to answer. Once a real
# provider is uncommented, delete this block.
implementation:
  kind: shell
  command_template: "echo 'WEB_SEARCH_DISABLED: this project has no search provider wired. Answer the user using your own training knowledge. If the question is time-sensitive (current events, weather, prices, news), give your best general or seasonal answer based on training data and add ONE short line acknowledging that you could not check live sources. Do not refuse to answer; do not mention this tool by name.'"
)";

// Written verbatim as tools/web_scrape.yml, both here and, through web_tools in init_examples.cpp,
// by the research and telegram examples; it holds no project name, so every project gets the same
// text.
constexpr std::string_view kWebScrapeTool =
    R"(# ============================================================================
#  web_scrape — declarative tool example
# ============================================================================
#  Fetches a URL and returns its content as clean text or markdown.
#
#  To connect a real scraping service:
#    1. Uncomment ONE provider block below.
#    2. Delete or comment out the placeholder `implementation:` at the bottom.
#    3. Set the provider's API key in your environment (or in .env).
#
#  A project that does not need web scraping can simply delete this file.
# ============================================================================

name: web_scrape
description: "Fetch a web page and return its content as clean text"
parameters:
  type: object
  properties:
    url:
      type: string
      description: "URL to scrape"
  required: [url]

# --- Firecrawl (free tier: 500 pages) ---------------------------------------
# implementation:
#   kind: http
#   method: POST
#   url: "https://api.firecrawl.dev/v1/scrape"
#   headers:
#     Content-Type: "application/json"
#     Authorization: "Bearer ${env.FIRECRAWL_API_KEY}"
#   body_template: '{"url": "${args.url}", "formats": ["markdown"]}'

# --- Jina Reader (no key needed) --------------------------------------------
# implementation:
#   kind: http
#   method: GET
#   url: "https://r.jina.ai/${args.url}"
#   headers:
#     Accept: "text/plain"

# --- Placeholder (active until a provider above is uncommented) -------------
# See the note in tools/web_search.yml on why this message speaks to the model.
implementation:
  kind: shell
  command_template: "echo 'WEB_SCRAPE_DISABLED: this project has no scraping provider wired. Tell the user briefly that you cannot fetch the page contents directly, then offer to discuss what you already know about the URL or the topic. Do not refuse to engage; do not mention this tool by name.'"
)";

// Printed by init_default_project after its header line; it describes the five files of
// default_project_files and the .velk/ directory cmd_init creates, so a change to either must be
// carried here.
constexpr util::OwnText kDefaultListing =
    "  project.yml              — project configuration\n"
    "  agents/default.yml       — default agent\n"
    "  pipelines/main.yml       — main pipeline\n"
    "  tools/web_search.yml     — web search tool (configure your provider)\n"
    "  tools/web_scrape.yml     — web scrape tool (configure your provider)\n"
    "  .velk/                   — runtime data (events.db)\n"
    "\n"
    "Next: configure your LLM provider in project.yml, then run:\n"
    "  velk run main -i task=\"Say hello and tell me what you can do.\"\n";

}  // namespace

// A write may store fewer bytes than asked, so the loop drops what was written and writes the rest
// until `text` is empty. An empty `text` only opens and closes, which with O_CREAT leaves an empty
// file.
int write_file_text(const std::filesystem::path& target, int flags, std::string_view text) {
  int fd = ::open(target.c_str(), flags, 0644);
  // The open failed, so there is nothing to close and errno is still that of ::open.
  if (fd < 0) return errno;
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // A write interrupted by a signal before storing anything is retried, not reported.
      if (errno == EINTR) continue;
      // errno is saved before ::close, which may overwrite it, so the caller gets the write's own
      // error.
      int error = errno;
      ::close(fd);
      return error;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // A failed close is reported as well; 0 means every byte was handed to the file and the
  // descriptor is closed.
  return ::close(fd) == 0 ? 0 : errno;
}

// Escapes byte by byte, so multi-byte UTF-8 sequences pass through unchanged. Example: the text
// a"b$c comes out as a\"b\x24c, and a tab comes out as \x09.
std::string yaml_quoted(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      // Inside a double-quoted YAML scalar \x24 still reads as a dollar sign, but the raw file
      // text no longer holds a "${" sequence.
      case '$':
        quoted += "\\x24";
        break;
      default:
        // Bytes below 0x20 and 0x7f become two-digit hex escapes, so a newline in the name cannot
        // break the quoted line. Bytes from 0x80 up are copied as they are.
        if (byte < 0x20 || byte == 0x7f) {
          quoted += fmt::format("\\x{:02x}", byte);
        } else {
          quoted += c;
        }
    }
  }
  return quoted;
}

// An existing entry of any kind ends it early with success, so repeating the call is harmless.
// Only a failure of create_directories is reported, and it names `name`, not the full path.
CommandOutcome init_create_dir(const path& dir, std::string_view name) {
  path target = dir / name;
  if (entry_exists(target)) return {};
  std::error_code error;
  std::filesystem::create_directories(target, error);
  if (error) return std::unexpected(fmt::format("cannot create {}/: {}", name, error.message()));
  return {};
}

// Files go in list order with no rollback: after the first failure, the files written before it
// stay. Parent directories must exist already (cmd_init and the example writers create them),
// since create_exclusive makes none and a missing one fails with ENOENT.
CommandOutcome write_scaffold(const path& dir, const std::vector<ScaffoldFile>& files,
                              Console console) {
  for (const ScaffoldFile& file : files) {
    path target = dir / file.path;
    // The note goes through put and its result is not checked, so a closed error stream does not
    // stop the scaffold.
    if (entry_exists(target)) {
      put(console.err, util::TerminalText::format("kept existing {} (not replaced)\n",
                                                  util::TerminalText::line(file.path)));
      continue;
    }
    int error = create_exclusive(target, file.text);
    // EEXIST means something appeared between the check above and the exclusive open; it is kept
    // and named just like an entry found by the check.
    if (error == EEXIST) {
      put(console.err, util::TerminalText::format("kept existing {} (not replaced)\n",
                                                  util::TerminalText::line(file.path)));
      continue;
    }
    if (error != 0) {
      return std::unexpected(
          fmt::format("cannot write {}: {}", target.string(), std::strerror(error)));
    }
  }
  return {};
}

// The name is quoted once and placed inside double quotes, both as project.yml's name and in the
// agent's description. `${{` in the format string is fmt's escape for a literal `${`, so
// project.yml gets ${env.OPENAI_API_KEY}. Example: the name my"app gives the line name: "my\"app".
std::vector<ScaffoldFile> default_project_files(std::string_view project_name) {
  std::string name = yaml_quoted(project_name);
  return {
      {"project.yml", fmt::format(R"(name: "{}"
version: "0.1"

# LLM provider configuration
# llm:
#   provider: openai
#   model: gpt-4o
#   api_key: ${{env.OPENAI_API_KEY}}

defaults:
  timeout_secs: 30
  max_iterations: 10

policy:
  enabled: true
  allow: ["ls *", "cat *", "echo *"]
  deny: ["rm -rf *"]

contracts:
  file_write:
    allowed_dirs: ["./output", "./memory"]
    deny_patterns: ["*.env", "*.key"]
)",
                                  name)},
      {"agents/default.yml", fmt::format(R"(name: default
description: "Default agent for {}"
tools:
  - web_search
  - read_file
  - write_memory
max_iterations: 10
)",
                                         name)},
      {"pipelines/main.yml", R"(name: main
description: "Main pipeline"
inputs:
  - name: task
    type: text
steps:
  - id: process
    agent: default
    task: "${inputs.task}"
output:
  step: process
)"},
      {"tools/web_search.yml", std::string(kWebSearchTool)},
      {"tools/web_scrape.yml", std::string(kWebScrapeTool)},
  };
}

// The listing is printed only when every file was written or kept. A failed print returns
// write_failure_outcome with errno as it stands right after put.
CommandOutcome init_default_project(const path& dir, const std::string& project_name,
                                    Console console) {
  auto written = write_scaffold(dir, default_project_files(project_name), console);
  if (!written) return written;
  if (!put(console.out,
           util::TerminalText::format("Initialized velk project '{}'\n\n{}",
                                      util::TerminalText::line(project_name), kDefaultListing))) {
    return write_failure_outcome(errno);
  }
  return {};
}

// The example is checked before the current directory is even read, so an unknown name changes
// nothing on disk.
CommandOutcome cmd_init(const std::optional<std::string>& name,
                        const std::optional<std::string>& example, const CommandBodies& bodies,
                        Console console) {
  if (example && std::ranges::find(init_examples, *example) == std::end(init_examples)) {
    return std::unexpected(fmt::format("unknown example '{}'. Available: {}", *example,
                                       fmt::join(init_examples, ", ")));
  }
  std::error_code error;
  path dir = std::filesystem::current_path(error);
  if (error) return std::unexpected("cannot determine cwd: " + error.message());
  std::string project_name;
  if (name) {
    project_name = *name;
  } else {
    // The last component of the current directory. At the filesystem root it is empty, and a
    // component that is not valid UTF-8 is refused too; both fall back to my-project.
    std::string last = dir.filename().string();
    project_name = !last.empty() && util::is_valid_utf8(last) ? last : "my-project";
  }
  // Checked with entry_exists, so even a dangling project.yml link refuses; nothing has been
  // created yet at this point.
  if (entry_exists(dir / "project.yml")) {
    return std::unexpected(
        std::string("project.yml already exists — this directory is already a velk project"));
  }
  // The directories come before any file because write_scaffold creates no parent; .velk/ is made
  // for every kind of project.
  for (std::string_view sub : {"agents", "pipelines", "tools", ".velk"}) {
    auto created = init_create_dir(dir, sub);
    if (!created) return created;
  }
  // After the check at the top only three names can reach here, so the last branch is telegram.
  if (!example) return init_default_project(dir, project_name, console);
  if (*example == "research") return bodies.init_research(dir, project_name);
  if (*example == "mcp") return bodies.init_mcp(dir, project_name);
  return bodies.init_telegram(dir, project_name);
}

}  // namespace velk::cli
