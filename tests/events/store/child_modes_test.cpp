// Helper modes of this test program: when started with VELK_STORE_TEST_CHILD set, the program
// does the named job and exits before any test runs. The suites start it with
// store_test::Child to get real second processes on one store file.
//
//   append  ARG0 store path, ARG1 stream, ARG2 count (0: until killed). Prints each appended
//           event's id on its own line once the append has returned.
//   open    ARG0 store path, ARG1 a file to wait for, so that several children open at once.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "events/store/factory.hpp"
#include "events/store/store_test_util.hpp"

namespace velk::store_test {
namespace {

int append_mode() {
  auto store = events::open_store(events::SqliteBackend{child_arg(0)});
  if (!store) {
    std::fprintf(stderr, "error: %s\n", store.error().to_string().c_str());
    return 1;
  }
  const std::string stream = child_arg(1);
  const unsigned long count = std::stoul(child_arg(2));
  for (unsigned long i = 0; count == 0 || i < count; ++i) {
    auto event = make_event(stream, "child " + std::to_string(i));
    auto appended = (*store)->append(event);
    if (!appended) {
      std::fprintf(stderr, "error: %s\n", appended.error().to_string().c_str());
      return 1;
    }
    std::printf("%s\n", event.id.to_string().c_str());
    std::fflush(stdout);
  }
  return 0;
}

int open_mode() {
  const std::filesystem::path go = child_arg(1);
  // Tells the parent this child is up, so that it lets every child go at once.
  std::ofstream(child_arg(2)).put('x');
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto store = events::open_store(events::SqliteBackend{child_arg(0)});
  if (!store) {
    std::fprintf(stderr, "error: %s\n", store.error().to_string().c_str());
    return 1;
  }
  return 0;
}

int run_child_mode() {
  const char* mode = std::getenv("VELK_STORE_TEST_CHILD");
  if (mode == nullptr) return 0;
  std::string m = mode;
  int status = m == "append" ? append_mode() : m == "open" ? open_mode() : 2;
  std::fflush(nullptr);
  std::_Exit(status);
}

[[maybe_unused]] const int child_mode = run_child_mode();

}  // namespace
}  // namespace velk::store_test
