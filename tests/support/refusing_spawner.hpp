#pragma once
// A spawner that refuses: every call records the program and arguments it was asked for, and
// after the first `let_through` calls (started for real) each fails with one error number, by
// default ENOENT, the error of a program that is missing.

#include <cerrno>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace velk::testing {

class RefusingSpawner final : public util::Spawner {
 public:
  explicit RefusingSpawner(std::size_t let_through = 0, int error_number = ENOENT)
      : let_through_(let_through), error_number_(error_number) {}

  std::expected<util::Process, util::OsError> spawn(const util::ProcessSpec& spec) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(spec.argv);
      if (asked_.size() > let_through_)
        return std::unexpected(util::OsError::from_errno(error_number_));
    }
    return util::Process::spawn(spec);
  }

  // The argv of every spawn asked for, in order.
  std::vector<std::vector<std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const std::size_t let_through_;
  const int error_number_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> asked_;
};

}  // namespace velk::testing
