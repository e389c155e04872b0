// The figures of the process itself, read from /proc at every scrape: resident and virtual
// memory, CPU seconds, open files and their limit, threads and the start time.
#pragma once

#include "metrics/metrics.h"

namespace metrics {

// Registers the families process_resident_memory_bytes, process_virtual_memory_bytes,
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_threads and
// process_start_time_seconds. Call once per registry.
void RegisterProcessMetrics(Registry& r);

}  // namespace metrics
