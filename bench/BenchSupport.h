#pragma once
// Small helpers of the benchmarks: wall time, peak memory, running the standard tools.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarvel::bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Peak resident memory of this process so far, in KiB.
inline long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs a shell command line and returns its wall time in seconds (negative when it failed).
inline double TimeCommand(const std::string& commandLine) {
  const auto start = Clock::now();
  const int status = std::system(commandLine.c_str());
  const double seconds = SecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed: %s\n", commandLine.c_str());
    return -1.0;
  }
  return seconds;
}

}  // namespace quarvel::bench
