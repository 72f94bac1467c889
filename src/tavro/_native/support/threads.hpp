// Threads: never wait for anything with the GIL held.
#pragma once

#include "tavro/_native/support/references.hpp"

#include <mutex>

namespace tavro::native {

// Lets other Python threads run while this one waits or works without Python.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Locks a mutex without ever waiting for it while the GIL is held: its holder
// may itself be waiting for the GIL.
inline std::unique_lock<std::mutex> lock_without_gil(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    GilReleased released;
    lock.lock();
  }
  return lock;
}

}  // namespace tavro::native
