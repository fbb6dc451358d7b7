/*
 * Checks Uuid parsing, formatting and generation: every accepted spelling prints as one lower-case
 * hyphenated form, and each refused spelling gets a message naming its fault. It also checks that
 * new_v4 sets version 4 and the variant without repeating across calls, fork or threads, and that
 * from_name matches published version 5 identifiers.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace velk::util {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsTheFourFormsInEitherCase) {
  // Plain, hyphenated, braced and urn-prefixed forms, each in either case; the last mixes one
  // capital C into the urn form and still prints lower case.
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",       "67E5504410B1426F9247BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",   "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0C8",
  };
  for (const char* form : forms) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(id->to_string(), kCanonical) << form;
  }
}

TEST(Uuid, RefusesOtherShapesWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Character positions count from 1 and include any prefix, as in "hello" with h at 1 and é at 44
  // after the urn prefix, while groups count from 0, so group 4 is the last; a brace without its
  // matching close is reported at the opening brace.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"hello", "invalid character: found `h` at 1"},
      {"6g", "invalid character: found `g` at 2"},
      {"67e5504410b1426f9247bb680e5fe0cg", "invalid character: found `g` at 32"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb68-e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504410-b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 10"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid character: found `{` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0x8}", "invalid character: found `x` at 36"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0é8", "invalid character: found `é` at 44"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
  };
  for (const Case& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error(), c.error) << c.text;
  }
}

TEST(Uuid, NewV4SetsVersionAndVariantAndDiffers) {
  std::set<Uuid> seen;
  // Character 14 of the text is the version digit and character 19 must be 8, 9, a or b; the
  // thousand draws must all differ.
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(id.version(), 4);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Identifiers are drawn from a supply of random bytes each thread keeps: a forked child and its
// parent never draw the same ones, however much of the supply the parent had used, and no two
// threads share theirs.
TEST(Uuid, NewV4NeverRepeatsAcrossForkOrThreads) {
  // The parent draws a different number of identifiers before each fork, so its supply is used to
  // a different depth each time.
  for (int used : {1, 100, 255, 256}) {
    SCOPED_TRACE(used);
    for (int i = 0; i < used; ++i) (void)Uuid::new_v4();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes its two 36-character identifiers and leaves with _exit, which skips the
    // exit handlers the copied test process would otherwise run.
    if (child == 0) {
      const std::string text = Uuid::new_v4().to_string() + Uuid::new_v4().to_string();
      const bool written =
          ::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string from_child(72, '\0');
    std::size_t got = 0;
    // Reads until all 72 characters arrive or the pipe ends, since one read may return fewer.
    while (got < from_child.size()) {
      const ssize_t n = ::read(pipe_fds[0], from_child.data() + got, from_child.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, from_child.size());
    // The parent's next two draws must contain neither of the child's identifiers.
    const std::string here = Uuid::new_v4().to_string() + Uuid::new_v4().to_string();
    EXPECT_EQ(here.find(from_child.substr(0, 36)), std::string::npos);
    EXPECT_EQ(here.find(from_child.substr(36)), std::string::npos);
  }
  std::vector<std::set<Uuid>> drawn(4);
  {
    // The jthreads join at the end of this block, so every set is full before the merge below.
    std::vector<std::jthread> threads;
    for (auto& set : drawn)
      threads.emplace_back([&set] {
        for (int i = 0; i < 600; ++i) set.insert(Uuid::new_v4());
      });
  }
  std::set<Uuid> all;
  for (const auto& set : drawn) all.insert(set.begin(), set.end());
  // Four threads of 600 draws each: 2400 distinct values means no draw was repeated within or
  // across threads.
  EXPECT_EQ(all.size(), 2400u);
}

// Published name-based identifiers (the DNS and URL namespaces of RFC 4122).
TEST(Uuid, FromNameGivesTheVersion5IdentifierOfTheName) {
  // These two parsed values serve as the namespaces for the name cases.
  const Uuid dns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid url = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  struct Case {
    Uuid space;
    std::string_view name;
    std::string_view id;
  };
  // The URL case uses an empty name, which still gives one fixed identifier.
  for (const Case& c : {Case{dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
                        Case{url, "", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"}}) {
    EXPECT_EQ(Uuid::from_name(c.space, c.name).to_string(), c.id) << c.name;
    EXPECT_EQ(Uuid::from_name(c.space, c.name).version(), 5);
  }
  // Names one character apart, and one name under two namespaces, must give different identifiers.
  EXPECT_NE(Uuid::from_name(dns, "order-1234"), Uuid::from_name(dns, "order-1235"));
  EXPECT_NE(Uuid::from_name(dns, "42"), Uuid::from_name(url, "42"));
}

}  // namespace
}  // namespace velk::util
