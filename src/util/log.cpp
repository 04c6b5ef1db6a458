/*
 * Stamps, redacts and writes log lines to one shared stream; logMutex guards both the pointer and
 * the writing.
 */
#include "util/log.h"

#include <ctime>
#include <iostream>
#include <mutex>

#include "util/redact.h"

namespace util {

namespace {

std::mutex logMutex;
std::ostream* logOutput = &std::cout;

}  // namespace

void SetLogOutput(std::ostream& out) {
  std::lock_guard lock(logMutex);
  logOutput = &out;
}

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

  std::string line = fmt::format("{} {}", stamp, RedactURLCredentials(message));
  if (!line.ends_with('\n')) line += '\n';
  // Taken only once the line is complete, and held through the flush so that lines from several
  // threads do not mix.
  std::lock_guard lock(logMutex);
  *logOutput << line;
  logOutput->flush();
}

}  // namespace util
