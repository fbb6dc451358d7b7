// Running built-in tool calls against a real project folder: argument errors, reading with the
// cut, writing, the memory tools, and the confinement of paths to the project root.
#include "tools/builtin_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/project_files.hpp"
#include "zuve/write_landing.hpp"
#include "events/store/sqlite_store.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;

// A project folder beside an outside folder, a store for the memory, and one run's context.
struct Project {
  // Members are initialised in declaration order, so scratch must come first because root and
  // outside are both built from it. The two folders are siblings, which is why "../outside" from
  // root reaches outside in the confinement rows.
  store_test::ScratchDir scratch;
  fs::path root = scratch.file("project");
  fs::path outside = scratch.file("outside");
  // Kept so that a later AgentMemory can be made on the same bus, and so that the store behind it
  // can be read back in MemoryToolsUseTheRunsMemory.
  std::shared_ptr<events::EventBus> bus;
  ToolCallContext context;

  Project() {
    fs::create_directories(root);
    fs::create_directories(outside);
    // The event database sits in the scratch folder, not under root. The project folder therefore
    // holds only what each test puts there, and the entry counts in WritesFilesWhole rely on that.
    auto store = events::SqliteEventStore::open(scratch.file("events.db"));
    // A failed open becomes an exception, so no test goes on to call a tool with a bus that has no
    // store.
    if (!store) throw std::runtime_error(store.error().to_string());
    bus =
        std::make_shared<events::EventBus>(std::shared_ptr<events::EventStore>(std::move(*store)));
    // The stream id is read back by the memory test. write_landing starts empty and is set only in
    // WritesLandWhereTheyWereJudged.
    context = {.project_root = root,
               .memory = AgentMemory::create(bus),
               .stream_id = "pipeline-p-1",
               .correlation_id = util::Uuid::new_v4(),
               .write_landing = std::nullopt};
  }

  // Parent folders are created first so nested paths such as notes/hello.txt work. Binary mode
  // keeps bytes such as "\xFF" and "\xE9" exactly as given.
  void put(const fs::path& where, std::string_view bytes) {
    fs::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary) << bytes;
  }
  std::string content(const fs::path& where) {
    std::ifstream in(where, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // "ok: <result>" or "error: <text>".
  std::string call(std::string_view tool, std::string_view arguments) {
    // Both outcomes are flattened into one string, so each table row can give its expected success
    // or error as plain text.
    auto r = execute_builtin_tool(tool, arguments, context);
    return r ? "ok: " + *r : "error: " + r.error();
  }
};

// In ReadsFilesWithTheCut a null expected means the wanted result is too long to write inline and
// sits at the same index in a parallel array.
struct Case {
  const char* tool;
  const char* arguments;
  const char* expected;
};

TEST(BuiltinTools, ArgumentsAndNames) {
  Project p;
  // Rows show the order of checks: "{" with an unknown name still fails as JSON, and only
  // well-formed arguments reach the name check. A non-string path, an array in place of an object
  // and a null content all count as missing. execute_shell_command is not among the tools this
  // function runs.
  const Case cases[] = {
      // The arguments are read before the name.
      {"read_file", "not json",
       "error: invalid tool arguments JSON: expected ident at line 1 column 2"},
      {"no_such_tool", "{",
       "error: invalid tool arguments JSON: EOF while parsing an object at line 1 column 1"},
      {"write_memory", R"({"key":"a","key":"b","content":"c"})",
       "error: invalid tool arguments JSON: duplicate field `key` at line 1 column 16"},
      {"no_such_tool", "{}", "error: unknown built-in tool: no_such_tool"},
      {"Read_File", "{}", "error: unknown built-in tool: Read_File"},
      {"execute_shell_command", R"({"command":"ls"})",
       "error: unknown built-in tool: execute_shell_command"},
      {"spawn_sub_agent", R"({"name":"n","task":"t"})", "error: spawn_sub_agent is not supported"},
      // Missing arguments, in the order they are asked for.
      {"read_file", "{}", "error: missing 'path' argument"},
      {"read_file", R"({"path":3})", "error: missing 'path' argument"},
      {"read_file", R"(["a.txt"])", "error: missing 'path' argument"},
      {"write_file", R"({"content":"x"})", "error: missing 'path' argument"},
      {"write_file", R"({"path":"made.txt"})", "error: missing 'content' argument"},
      {"write_file", R"({"path":"made.txt","content":null})", "error: missing 'content' argument"},
      {"read_memory", R"({"key":1})", "error: missing 'key' argument"},
      {"write_memory", R"({"content":"c"})", "error: missing 'key' argument"},
      {"write_memory", R"({"key":"k"})", "error: missing 'content' argument"},
  };
  // The arguments text is streamed after a failure so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(p.call(c.tool, c.arguments), c.expected) << c.arguments;
  // Every write_file row failed before writing, so made.txt was never created; likewise no
  // write_memory row reached the memory.
  EXPECT_FALSE(fs::exists(p.root / "made.txt"));
  EXPECT_TRUE(p.context.memory->is_empty());
}

TEST(BuiltinTools, ReadsFilesWithTheCut) {
  Project p;
  // The limit is 8000. The marker is appended after whatever part is kept.
  const std::string marker = "...\n[truncated at 8000 chars]";
  const std::string big(10000, 'a');
  const std::string exact(8000, 'b');
  // "é" is two bytes: the one starting at byte 7999 is cut whole.
  const std::string straddling = std::string(7999, 'c') + "\xC3\xA9" + "tail";
  p.put(p.root / "empty.txt", "");
  p.put(p.root / "notes/hello.txt", "h\xC3\xA9llo\n");
  p.put(p.root / "big.txt", big);
  p.put(p.root / "exact.txt", exact);
  p.put(p.root / "straddling.txt", straddling);
  // "\xE9" alone is not valid UTF-8, so this file is expected to fail the read rather than be cut.
  p.put(p.root / "latin1.txt", "caf\xE9");
  // The bad byte lies past byte 8000, and the read still succeeds with 8000 'd's and the marker. A
  // bad byte in the part that is cut away does not fail the read.
  p.put(p.root / "late_bad_byte.txt", std::string(9000, 'd') + "\xFF");
  const std::string root = p.root.string();
  const Case cases[] = {
      {"read_file", R"({"path":"empty.txt"})", "ok: "},
      {"read_file", R"({"path":"notes/hello.txt"})", "ok: h\xC3\xA9llo\n"},
      {"read_file", R"({"path":"./notes/../notes/hello.txt"})", "ok: h\xC3\xA9llo\n"},
      {"read_file", R"({"path":"exact.txt"})", nullptr},
      {"read_file", R"({"path":"big.txt"})", nullptr},
      {"read_file", R"({"path":"straddling.txt"})", nullptr},
      {"read_file", R"({"path":"late_bad_byte.txt"})", nullptr},
  };
  // Parallel to cases. Its first three entries are unused because those rows carry their expected
  // text inline. exact.txt is exactly 8000 bytes and comes back whole with no marker. In
  // straddling.txt, cutting at 8000 would split the two-byte character at bytes 7999 and 8000, so
  // 7999 bytes are kept while the marker still reads 8000.
  const std::string expected[] = {"",
                                  "",
                                  "",
                                  "ok: " + exact,
                                  "ok: " + std::string(8000, 'a') + marker,
                                  "ok: " + std::string(7999, 'c') + marker,
                                  "ok: " + std::string(8000, 'd') + marker};
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(p.call(cases[i].tool, cases[i].arguments),
              cases[i].expected ? cases[i].expected : expected[i])
        << cases[i].arguments;
  // The error names the root joined with the requested path, then the reason.
  EXPECT_EQ(p.call("read_file", R"({"path":"latin1.txt"})"),
            "error: failed to read " + root + "/latin1.txt: stream did not contain valid UTF-8");
  EXPECT_EQ(p.call("read_file", R"({"path":"missing.txt"})"),
            "error: failed to read " + root + "/missing.txt: No such file or directory");
}

// The limit counts bytes, and the cut backs off to the last whole UTF-8 character. In
// "a\xE2\x82\xAC" with limit 3, the three-byte character at bytes 1 to 3 does not fit, so only "a"
// is kept. A four-byte character with limit 2 leaves nothing but the marker. Text no longer than
// the limit, including "" at limit 0, gets no marker.
TEST(BuiltinTools, TruncatesOnCharacterBoundaries) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Row rows[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc...\n[truncated at 3 chars]"},
      {"a\xE2\x82\xAC", 3, "a...\n[truncated at 3 chars]"},  // a 3-byte character at 1..3
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC...\n[truncated at 4 chars]"},
      {"\xF0\x9F\x98\x80", 2, "...\n[truncated at 2 chars]"},
      {"", 0, ""},
      {"x", 0, "...\n[truncated at 0 chars]"},
  };
  for (const auto& r : rows) EXPECT_EQ(truncate_tool_output(r.text, r.limit), r.expected);
}

// "héllo" counts as 6 bytes because é takes two. The reply echoes the path as given.
TEST(BuiltinTools, WritesFilesWhole) {
  Project p;
  EXPECT_EQ(p.call("write_file", R"({"path":"a/b/c.txt","content":"héllo"})"),
            "ok: Written 6 bytes to a/b/c.txt");
  EXPECT_EQ(p.content(p.root / "a/b/c.txt"), "héllo");
  // Replacing keeps nothing of the old content, and keeps the old permission bits.
  p.put(p.root / "script.sh", "a much longer old content\n");
  ::chmod((p.root / "script.sh").c_str(), 0751);
  // The old file is longer than the new content, so any leftover bytes would show in the next
  // check.
  EXPECT_EQ(p.call("write_file", R"({"path":"script.sh","content":"new"})"),
            "ok: Written 3 bytes to script.sh");
  EXPECT_EQ(p.content(p.root / "script.sh"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((p.root / "script.sh").c_str(), &st), 0);
  // The mask 07777 drops the file-type bits and leaves only the permission bits, which must still
  // be 0751 after the replace.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(p.call("write_file", R"({"path":"empty.txt","content":""})"),
            "ok: Written 0 bytes to empty.txt");
  EXPECT_EQ(p.content(p.root / "empty.txt"), "");
  // A symlink inside the project is written through; the link stays.
  fs::create_symlink("a/b/c.txt", p.root / "link.txt");
  // The link's relative target is resolved from root, where the link lives, so the write lands in
  // a/b/c.txt.
  EXPECT_EQ(p.call("write_file", R"({"path":"link.txt","content":"via link"})"),
            "ok: Written 8 bytes to link.txt");
  // The link itself is not replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(p.root / "link.txt"));
  EXPECT_EQ(p.content(p.root / "a/b/c.txt"), "via link");
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Any entry whose name contains ".tmp-" fails the check, and counting all entries also catches
  // any other stray file.
  for (const auto& e : fs::recursive_directory_iterator(p.root)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 6u);  // a, a/b, a/b/c.txt, script.sh, empty.txt, link.txt
}

TEST(BuiltinTools, AReaderNeverSeesAHalfWrittenFile) {
  Project p;
  // The two contents differ in both size and byte, so a read mixing them, or a read cut short,
  // matches neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  // Seeding with a means the reader's first read already finds a complete file.
  ASSERT_TRUE(write_project_file(p.root, "shared.txt", a));
  std::atomic<bool> done{false};
  // A jthread joins when it goes out of scope, so the writer is always finished before the Project
  // is destroyed.
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i)
      EXPECT_TRUE(write_project_file(p.root, "shared.txt", i % 2 ? a : b));
    done = true;
  });
  int reads = 0;
  // The loop keeps reading until the writer is done and at least one read has happened, even if
  // the writer finishes first.
  while (!done || reads == 0) {
    // A limit of a.size() is enough to hold either version whole, so the cut never applies to
    // these reads.
    auto head = read_project_file(p.root, "shared.txt", a.size());
    ASSERT_TRUE(head) << head.error().text;
    ASSERT_TRUE(head->bytes == a || head->bytes == b)
        << "a read of " << head->bytes.size() << " bytes";
    ++reads;
  }
}

TEST(BuiltinTools, WriteErrors) {
  Project p;
  const std::string root = p.root.string();
  p.put(p.root / "file", "x");
  fs::create_directories(p.root / "dir");
  // The parent "file" is a regular file, so creating folders for file/sub.txt fails before any
  // write.
  EXPECT_EQ(p.call("write_file", R"({"path":"file/sub.txt","content":"x"})"),
            "error: failed to create directories: Not a directory");
  // Writing onto a folder fails, and the next check shows the folder is left in place.
  EXPECT_EQ(p.call("write_file", R"({"path":"dir","content":"x"})"),
            "error: failed to write " + root + "/dir: Is a directory");
  EXPECT_TRUE(fs::is_directory(p.root / "dir"));
}

TEST(BuiltinTools, PathsStayInsideTheProject) {
  Project p;
  const std::string root = p.root.string();
  p.put(p.outside / "secret.txt", "secret");
  p.put(p.root / "inside.txt", "inside");
  // Links out of the project: a folder link, a file link and a link to a device.
  fs::create_symlink(p.outside, p.root / "out_dir");
  fs::create_symlink(p.outside / "secret.txt", p.root / "out_file");
  fs::create_symlink("/dev/zero", p.root / "zero");
  fs::create_symlink("inside.txt", p.root / "in_link");
  // An absolute link to another link that ends inside the project is allowed; see the abs_link
  // row.
  fs::create_symlink(p.root / "in_link", p.root / "abs_link");
  // Dangling links give plain "No such file" errors, even when the missing target lies outside the
  // project, as the dangling_out row shows.
  fs::create_symlink("missing.txt", p.root / "dangling");
  fs::create_symlink(p.outside / "missing.txt", p.root / "dangling_out");
  // One FIFO inside and one reached through a link from outside. The inside one is refused as "not
  // a regular file", the linked one as leaving the root.
  ASSERT_EQ(::mkfifo((p.root / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((p.outside / "fifo").c_str(), 0600), 0);
  fs::create_symlink(p.outside / "fifo", p.root / "out_fifo");
  fs::create_directories(p.root / "folder");
  const std::string secret = (p.outside / "secret.txt").string();
  const std::string leaves = ": path leaves the project root";
  struct Row {
    std::string path;
    std::string read;   // expected result of read_file
    std::string write;  // expected result of write_file with content "x" ("" = not tried)
  };
  // Relative paths are reported as root + "/" + path, so "" shows as root + "/". Absolute paths
  // are reported as given, so "/dev/zero" has no root prefix. Write is tried only for paths that
  // must be refused.
  const Row rows[] = {
      {secret, "error: failed to read " + secret + leaves,
       "error: failed to write " + secret + leaves},
      {"../outside/secret.txt", "error: failed to read " + root + "/../outside/secret.txt" + leaves,
       "error: failed to write " + root + "/../outside/secret.txt" + leaves},
      {"folder/../../outside/new.txt",
       "error: failed to read " + root + "/folder/../../outside/new.txt" + leaves,
       "error: failed to write " + root + "/folder/../../outside/new.txt" + leaves},
      {"out_dir/secret.txt", "error: failed to read " + root + "/out_dir/secret.txt" + leaves,
       "error: failed to write " + root + "/out_dir/secret.txt" + leaves},
      {"out_dir/new/deep.txt", "error: failed to read " + root + "/out_dir/new/deep.txt" + leaves,
       "error: failed to write " + root + "/out_dir/new/deep.txt" + leaves},
      {"out_file", "error: failed to read " + root + "/out_file" + leaves,
       "error: failed to write " + root + "/out_file" + leaves},
      {"zero", "error: failed to read " + root + "/zero" + leaves,
       "error: failed to write " + root + "/zero" + leaves},
      {"/dev/zero", "error: failed to read /dev/zero" + leaves, ""},
      {"fifo", "error: failed to read " + root + "/fifo: not a regular file", ""},
      {"folder", "error: failed to read " + root + "/folder: not a regular file", ""},
      {"", "error: failed to read " + root + "/: not a regular file", ""},
      {"in_link", "ok: inside", ""},
      {"abs_link", "ok: inside", ""},
      {"folder/../in_link", "ok: inside", ""},
      {root + "/inside.txt", "ok: inside", ""},
      {"dangling", "error: failed to read " + root + "/dangling: No such file or directory", ""},
      {"dangling_out", "error: failed to read " + root + "/dangling_out: No such file or directory",
       ""},
      {"missing.txt", "error: failed to read " + root + "/missing.txt: No such file or directory",
       ""},
      {"out_fifo", "error: failed to read " + root + "/out_fifo" + leaves, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // Dumping through the JSON library turns each path into a properly escaped JSON string
    // literal.
    const std::string path_json = nlohmann::json(r.path).dump();
    EXPECT_EQ(p.call("read_file", "{\"path\":" + path_json + "}"), r.read);
    if (!r.write.empty()) {
      EXPECT_EQ(p.call("write_file", "{\"path\":" + path_json + ",\"content\":\"x\"}"), r.write);
    }
  }
  // Nothing outside changed or appeared.
  EXPECT_EQ(p.content(p.outside / "secret.txt"), "secret");
  std::size_t outside_entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(p.outside))
    ++outside_entries;
  EXPECT_EQ(outside_entries, 2u);
}

TEST(BuiltinTools, WritesLandWhereTheyWereJudged) {
  Project p;
  const std::string root = p.root.string();
  // This .velk/events.db is a plain file inside the project folder. The Project's real store lives
  // in the scratch folder.
  fs::create_directories(p.root / ".velk");
  p.put(p.root / ".velk" / "events.db", "store");
  p.put(p.root / "pipelines" / "work.yml", "name: work");
  fs::create_directories(p.root / "output");
  // output/up points back to root, so ./output/up/.velk reaches the .velk folder through a link.
  fs::create_symlink("..", p.root / "output" / "up");
  ASSERT_EQ(::mkfifo((p.root / "output" / "fifo").c_str(), 0600), 0);
  const std::string store =
      ": path lies in the project's .velk folder, which holds the event store";
  const Case cases[] = {
      {"write_file", R"({"path":".velk/events.db","content":"x"})",
       "error: failed to write ROOT/.velk/events.db"},
      {"write_file", R"({"path":"./output/up/.velk/events.db","content":"x"})",
       "error: failed to write ROOT/./output/up/.velk/events.db"},
      {"write_file", R"({"path":"./output/up/.velk/new/x","content":"x"})",
       "error: failed to write ROOT/./output/up/.velk/new/x"},
      {"write_file", R"({"path":"output/fifo","content":"x"})",
       "error: failed to write ROOT/output/fifo: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string expected = c.expected;
    // "ROOT" stands in for the root path in each row and is replaced here by the actual path.
    expected.replace(expected.find("ROOT"), 4, root);
    // Every row except the FIFO, whose text ends in "file", gets the .velk refusal appended. For
    // example, ".velk/events.db" expects "failed to write <root>/.velk/events.db" followed by the
    // store message.
    if (!expected.ends_with("file")) expected += store;
    EXPECT_EQ(p.call(c.tool, c.arguments), expected);
  }
  // The refusals left the file in .velk unchanged and created no new folder under it.
  EXPECT_EQ(p.content(p.root / ".velk" / "events.db"), "store");
  EXPECT_FALSE(fs::exists(p.root / ".velk" / "new"));

  // Judged to land in output/a, the path is then turned into a link to the root: the write
  // refuses rather than follow it.
  const auto judged = zuve::resolve_write_landing(p.root, "./output/a/work.yml");
  // The landing is judged while output/a does not exist yet.
  ASSERT_TRUE(judged);
  // After judging, output/a becomes a link to ../pipelines, so the same path would now reach
  // pipelines/work.yml.
  fs::create_symlink("../pipelines", p.root / "output" / "a");
  // The judged target is handed to the call, so write_file compares where the path now leads
  // against it.
  p.context.write_landing = judged->target;
  EXPECT_EQ(p.call("write_file", R"({"path":"./output/a/work.yml","content":"evil"})"),
            "error: failed to write " + root +
                "/./output/a/work.yml: path now leads somewhere other than where the write was "
                "judged to land");
  // The refused write left the file the link pointed to unchanged.
  EXPECT_EQ(p.content(p.root / "pipelines" / "work.yml"), "name: work");
  // Where it still lands as judged, it is written.
  fs::remove(p.root / "output" / "a");
  // With the link removed, the path again leads where it was judged to land. The write creates
  // output/a and the file.
  EXPECT_EQ(p.call("write_file", R"({"path":"./output/a/work.yml","content":"fine"})"),
            "ok: Written 4 bytes to ./output/a/work.yml");
  EXPECT_EQ(p.content(p.root / "output" / "a" / "work.yml"), "fine");
}

TEST(BuiltinTools, MemoryToolsUseTheRunsMemory) {
  Project p;
  // An absent key is a successful call that returns a bracketed notice, not an error.
  EXPECT_EQ(p.call("read_memory", R"({"key":"plan"})"), "ok: [memory key 'plan' not found]");
  EXPECT_EQ(p.call("write_memory", R"({"key":"plan","content":"step one"})"),
            "ok: Stored memory key 'plan'");
  // 9000 bytes is above the 8000-byte cut used for files, yet the read gives the value back whole.
  const std::string long_value(9000, 'm');
  EXPECT_EQ(p.call("write_memory", "{\"key\":\"long\",\"content\":\"" + long_value + "\"}"),
            "ok: Stored memory key 'long'");
  EXPECT_EQ(p.call("read_memory", R"({"key":"plan"})"), "ok: step one");
  EXPECT_EQ(p.call("read_memory", R"({"key":"long"})"), "ok: " + long_value);  // never cut
  // The next run starts with an empty memory.
  p.context.memory = AgentMemory::create(p.bus);
  // A fresh AgentMemory on the same bus starts empty, so stored keys belong to the memory object
  // and are not replayed from the store.
  EXPECT_EQ(p.call("read_memory", R"({"key":"plan"})"), "ok: [memory key 'plan' not found]");
  // The writes were recorded in the run stream with the run's correlation id.
  auto events = p.bus->store()->read_stream("pipeline-p-1", 1);
  ASSERT_TRUE(events);
  // Exactly two events, one per write_memory call; the reads record nothing.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].correlation_id, p.context.correlation_id);
  EXPECT_EQ((*events)[0].kind_tag(), "memory_written");
}

}  // namespace
}  // namespace velk::tools
