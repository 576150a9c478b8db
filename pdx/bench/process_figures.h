#pragma once
// What the benchmarks print beside their times: the process's bytes through read and write calls
// and its peak memory, from /proc (Linux; elsewhere they read as 0).

#include <fstream>
#include <string>

namespace pdx::bench {

struct Io {
  long long read = 0;
  long long written = 0;
};

// Bytes passed through read and write calls so far (page cache included, as `cat` sees it), by
// this process or the one whose /proc/PID/io is `path` (there until the process is reaped).
inline Io ProcessIo(const std::string& path = "/proc/self/io") {
  Io io;
  std::ifstream in(path);
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.read = value;
    if (key == "wchar:") io.written = value;
  }
  return io;
}

// Peak resident memory since the last ResetPeak, in KB.
inline long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

inline void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace pdx::bench
