// Where a write lands, against a real project folder with links in it, and the contract's
// judgement of writes and redirections by that landing.
#include "zuve/write_landing.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "events/store/store_test_util.hpp"
#include "zuve/orchestrator.hpp"

namespace velk::zuve {
namespace {

namespace fs = std::filesystem;

// A project with an output folder holding links: up -> .. (the root), out -> a folder outside
// the root, key -> ../secret.key, loop -> loop, and a file where a folder might be.
struct LinkedProject {
  store_test::ScratchDir scratch;
  fs::path root = scratch.file("project");
  fs::path outside = scratch.file("outside");

  LinkedProject() {
    fs::create_directories(root / "output" / "reports");
    fs::create_directories(root / "pipelines");
    fs::create_directories(root / ".velk");
    fs::create_directories(outside);
    fs::create_symlink("..", root / "output" / "up");
    fs::create_symlink(outside, root / "output" / "out");
    fs::create_symlink("../secret.key", root / "output" / "key");
    fs::create_symlink("loop", root / "output" / "loop");
    fs::create_symlink("reports", root / "output" / "rep");
  }
};

TEST(WriteLanding, ResolvesAsTheSystemDoes) {
  LinkedProject p;
  struct Row {
    std::string path;
    std::string shown;  // the landing as shown, or "error" when it cannot be resolved
    bool through_link;
    bool in_store;
  };
  const std::string outside = fs::canonical(p.outside).string();
  const std::vector<Row> rows = {
      {"./output/a.txt", "./output/a.txt", false, false},
      {"output//./reports/../a.txt", "./output/a.txt", false, false},
      {"./output/up/pipelines/work.yml", "./pipelines/work.yml", true, false},
      {"./output/up/.velk/events.db", "./.velk/events.db", true, false},
      {"./output/up/output/up/.velk", "./.velk", true, true},
      {".velk/events.db", "./.velk/events.db", false, true},
      {"./output/rep/new/deep.txt", "./output/reports/new/deep.txt", true, false},
      {"./output/rep/../x", "./output/x", true, false},  // ".." on the resolved folder
      {"./output/new/../x", "./output/x", false, false},
      {"./output/key", "./secret.key", true, false},
      {"./output/out/x", outside + "/x", true, false},
      {"../x", fs::canonical(p.scratch.path()).string() + "/x", false, false},
      {"./output/loop/x", "error", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto landing = resolve_write_landing(p.root, row.path);
    if (row.shown == "error") {
      EXPECT_FALSE(landing);
      continue;
    }
    ASSERT_TRUE(landing) << landing.error();
    EXPECT_EQ(landing->shown(), row.shown);
    EXPECT_EQ(landing->through_link, row.through_link);
    EXPECT_EQ(landing->in_store_folder, row.in_store || row.shown.starts_with("./.velk"));
    // Where the system itself goes, for an existing folder and a last component that is no link.
    std::error_code ec;
    const fs::path parent = fs::path(row.path).parent_path();
    if (fs::is_directory(p.root / parent, ec) && !fs::is_symlink(p.root / row.path, ec)) {
      EXPECT_EQ(landing->target.parent_path(), fs::canonical(p.root / parent));
    }
  }
}

// A folder is one as a write into it finds it: through links on the way and at its end, except
// where the last link is not followed (ln -n), when that link is no folder.
TEST(WriteLanding, FoldersAreFoundAsTheWriteFindsThem) {
  LinkedProject p;
  fs::create_directories(p.root / "output" / "reports" / "x");
  std::ofstream(p.root / "output" / "notes.txt") << "n";
  struct Row {
    std::string path;
    bool followed;  // whether the last link counts as the folder
    bool not_followed;
  };
  const Row rows[] = {
      {"./output", true, true},
      {"output/reports/", true, true},
      {"./output/rep", true, false},  // a link to a folder
      {"./output/rep/", true, true},  // a slash resolves it
      {"./output/rep/.", true, true},
      {"./output/rep/x/..", true, true},
      {"./output/up/output", true, true},  // a link on the way
      {"./output/notes.txt", false, false},
      {"./output/key", false, false},  // a link to a missing file
      {"./output/loop", false, false},
      {"./output/new", false, false},
      {"/", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(is_existing_folder(p.root, row.path, true), row.followed);
    EXPECT_EQ(is_existing_folder(p.root, row.path, false), row.not_followed);
  }
}

std::shared_ptr<const policy::PolicyEngine> echo_policy() {
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"ls *", "cat *", "echo *"};
  return std::make_shared<const policy::PolicyEngine>(config);
}

TEST(ContractCheck, WritesAreJudgedWhereTheyLand) {
  LinkedProject p;
  config::FileWriteContract file_write;
  file_write.allowed_dirs = {"./output"};
  file_write.deny_patterns = {"*.key"};
  fs::create_directories(p.root / "data");
  const BoundaryContracts contracts(file_write, echo_policy(), p.root, p.root / "data" / "ev.db");
  const std::string outside = fs::canonical(p.outside).string();
  struct Row {
    Intention intention;
    std::string text;
  };
  const std::vector<Row> rows = {
      {WriteFile{"./output/report.md", ""}, "approved"},
      {WriteFile{"./output/up/output/x.md", ""}, "approved"},
      {WriteFile{"./output/rep/x.md", ""}, "approved"},
      {WriteFile{"./output/up/pipelines/work.yml", ""},
       "requires_approval: File write outside allowed directories: ./output/up/pipelines/work.yml "
       "(lands at ./pipelines/work.yml)"},
      {WriteFile{"./output/up/.velk/events.db", ""},
       "denied: File write into the project's .velk folder: ./output/up/.velk/events.db (lands at "
       "./.velk/events.db)"},
      {WriteFile{".velk/events.db-wal", ""},
       "denied: File write into the project's .velk folder: .velk/events.db-wal"},
      {WriteFile{"./output/key", ""},
       "denied: File write denied by pattern: ./output/key (lands at ./secret.key)"},
      {WriteFile{"./output/out/x", ""},
       "denied: File write leaves the project root: ./output/out/x (lands at " + outside + "/x)"},
      {WriteFile{"./output/loop/x", ""},
       "requires_approval: File write outside allowed directories: ./output/loop/x (Too many "
       "levels of symbolic links)"},
      // A store kept outside .velk/ is no more a file to write than one inside.
      {WriteFile{"./output/up/data/ev.db-wal", ""},
       "denied: File write onto the event store: ./output/up/data/ev.db-wal (lands at "
       "./data/ev.db-wal)"},
      {WriteFile{"data/ev.db", ""}, "denied: File write onto the event store: data/ev.db"},
      {WriteFile{"data/ev.db.serve.lock", ""},
       "denied: File write onto the event store: data/ev.db.serve.lock"},
      {WriteFile{"data/ev.db2", ""},
       "requires_approval: File write outside allowed directories: data/ev.db2"},
      // A redirection's file is judged the same way.
      {ExecuteShellCommand{"echo x > ./output/y.txt", std::nullopt}, "approved"},
      {ExecuteShellCommand{"echo x > ./output/up/pipelines/work.yml", std::nullopt},
       "requires_approval: Shell command requires approval: echo x > "
       "./output/up/pipelines/work.yml"},
      {ExecuteShellCommand{"echo x >> ./output/up/.velk/events.db", std::nullopt},
       "denied: File write into the project's .velk folder: ./output/up/.velk/events.db (lands "
       "at ./.velk/events.db)"},
      // A shell may write outside the root where a human lets it; the file tools never do.
      {ExecuteShellCommand{"echo x > ./output/out/x", std::nullopt},
       "requires_approval: Shell command requires approval: echo x > ./output/out/x"},
      {ExecuteShellCommand{"echo x > " + outside + "/y", std::nullopt},
       "requires_approval: Shell command requires approval: echo x > " + outside + "/y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(serialize_intention(row.intention));
    const ContractVerdict verdict = evaluate_intention(contracts, row.intention);
    EXPECT_EQ(verdict_text(verdict), row.text);
    // A write's verdict names the file it judged, for the write to land on.
    if (const auto* write = std::get_if<WriteFile>(&row.intention);
        write && verdict.kind != ContractVerdict::Kind::Deny && !row.text.ends_with("links)")) {
      ASSERT_TRUE(verdict.landing);
      EXPECT_EQ(*verdict.landing, resolve_write_landing(p.root, write->path)->target);
    }
  }
}

// A shell command's relative writes are judged from the folder its session is in, and from each
// folder a cd of the command itself may lead to; an allowed folder may lie outside the root.
TEST(ContractCheck, ShellWritesAreJudgedFromTheSessionsFolder) {
  LinkedProject p;
  config::FileWriteContract file_write;
  // A folder outside the project that is no device's (the scratch folder may lie under /dev).
  char outside_template[] = "/tmp/velk-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_template), nullptr);
  const std::string outside = fs::canonical(outside_template).string();
  struct Removed {
    std::string path;
    ~Removed() { fs::remove_all(path); }
  } removed{outside};
  file_write.allowed_dirs = {"./output", outside};
  config::PolicyConfig config;
  config.enabled = true;
  config.allow = {"echo *", "cd *", "date *"};
  const Orchestrator orchestrator{
      .contracts = std::make_shared<const BoundaryContracts>(
          file_write, std::make_shared<const policy::PolicyEngine>(config), p.root,
          p.root / ".velk" / "events.db"),
      .bus = nullptr};
  const fs::path root = fs::canonical(p.root);
  struct Row {
    std::string command;
    std::optional<fs::path> folder;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"date -u > ./output/f", root, "approved"},
      {"date -u > ./output/f", root / ".velk",
       "denied: File write into the project's .velk folder: ./.velk/output/f"},
      {"cd .velk && date -u > ./output/f", root,
       "denied: File write into the project's .velk folder: .velk/output/f"},
      {"cd .. && date -u > ./output/f", root / "output",
       "requires_approval: Shell command requires approval: cd .. && date -u > ./output/f"},
      {"echo x > f", root / "output", "approved"},
      {"echo x > events.db", root / ".velk",
       "denied: File write into the project's .velk folder: ./.velk/events.db"},
      {"echo x > f", fs::path(outside), "approved"},
      {"echo x > " + outside + "/f", root, "approved"},
      {"echo x > f", fs::path("/"),
       "requires_approval: Shell command requires approval: echo x > f"},
      {"echo x > 0", fs::path("/proc/self/fd"),
       "requires_approval: Shell command requires approval: echo x > 0"},
      {"echo x > null", fs::path("/dev"), "approved"},
      // A file put into a folder, the folder taken from the session's.
      {"cp x/.velk up", root / "output",
       "denied: File write into the project's .velk folder: ./output/up/.velk (lands at ./.velk)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " from " + row.folder->string());
    const Intention intention = ExecuteShellCommand{row.command, std::nullopt};
    EXPECT_EQ(verdict_text(evaluate_intention(orchestrator, intention, {}, row.folder)), row.text);
  }
  // A text the shell's parser refuses needs approval, however the policy reads it.
  EXPECT_EQ(verdict_text(evaluate_intention(
                orchestrator, ExecuteShellCommand{"echo x)", std::nullopt}, {}, root, false)),
            "requires_approval: Shell command requires approval: echo x)");
}

}  // namespace
}  // namespace velk::zuve
