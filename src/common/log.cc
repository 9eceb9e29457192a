#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace zelmo {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void LogLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');
  // One fwrite per line under a mutex keeps lines from interleaving.
  std::lock_guard<std::mutex> lock(LogMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogFatal(std::string_view line) {
  LogLine(line);
  std::_Exit(1);
}

}  // namespace zelmo
