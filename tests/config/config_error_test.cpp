#include <gtest/gtest.h>

#include "config/errors.hpp"

namespace velk::config {
namespace {

TEST(ConfigErrorTest, MessagesOfEveryVariant) {
  using E = ConfigError;
  struct Case {
    ConfigError error;
    std::string message;
  };
  const Case cases[] = {
      {{E::Io{"/p/agents", "denied"}}, "failed to read config file: /p/agents"},
      {{E::InvalidYaml{"/p/agents/a.yml", "line 1"}}, "invalid YAML in /p/agents/a.yml: line 1"},
      {{E::Validation{"agent `w` references unknown tool `x`", "agents/w.yml",
                      "known tools: read_file"}},
       "validation error in agents/w.yml: agent `w` references unknown tool `x`"},
      {{E::UnresolvedVariable{"", "/p/project.yml"}},
       "unresolved template variable `${}` in /p/project.yml"},
      {{E::UnresolvedVariable{"env.KEY", "a.yml"}},
       "unresolved template variable `${env.KEY}` in a.yml"},
      {{E::CycleDetected{"p", {"a"}}}, "cycle detected in pipeline `p` steps: a"},
      {{E::CycleDetected{"p", {"a", "b", "c"}}},
       "cycle detected in pipeline `p` steps: a -> b -> c"},
      {{E::DuplicateName{"agent", "writer", "/p/agents/a.yml", "/p/agents/b.yaml"}},
       "duplicate agent name `writer`: defined in both /p/agents/a.yml and /p/agents/b.yaml"},
      {{E::UnsupportedStore{"mysql"}}, "unsupported store URL `mysql` in project.yml"},
      {{E::UnsupportedStore{"mysql://db"}}, "unsupported store URL `mysql://db` in project.yml"},
      // The password never reaches the message.
      {{E::UnsupportedStore{"mysql://admin:s3cr:et@db:3306/x"}},
       "unsupported store URL `mysql://admin:***@db:3306/x` in project.yml"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ConfigErrorTest, InvalidYamlShowsThePathAndTheReadersMessage) {
  ConfigError e = invalid_yaml_error("/p/tools/t.yml", "name: [",
                                     "did not find expected node content at line 1");
  EXPECT_EQ(e.message(),
            "invalid YAML in /p/tools/t.yml: did not find expected node content at line 1");
}

TEST(ConfigErrorTest, MaskUrlPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"mysql://user:pw@host/db", "mysql://user:***@host/db"},
      {"mysql://user@host/db", "mysql://user@host/db"},        // no password
      {"redis://:pw@host", "redis://:***@host"},               // empty user
      {"mysql://u:p@ss@host", "mysql://u:***@host"},           // '@' inside the password
      {"mysql://host/db?x=a:b@c", "mysql://host/db?x=a:b@c"},  // '@' only after the authority
      {"u:pw@host:5432/db", "u:***@host:5432/db"},             // no scheme
      {"mysql", "mysql"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url_password(in), out) << in;
}

}  // namespace
}  // namespace velk::config
