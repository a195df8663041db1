// One persistent pool of worker threads shared by every kernel.
//
// parallel_for(begin, end, fn) cuts [begin, end) into chunks and runs fn(lo, hi) on
// them, the calling thread included, and returns once every chunk has run; the first
// exception thrown by a chunk is rethrown in the caller after the others finished.
// A call made while the pool is busy (from a worker, or from a second Python thread
// that runs a kernel at the same time) runs its chunks inline on the calling thread,
// so nested or concurrent calls never deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrova {

// n <= 0: one thread per CPU the process may use (usable_cpus). Any positive n is accepted.
void set_n_jobs(int n);
int get_n_jobs();

// The CPUs of the process's affinity mask, at most the CPU time its cgroups allow
// (rounded up), at least 1.
int usable_cpus();

// The CPU time (in CPUs) the cgroups of the process allow, the smallest quota / period
// on the way from its cgroup to the root of each hierarchy (v2 cpu.max, v1
// cpu.cfs_quota_us); 0 when none is set. root: "" for this system, else a directory
// that stands for "/" (tests).
double cgroup_cpu_limit(const std::string& root);

void parallel_for_impl(int64_t begin, int64_t end, int64_t min_chunk,
                       const std::function<void(int64_t, int64_t)>& fn);

// min_chunk: the smallest piece worth a thread (in items); small ranges run inline.
template <class F>
inline void parallel_for(int64_t begin, int64_t end, F&& fn, int64_t min_chunk = 1 << 14) {
    if (end <= begin) return;
    if (end - begin <= min_chunk || get_n_jobs() <= 1) {
        fn(begin, end);
        return;
    }
    parallel_for_impl(begin, end, min_chunk, std::function<void(int64_t, int64_t)>(fn));
}

}  // namespace kestrova
