// The plugin registry against sections written as they stand in project.yml: a table of
// sections and the names built or the error shown, with a recording factory that shows which
// entries were built and which instances were destroyed.
#include "plugin/plugin_registry.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::plugin {
namespace {

using config::yaml::Node;

// What the factories saw and what became of the instances they made.
struct Journal {
  std::vector<std::string> built;      // "literal:name" per build call
  std::vector<std::string> destroyed;  // instance names, in destruction order
  std::size_t made = 0;                // instances made
};

struct Instance {
  Journal* journal;
  std::string name;
  std::string seen_type;  // the entry's `type` as the factory got it
  // The journal is reached through a raw pointer on destruction, so the Journal must outlive every
  // Instance; each test declares it before the registry and the built section.
  ~Instance() { journal->destroyed.push_back(name); }
};

// Refuses an entry holding `bad: true`; otherwise builds an instance carrying the name.
class RecordingFactory : public PluginFactory<Instance> {
 public:
  RecordingFactory(std::string literal, Journal* journal)
      : literal_(std::move(literal)), journal_(journal) {}
  std::string_view name() const override { return literal_; }
  // Records the call before anything else, so a refused entry still shows in built; an entry with
  // `bad: true` is refused before `made` is counted. For "- {type: cron, name: n, bad: true}" this
  // records "cron:n", and the table expects the registry to report "invalid config for 'n' (type
  // 'cron'): missing field `content`".
  std::expected<std::unique_ptr<Instance>, PluginBuildError> build(std::string name,
                                                                   Node config) const override {
    journal_->built.push_back(literal_ + ":" + name);
    if (const Node* bad = config.find("bad"); bad && bad->text == "true")
      return std::unexpected(PluginBuildError{"missing field `content`"});
    // The factory reads `type` from the config it was handed; if the registry passed the entry
    // without it, seen_type stays empty and BuildsSections fails that case.
    const Node* type = config.find("type");
    ++journal_->made;
    // The name stored is the one the registry chose, so BuildsSections can check it against the
    // key the instance is returned under.
    return std::unique_ptr<Instance>(new Instance{journal_, name, type ? type->text : ""});
  }

 private:
  std::string literal_;
  Journal* journal_;
};

// All three factories share one journal, so a single Journal collects the build calls of a whole
// section; registering any of these literals again throws, as the second test shows.
PluginRegistry<Instance> registry_of(Journal& journal) {
  PluginRegistry<Instance> registry;
  for (const char* literal : {"cron", "stdin", "file_read"})
    registry.register_factory(std::make_unique<RecordingFactory>(literal, &journal));
  return registry;
}

// A parse failure is reported as a test failure and, like a document that is no sequence, gives an
// empty section; "[]" also gives an empty section, so its case expects no names and no build
// calls.
std::vector<Node> section_of(const std::string& yaml) {
  auto doc = config::yaml::parse_document(yaml);
  EXPECT_TRUE(doc.has_value()) << yaml;
  if (!doc || !doc->is_sequence()) return {};
  return doc->items;
}

struct Case {
  const char* what;
  const char* section;
  const char* expected;  // built names joined by ',' or "error: <message>"
  const char* built;     // build calls, "literal:name" joined by ','
};

// In "same type, no names", both entries are built (cron:cron twice) before the duplicate is
// reported. In "unknown in the middle", only cron:a is built, so entries after the failing one
// never reach a factory. In "first error wins", the non-mapping 7 is reported and the unknown Cron
// is not.
const Case cases[] = {
    {"empty section", "[]", "", ""},
    {"name from the entry", "- {type: cron, name: nightly}", "nightly", "cron:nightly"},
    {"no name: the type literal", "- {type: stdin}", "stdin", "stdin:stdin"},
    {"numeric name: the type literal", "- {type: cron, name: 42}", "cron", "cron:cron"},
    {"null name: the type literal", "- {type: cron, name: ~}", "cron", "cron:cron"},
    {"quoted numeric name is text", "- {type: cron, name: '42'}", "42", "cron:42"},
    {"tagged name is looked through", "- {type: cron, name: !label n1}", "n1", "cron:n1"},
    {"tagged type is looked through", "- {type: !kind cron}", "cron", "cron:cron"},
    {"entries keep their order", "- {type: stdin, name: b}\n- {type: cron, name: a}", "b,a",
     "stdin:b,cron:a"},
    {"same type, different names", "- {type: cron, name: a}\n- {type: cron, name: b}", "a,b",
     "cron:a,cron:b"},
    {"same type, no names", "- {type: cron}\n- {type: cron}",
     "error: duplicate plugin name 'cron' in section", "cron:cron,cron:cron"},
    {"a name equal to another's literal", "- {type: stdin, name: cron}\n- {type: cron}",
     "error: duplicate plugin name 'cron' in section", "stdin:cron,cron:cron"},
    {"plain string entry", "- cron", "error: plugin entry must be a YAML mapping", ""},
    {"sequence entry", "- [type, cron]", "error: plugin entry must be a YAML mapping", ""},
    {"tagged mapping entry", "- !cron {type: cron}", "error: plugin entry must be a YAML mapping",
     ""},
    {"no type", "- {name: x}", "error: plugin entry is missing the 'type' discriminator", ""},
    {"null type", "- {type: ~}", "error: plugin entry 'type' must be a string", ""},
    {"empty type", "- {type: }", "error: plugin entry 'type' must be a string", ""},
    {"numeric type", "- {type: 5}", "error: plugin entry 'type' must be a string", ""},
    {"boolean type", "- {type: true}", "error: plugin entry 'type' must be a string", ""},
    {"list type", "- {type: [cron]}", "error: plugin entry 'type' must be a string", ""},
    {"literals are case-sensitive", "- {type: Cron}", "error: unknown plugin type 'Cron'", ""},
    {"unknown in the middle stops the section",
     "- {type: cron, name: a}\n- {type: webhook}\n- {type: stdin, name: c}",
     "error: unknown plugin type 'webhook'", "cron:a"},
    {"factory error", "- {type: cron, name: n, bad: true}",
     "error: invalid config for 'n' (type 'cron'): missing field `content`", "cron:n"},
    {"bad entry repeating a name reports the entry",
     "- {type: cron, name: n}\n- {type: stdin, name: n, bad: true}",
     "error: invalid config for 'n' (type 'stdin'): missing field `content`", "cron:n,stdin:n"},
    {"first error wins", "- 7\n- {type: Cron}", "error: plugin entry must be a YAML mapping", ""},
};

// A part is prefixed with ',' only when the output is already non-empty: {"a","b"} gives "a,b",
// and an empty vector gives "", as the empty-section case expects.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

TEST(PluginRegistry, BuildsSections) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Journal journal;
    std::string got;
    {
      // The registry and the built section end with this block, so every instance is destroyed
      // while this case's Journal is still alive.
      auto registry = registry_of(journal);
      auto built = registry.build_section(section_of(c.section));
      if (!built) {
        got = "error: " + built.error().message();
        // Whatever was built before the failing entry is gone, never handed out.
        EXPECT_EQ(journal.destroyed.size(), journal.made);
      } else {
        std::vector<std::string> names;
        // Entries come back in section order with their names, which is why "entries keep their
        // order" expects "b,a".
        for (const auto& [name, instance] : *built) {
          EXPECT_EQ(instance->name, name);
          EXPECT_NE(instance->seen_type, "");  // the whole entry reached the factory
          names.push_back(name);
        }
        got = joined(names);
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(joined(journal.built), c.built);
  }
}

// A second factory for a literal already registered throws std::logic_error naming the literal,
// and the three factories registered earlier stay in place.
TEST(PluginRegistry, RegisteringALiteralTwiceIsAProgrammingError) {
  Journal journal;
  auto registry = registry_of(journal);
  try {
    registry.register_factory(std::make_unique<RecordingFactory>("stdin", &journal));
    // This is reached only if register_factory returns normally, and then it fails the test.
    FAIL() << "no stop";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "plugin type 'stdin' registered twice");
  }
  EXPECT_EQ(registry.size(), 3u);
}

// Each section is built by its own registry from a separate build_section call, so the same name x
// in both succeeds and is kept in each.
TEST(PluginRegistry, NamesNeedOnlyBeUniqueWithinOneSection) {
  Journal journal;
  auto connectors = registry_of(journal).build_section(section_of("- {type: cron, name: x}"));
  auto outputs = registry_of(journal).build_section(section_of("- {type: stdin, name: x}"));
  ASSERT_TRUE(connectors.has_value());
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(connectors->front().first, outputs->front().first);
}

}  // namespace
}  // namespace velk::plugin
