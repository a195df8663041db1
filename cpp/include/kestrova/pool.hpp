// One persistent pool of worker threads shared by every kernel.
//
// parallel_for(begin, end, fn) cuts [begin, end) into chunks and runs fn(lo, hi) on
// them, the calling thread included, and returns once every chunk has run; the first
// exception thrown by a chunk is rethrown in the caller after the others finished.
// A call made while the pool is busy (from a worker, or from a second Python thread
// that runs a kernel at the same time) runs its chunks inline on the calling thread,
// so nested or concurrent calls never deadlock.
//
// Interrupts (Ctrl-C): while a parallel_for made outside any chunk runs, its calling
// thread asks the interrupt check (set_interrupt_check; the module installs one that
// looks for a pending signal) about every 20 ms, from its wait for the other threads and
// from interrupted(). Once the check says yes, no further chunk of the call starts,
// kernels that ask interrupted() between their batches leave their chunk early, and
// parallel_for throws Interrupted when the running chunks are done. The results are then
// incomplete; the kernel's caller hands the interrupt on and keeps nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace kestrova {

// n <= 0: one thread per CPU the process may use (usable_cpus). Any positive n is accepted;
// where the system starts fewer threads than n, throws std::runtime_error and keeps the size
// the pool had.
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

struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// True when the caller should stop: called by the thread that made the outermost
// parallel_for, with no lock of the pool held. The module's check runs the signal
// handlers, leaving their exception (KeyboardInterrupt) to be raised in place of the result.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check);

// Whether the running parallel_for was interrupted: cheap (a flag; on the calling thread,
// the check at most every 20 ms). Long kernels ask it between batches and leave their
// chunk when it says yes.
bool interrupted();

// The interrupt bookkeeping of one parallel_for call (internal to it): an outermost call
// clears the flag and lets its thread ask the check; finish() throws Interrupted when
// the outermost call was interrupted.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    void finish();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    bool outermost_;
};

void parallel_for_impl(int64_t begin, int64_t end, int64_t min_chunk,
                       const std::function<void(int64_t, int64_t)>& fn);

// min_chunk: the smallest piece worth a thread (in items); small ranges run inline.
template <class F>
inline void parallel_for(int64_t begin, int64_t end, F&& fn, int64_t min_chunk = 1 << 14) {
    if (end <= begin) return;
    if (end - begin <= min_chunk || get_n_jobs() <= 1) {
        InterruptScope scope;
        fn(begin, end);
        scope.finish();
        return;
    }
    parallel_for_impl(begin, end, min_chunk, std::function<void(int64_t, int64_t)>(fn));
}

}  // namespace kestrova
