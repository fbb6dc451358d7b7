// Which approval channels a pipeline-running command starts, what it refuses, and what it does
// with requests an earlier process left undecided, against a real store and bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "approval/approval_test_util.hpp"
#include "cli/approval_startup.hpp"
#include "config/yaml.hpp"

namespace velk::cli {
namespace {

using approval_test::eventually;
using approval_test::request_event;

// Builds a project whose approvals list is parsed from YAML text. An empty text leaves the list as
// default-constructed. Bad fixture YAML throws, so a typo fails loudly instead of as a confusing
// comparison.
config::ProjectConfig project_with(std::string_view approvals_yaml,
                                   std::optional<std::string> default_channel = std::nullopt) {
  config::ProjectConfig project;
  if (!approvals_yaml.empty()) {
    auto parsed = config::yaml::parse_document(approvals_yaml);
    if (!parsed) throw std::runtime_error("bad fixture yaml");
    project.approvals = parsed->items;
  }
  project.default_approval_channel = std::move(default_channel);
  return project;
}

TEST(DefaultApprovalChannel, FollowsTheOverrideThenTheProject) {
  struct Case {
    std::optional<std::string> approval;
    std::string_view approvals;
    std::optional<std::string> configured_default;
    std::optional<std::string> expected;
  };
  const std::string_view one = "- type: terminal\n";
  // These cases are traced in order. A valid override wins over a configured default ("terminal"
  // over "ops"). A "webhook" override, or the wrong-case "Terminal", yields no default. With no
  // entries, the configured "ops" is ignored and "terminal" is used. With entries, the configured
  // default is used, or nothing if none is set.
  const Case cases[] = {
      {"terminal", one, "ops", "terminal"},
      {"webhook", "", std::nullopt, std::nullopt},
      {"Terminal", "", std::nullopt, std::nullopt},
      {std::nullopt, "", "ops", "terminal"},
      {std::nullopt, one, "ops", "ops"},
      {std::nullopt, one, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace label names the override, or "(none)", and the approvals YAML, so a failing row
    // can be identified.
    SCOPED_TRACE(c.approval.value_or("(none)") + " / " + std::string(c.approvals));
    EXPECT_EQ(default_approval_channel(c.approval, project_with(c.approvals, c.configured_default)),
              c.expected);
  }
}

// A channel type whose start always fails, to show the warning path.
class RefusingChannel final : public approval::ApprovalChannel {
 public:
  explicit RefusingChannel(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::expected<approval::ApprovalChannelHandle, std::string> start(
      std::shared_ptr<events::EventBus>) override {
    // This error text is fixed so that the start-up error message can be matched exactly.
    return std::unexpected(std::string("cannot bind 127.0.0.1:1"));
  }

 private:
  std::string name_;
};

// Registered through extra_factories under the type "refusing". Every entry of that type builds a
// channel whose start fails.
class RefusingFactory final : public approval::ApprovalChannelFactory {
 public:
  std::string_view name() const override { return "refusing"; }
  std::expected<std::unique_ptr<approval::ApprovalChannel>, plugin::PluginBuildError> build(
      std::string name, config::yaml::Node) const override {
    return std::make_unique<RefusingChannel>(std::move(name));
  }
};

// Holds a pipe whose read end feeds the console's line reader. Tests type answers by writing to
// input[1], and read what the console printed from screen.
struct StartupFixture : ::testing::Test, approval_test::StoreAndBus {
  int input[2] = {-1, -1};
  std::unique_ptr<util::StdinLines> lines;
  // The console's output callback appends to screen while the test polls it, so both sides take
  // this mutex.
  std::mutex screen_mutex;
  std::string screen;
  char* warnings_text = nullptr;
  std::size_t warnings_size = 0;
  // Warnings printed during start-up are collected in memory. open_memstream only updates
  // warnings_text and warnings_size on a flush or a close, which is why warning_text flushes
  // first.
  std::FILE* warnings = ::open_memstream(&warnings_text, &warnings_size);
  std::vector<approval::ApprovalChannelHandle> handles;

  StartupFixture() {
    // O_CLOEXEC keeps both pipe ends from being inherited across exec.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    lines = std::make_unique<util::StdinLines>(input[0]);
  }
  // Channels are stopped before the line reader they were given is destroyed. The reader is
  // dropped before its descriptor is closed, and the memory stream is closed before its buffer is
  // freed.
  ~StartupFixture() override {
    stop_approval_channels(handles);
    lines.reset();
    ::close(input[0]);
    ::close(input[1]);
    std::fclose(warnings);
    std::free(warnings_text);
  }

  // Each call builds a fresh ApprovalStartup: its console reads the pipe and writes into screen,
  // warnings go to the memory stream, and the extra factory hook registers the "refusing" type.
  ApprovalStartup startup() {
    ApprovalStartup s;
    s.console = approval::Console{lines.get(), [this](std::string_view text) {
                                    std::lock_guard lock(screen_mutex);
                                    screen += text;
                                  }};
    s.err = warnings;
    s.extra_factories = [](approval::ApprovalChannelRegistry& registry, const approval::Console&) {
      registry.register_factory(std::make_unique<RefusingFactory>());
    };
    return s;
  }
  // Started handles are moved into handles so they are stopped later, and only their names are
  // returned for comparison. On an error nothing is added to handles.
  std::expected<std::vector<std::string>, std::string> start(
      const config::ProjectConfig& project, std::optional<std::string> approval = std::nullopt) {
    auto started = start_approval_channels(project, bus, approval, "http://ignored", startup());
    if (!started) return std::unexpected(started.error());
    std::vector<std::string> names;
    for (auto& handle : *started) {
      names.push_back(handle.name);
      handles.push_back(std::move(handle));
    }
    return names;
  }
  std::string warning_text() {
    std::fflush(warnings);
    return std::string(warnings_text, warnings_size);
  }
  // Polls with eventually, because a channel may print after start returns.
  bool screen_shows(std::string_view text) {
    return eventually([&] {
      std::lock_guard lock(screen_mutex);
      return screen.find(text) != std::string::npos;
    });
  }
};

TEST_F(StartupFixture, StartsTheConsoleForTheOverrideOrWhenNothingIsConfigured) {
  // The override does not even read the entries: a broken one is not noticed.
  const auto broken = project_with("- type: nowhere\n- 42\n");
  EXPECT_EQ(start(broken, "terminal"), (std::vector<std::string>{"terminal"}));
  // The channels from each start are stopped before the next one begins.
  stop_approval_channels(handles);
  EXPECT_EQ(start(project_with("")), (std::vector<std::string>{"terminal"}));
  stop_approval_channels(handles);
  // Two terminal entries can coexist when only one takes the type as its name. Names come back in
  // the listed order.
  EXPECT_EQ(start(project_with("- type: terminal\n  name: ops\n- type: terminal\n")),
            (std::vector<std::string>{"ops", "terminal"}));
}

TEST_F(StartupFixture, RefusalsStartNothing) {
  struct Case {
    std::string_view approvals;
    std::optional<std::string> approval;
    std::string error;
  };
  // The refusals are: an unavailable override mode; an override whose case is wrong; two unnamed
  // entries that collide on the type name; an unknown type listed after a valid entry; and an
  // entry with no type.
  const Case cases[] = {
      {"", "webhook", "the webhook approval channel is not available"},
      {"", "Terminal",
       "unknown approval mode 'Terminal'. Expected 'terminal' or 'webhook' (or remove --approval "
       "to use project.yml::approvals)"},
      {"- type: terminal\n- type: terminal\n", std::nullopt,
       "approvals: duplicate plugin name 'terminal' in section"},
      {"- type: terminal\n  name: first\n- type: carrier-pigeon\n", std::nullopt,
       "approvals: unknown plugin type 'carrier-pigeon'"},
      {"- name: nameless\n", std::nullopt,
       "approvals: plugin entry is missing the 'type' discriminator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(start(project_with(c.approvals), c.approval), std::unexpected(c.error));
    // Checked for each case, because start only adds handles when it succeeds.
    EXPECT_TRUE(handles.empty());
  }
  // The Telegram kind is known: its entry is built (and refused by its own checks).
  auto telegram = start(project_with("- type: terminal\n- type: telegram\n  name: tg\n"));
  ASSERT_FALSE(telegram.has_value());
  EXPECT_TRUE(
      telegram.error().starts_with("approvals: invalid config for 'tg' (type 'telegram'): "))
      << telegram.error();
  EXPECT_TRUE(handles.empty());
}

TEST_F(StartupFixture, AChannelThatFailsToStartEndsTheStartUp) {
  // A run that went on would wait for ever on its first approval for that channel.
  const auto project =
      project_with("- type: terminal\n  name: desk\n- type: refusing\n  name: phone\n");
  // The terminal entry "desk" comes first. The failure of "phone" still returns no handles at all
  // and prints no warning: it only surfaces as the error.
  EXPECT_EQ(start(project),
            std::unexpected(
                std::string("approval channel 'phone' failed to start: cannot bind 127.0.0.1:1")));
  EXPECT_TRUE(handles.empty());
  EXPECT_EQ(warning_text(), "");
}

// Requests earlier processes left undecided, whatever their age by the wall clock and whether
// or not their run's end is on record: none is shown, none is decided. The first prompt on the
// console is the one the new run asks for.
TEST_F(StartupFixture, AStartUpAsksNothingAnEarlierProcessLeftUndecided) {
  // Ages are measured from the wall clock, so each timestamp is relative to now. A negative age
  // places the request in the future.
  const auto now = util::Timestamp::now().seconds();
  struct Left {
    std::string id;
    std::int64_t age_seconds;
    bool run_ended;
  };
  const std::vector<Left> left = {
      {"stale-of-a-live-run", 3600, false},  // a wait of another process, its clock far ahead
      {"young-of-a-live-run", 30, false},
      {"of-an-ended-run", 30, true},
      {"stamped-in-the-future", -3600, false},
  };
  for (const auto& l : left) {
    auto request = request_event(l.id, "terminal", "Old request " + l.id);
    request.timestamp = util::Timestamp(now - l.age_seconds, 0);
    // The old requests are appended straight to the store. The fresh request below goes through
    // publish_as_step instead.
    ASSERT_TRUE(real->append(request));
    if (l.run_ended) {
      auto end = events::Event::create(
          approval_test::kRunStream,
          events::PipelineCompleted{"p", false, std::nullopt, std::string("interrupted")},
          "engine");
      // Sharing the request's correlation id ties this completion to that request's run.
      end.correlation_id = request.correlation_id;
      ASSERT_TRUE(real->append(end));
    }
  }

  // With no approvals configured, only the terminal channel runs.
  ASSERT_EQ(start(project_with("")), (std::vector<std::string>{"terminal"}));
  auto fresh = request_event("fresh", "terminal", "Recent request");
  ASSERT_TRUE(publish_as_step(fresh));
  EXPECT_TRUE(screen_shows("Recent request"));
  // Answers through the pipe. Had any old request been prompted first, this 'y' would have decided
  // it instead of "fresh".
  ASSERT_EQ(::write(input[1], "y\n", 2), 2);
  EXPECT_TRUE(
      eventually([&] { return !approval_test::decisions_in_store(*real, "fresh").empty(); }));
  // Checked only after the fresh decision is stored, so a channel that had queued old requests
  // would have had time to decide them.
  for (const auto& l : left) EXPECT_TRUE(approval_test::decisions_in_store(*real, l.id).empty());
  std::lock_guard lock(screen_mutex);
  // The lock is held while reading, because the console callback may still be writing to screen.
  EXPECT_EQ(screen.find("Old request"), std::string::npos) << screen;
}

}  // namespace
}  // namespace velk::cli
