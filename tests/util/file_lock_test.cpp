// The lock beside a store: one holder at a time, the refused told the holder's pid, and the lock
// free again as soon as its holder lets go.
#include "util/file_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace velk::util {
namespace {

TEST(FileLock, OneHolderAtATimeAndTheRefusedLearnsItsPid) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velk-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "events.db.serve.lock";
  {
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error().message;
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().holder, ::getpid());
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::try_acquire(path)) << "a moved lock is still held";
  }
  EXPECT_TRUE(FileLock::try_acquire(path));
  auto missing = FileLock::try_acquire(dir / "no-such-dir" / "x.lock");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().held);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::util
