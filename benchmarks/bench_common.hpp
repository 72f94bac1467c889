// What the benchmark programs share: failing with a message, the list of
// image files, and one JSON line a run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// set by each program: the name its messages start with
extern const char* program;

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::exit(2);
}

inline std::vector<std::string> read_list(const char* list) {
  std::ifstream in(list);
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) files.push_back(line);
  if (files.empty()) die(std::string("no files listed in ") + list);
  return files;
}

inline void report(const char* mode, long long rows, int threads, double seconds,
                   long long failed) {
  std::printf("{\"mode\": \"%s\", \"rows\": %lld, \"threads\": %d, \"seconds\": %.6f, "
              "\"failed\": %lld}\n",
              mode, rows, threads, seconds, failed);
}

}  // namespace bench
