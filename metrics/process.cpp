/*
 * Publishes the process's own figures as collector families of a registry. Registration reads the
 * tick rate, page size and start time once; the other figures are read inside the collectors, from
 * /proc or getrlimit, at each scrape and under the registry's lock. A stat field that cannot be
 * found counts as 0, so a scrape still gets its sample.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace metrics {

namespace {

// The fields of /proc/self/stat after the command name (which may hold blanks): index 0 is the
// state, the third field of the file.
std::vector<std::string> statFields() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  std::vector<std::string> out;
  // The name may itself contain ')', so only the last one on the line surely ends it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  while (rest >> field) out.push_back(field);
  return out;
}

// Field n of /proc/self/stat as proc(5) numbers them (from 1).
double statField(const std::vector<std::string>& f, std::size_t n) {
  // Fields 1 and 2 were cut off with the name, so field 14 is f[11]; an unreadable file leaves f
  // empty and gives 0.
  if (n < 3 || n - 3 >= f.size()) return 0;
  return std::strtod(f[n - 3].c_str(), nullptr);
}

double bootTime() {
  std::ifstream f("/proc/stat");
  std::string key;
  double value = 0;
  while (f >> key) {
    if (key == "btime") {
      f >> value;
      return value;
    }
    // Drops the rest of the line, so that the next read gets a key and not a number.
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

double openFiles() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

void RegisterProcessMetrics(Registry& r) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  r.collector("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
              [page](std::vector<Sample>& out) {
                // Field 24 counts pages: 1000 pages of 4096 bytes are 4096000 bytes.
                out.push_back({{}, statField(statFields(), 24) * page});
              });
  r.collector("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
              [](std::vector<Sample>& out) {
                out.push_back({{}, statField(statFields(), 23)});
              });
  r.collector("process_cpu_seconds_total", "User and system CPU time spent in seconds.", Type::Counter,
              [tick](std::vector<Sample>& out) {
                auto f = statFields();
                // Both times come from one read of the file; they are in ticks, so 250 + 50 at 100
                // ticks a second is 3 seconds.
                out.push_back({{}, (statField(f, 14) + statField(f, 15)) / tick});
              });
  r.collector("process_open_fds", "Number of open file descriptors.", Type::Gauge, [](std::vector<Sample>& out) {
    out.push_back({{}, openFiles()});
  });
  r.collector("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, [](std::vector<Sample>& out) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) out.push_back({{}, static_cast<double>(rl.rlim_cur)});
  });
  r.collector("process_threads", "Number of OS threads in the process.", Type::Gauge, [](std::vector<Sample>& out) {
    out.push_back({{}, statField(statFields(), 20)});
  });
  // Field 22 is in ticks since boot: a boot time of 1700000000 plus 500 ticks at 100 a second
  // gives 1700000005.
  const double started = bootTime() + statField(statFields(), 22) / tick;
  r.collector("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.", Type::Gauge,
              [started](std::vector<Sample>& out) {
                out.push_back({{}, started});
              });
}

}  // namespace metrics
