#include "metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sigproxy::metrics {

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which may itself hold spaces and
// parentheses; fields[0] is the third field of the file (the state).
std::vector<std::string> statFields() {
  const std::string stat = readFile("/proc/self/stat");
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> bootTimeSeconds() {
  std::istringstream stat(readFile("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> countDescriptors() {
  std::error_code error;
  double count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  if (error) return std::nullopt;
  return count;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats stats;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields 14 and 15 of the file (user and system ticks), 22 (start, ticks after boot), 23
  // (virtual size in bytes), 24 (resident pages); index 0 here is field 3.
  const std::vector<std::string> fields = statFields();
  try {
    if (fields.size() > 21 && ticks > 0) {
      stats.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
      if (auto boot = bootTimeSeconds())
        stats.startTimeSeconds = *boot + std::stod(fields[19]) / ticks;
      stats.virtualBytes = std::stod(fields[20]);
      stats.residentBytes = std::stod(fields[21]) * pageSize;
    }
  } catch (const std::exception&) {
    // A /proc this code does not understand: the values it could not read are left out.
  }
  stats.openDescriptors = countDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stats.maxDescriptors = static_cast<double>(limit.rlim_cur);
  return stats;
}

void addProcessMetrics(Exposition& exposition, const ProcessStats& stats) {
  auto gauge = [&](const char* name, const char* help, const std::optional<double>& value) {
    if (value) exposition.gauge(name, help, *value);
  };
  if (stats.cpuSeconds)
    exposition.counter("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", *stats.cpuSeconds);
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.", stats.residentBytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", stats.virtualBytes);
  gauge("process_open_fds", "Number of open file descriptors.", stats.openDescriptors);
  gauge("process_max_fds", "Maximum number of open file descriptors.", stats.maxDescriptors);
  gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        stats.startTimeSeconds);
}

}  // namespace sigproxy::metrics
