#include "python/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "python/errors.hpp"
#include "util/mutex.hpp"

namespace velk::python {

namespace {

// References dropped without the lock. Plain pointers: nothing here touches them until a thread
// with the lock takes the whole batch.
struct DeferredReleases {
  util::Mutex mutex;
  std::vector<PyObject*> objects GUARDED_BY(mutex);
  std::atomic<std::size_t> count{0};
  std::atomic<bool> call_scheduled{false};
};

DeferredReleases& deferred() {
  // Never destroyed: threads may drop references while the process exits.
  static auto* releases = new DeferredReleases;
  return *releases;
}

// Whether this thread holds the interpreter lock. PyGILState_Check cannot tell once any
// sub-interpreter has been created (it then always answers yes), so compare the thread state
// that holds the lock with this thread's own.
bool holds_interpreter_lock() noexcept {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

int drain_pending_call(void*) {
  deferred().call_scheduled.store(false);
  drain_deferred_releases();
  return 0;
}

}  // namespace

PyRef PyRef::steal_or_raise(PyObject* object) {
  if (object == nullptr) raise_pending();
  return steal(object);
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (Py_IsInitialized() && holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  auto& releases = deferred();
  {
    util::MutexLock lock(releases.mutex);
    releases.objects.push_back(object);
    releases.count.store(releases.objects.size());
  }
  // Ask the interpreter to run the release on its main thread at its next check; a failed
  // request is harmless, the next blocking call's return drains the queue too.
  if (Py_IsInitialized() && !releases.call_scheduled.exchange(true)) {
    if (Py_AddPendingCall(drain_pending_call, nullptr) != 0) releases.call_scheduled.store(false);
  }
}

void drain_deferred_releases() noexcept {
  auto& releases = deferred();
  if (releases.count.load() == 0) return;
  std::vector<PyObject*> batch;
  {
    util::MutexLock lock(releases.mutex);
    batch.swap(releases.objects);
    releases.count.store(0);
  }
  // A release may run a destructor that drops further references: those go straight out since
  // this thread holds the lock.
  for (PyObject* object : batch) Py_DECREF(object);
}

std::size_t deferred_release_count() noexcept {
  return deferred().count.load();
}

}  // namespace velk::python
