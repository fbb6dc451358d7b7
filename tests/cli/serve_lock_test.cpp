#include "cli/serve_lock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/cli_test_util.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"

namespace velk::cli {
namespace {

events::StoreBackend file_store(const std::filesystem::path& path) {
  return events::SqliteBackend{path};
}

TEST(ServeLockTest, EveryNameOfTheStoreMeetsOneLockAndItsStoreStaysUsable) {
  testing::ScratchDir dir;
  const auto store = dir.path() / "a" / "events.db";
  auto held = lock_served_store(file_store(store));
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(*held);

  std::filesystem::create_directories(dir.path() / "b");
  const auto symlink = dir.path() / "b" / "via-symlink.db";
  const auto hard = dir.path() / "b" / "via-hard-link.db";
  std::filesystem::create_symlink(store, symlink);
  std::filesystem::create_hard_link(store, hard);
  const std::string pid = std::to_string(::getpid());
  for (const auto& name : {store, symlink, hard}) {
    auto second = lock_served_store(file_store(name));
    ASSERT_FALSE(second) << name;
    EXPECT_EQ(second.error(),
              "another velk serve (pid " + pid + ") is already serving the store " + name.string());
  }

  // The store opened while the lock is held keeps working after the lock is let go: letting it
  // go closes no descriptor of the store file (which would drop SQLite's own locks).
  auto opened = events::open_store(file_store(store));
  ASSERT_TRUE(opened);
  held->reset();
  auto event = events::Event::create(
      "s", events::UserMessageReceived{.content = chat::Message::user("x"), .connector = "t"}, "t");
  EXPECT_TRUE((*opened)->append(event));

  // Free again, under any name.
  auto again = lock_served_store(file_store(hard));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace velk::cli
