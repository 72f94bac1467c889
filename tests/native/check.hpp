// A small test harness for the plain C++ core: each tests/native/test_*.cpp is
// one binary (tests/test_core_native.py builds and runs it under the
// sanitizers). A file defines TEST(name) { ... } bodies that use CHECK; main
// runs them all, or those named on the command line, and fails on the first
// failed check of a test. A watchdog ends a test that does not finish in time.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace check {

// The name is not owned: TEST passes a string literal, which lives as long as the program.
struct Test {
  const char* name;
  void (*body)();
};

// The list is a local static, so it is built on first use and exists before the first Register
// adds to it during static initialization.
inline std::vector<Test>& tests() {
  static std::vector<Test> all;
  return all;
}

// Each TEST defines one static object of this type, so its test is listed before main starts, in
// order of definition within the file.
struct Register {
  Register(const char* name, void (*body)()) { tests().push_back({name, body}); }
};

// Not derived from std::exception, which lets run() tell a failed check from an exception thrown
// by the code under test.
struct Failure {
  std::string message;
};

// Failure travels as an exception, so checks belong on the thread that runs the test: one that
// escaped from a std::thread would terminate the process.
[[noreturn]] inline void fail(const char* file, int line, const std::string& message) {
  throw Failure{std::string(file) + ":" + std::to_string(line) + ": " + message};
}

template <class T>
std::string shown(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A directory of its own under $TMPDIR, removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavro-native-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    if (!::mkdtemp(pattern.data())) throw Failure{"cannot make a temporary directory"};
    path_ = pattern;
  }
  // The error_code overload reports a failed removal without throwing, which matters because this
  // may run while a failed check unwinds the stack.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, with no failure raised.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw Failure{"cannot write " + path};
}

// Ends the process if a test runs past its time: a hang is a failure, not a
// stalled test suite.
class Watchdog {
 public:
  Watchdog(const char* name, int seconds)
      : thread_([this, name, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate covers spurious wake-ups and a test that finishes before this thread
          // starts waiting; false means the time ran out with done_ still unset.
          if (!done_changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done_; })) {
            std::fprintf(stderr, "HANG: %s did not finish within %d s\n", name, seconds);
            std::fflush(stderr);
            // The test's thread is still running, so the process leaves without destructors or
            // exit handlers. Status 3 keeps a hang apart from failed checks (1) and from no test
            // run (2).
            std::_Exit(3);
          }
        }) {}
  // The flag is set under the mutex so the wake-up cannot be missed. The lock must be released
  // before the join, because the waiting thread needs the mutex to finish.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  // Declared last because members are initialized in this order: the thread starts at once and
  // uses the mutex, the condition and the flag.
  std::thread thread_;
};

// Runs tests one after another and goes on after a failure. The result is 0 if all chosen tests
// passed, 1 if some failed and 2 if none ran.
inline int run(int argc, char** argv) {
  const char* limit = std::getenv("TAVRO_TEST_SECONDS");
  const int seconds = limit ? std::atoi(limit) : 120;
  int failed = 0, ran = 0;
  for (const Test& test : tests()) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], test.name) == 0;
    if (!wanted) continue;
    ++ran;
    const auto start = std::chrono::steady_clock::now();
    try {
      // The watchdog is local to the try block, so its thread is joined whether the test returns
      // or throws, and each test gets the full time limit.
      Watchdog watchdog(test.name, seconds);
      test.body();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("ok   %s (%.2f s)\n", test.name, took.count());
    } catch (const Failure& failure) {
      ++failed;
      std::printf("FAIL %s\n     %s\n", test.name, failure.message.c_str());
    } catch (const std::exception& error) {
      ++failed;
      std::printf("FAIL %s\n     exception: %s\n", test.name, error.what());
    }
    std::fflush(stdout);
  }
  // A misspelt test name on the command line must not look like success.
  if (ran == 0) {
    std::printf("no test ran\n");
    return 2;
  }
  return failed ? 1 : 0;
}

}  // namespace check

// The extra level lets macro arguments expand before ## pastes them, so TEST(a) names its object
// register_a.
#define CHECK_JOIN2(a, b) a##b
#define CHECK_JOIN(a, b) CHECK_JOIN2(a, b)
#define TEST(name)                                                    \
  static void name();                                                 \
  static ::check::Register CHECK_JOIN(register_, name)(#name, &name); \
  static void name()
#define CHECK(condition) \
  ((condition) ? void() : ::check::fail(__FILE__, __LINE__, "CHECK(" #condition ") failed"))
// Each argument is bound to a reference and so evaluated once, even when the failure text prints
// it. Both types need operator<< for that text.
#define CHECK_EQ(a, b)                                                              \
  do {                                                                              \
    const auto& check_a = (a);                                                      \
    const auto& check_b = (b);                                                      \
    if (!(check_a == check_b))                                                      \
      ::check::fail(__FILE__, __LINE__,                                             \
                    "CHECK_EQ(" #a ", " #b ") failed: " + ::check::shown(check_a) + \
                        " != " + ::check::shown(check_b));                          \
  } while (0)

int main(int argc, char** argv) { return ::check::run(argc, argv); }
