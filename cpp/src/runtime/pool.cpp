// The one persistent pool of worker threads shared by every kernel (see pool.hpp):
// parallel_for, its size, and the look for a pending interrupt while it runs.
#include "kestrova/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace kestrova {
namespace {

// One parallel_for call. Workers hold it by shared_ptr, so a worker that wakes late
// sees a job whose chunks are all taken and leaves without touching its function.
// Set while a thread runs a chunk of some job: a parallel_for made from inside a chunk
// runs inline instead of trying the job mutex, which the calling thread may hold itself.
thread_local bool t_in_chunk = false;

// ---- interrupts ----

// The coarse monotonic clock: the time of the system's last tick, read without the
// cycle counter (a few ns where the steady clock's read takes several times that, at
// every look of a kernel that looks once per group of a row). Its ticks, a few ms
// apart, are fine enough for polls kPollEvery apart.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};
constexpr Clock::duration kPollEvery = std::chrono::milliseconds(20);

std::atomic<InterruptCheck> g_check{nullptr};
// The flag of the outermost call this thread made (it outlives the call's chunks: the
// call waits for them all).
thread_local std::atomic<bool> t_own_cancel{false};
// The flag of the call whose chunk this thread runs (null outside any call).
thread_local std::atomic<bool>* t_cancel = nullptr;
// Whether this thread made that call (only it asks the check), and when it last asked.
thread_local bool t_owner = false;
thread_local Clock::time_point t_last_poll;

// On the calling thread, at most every kPollEvery: asks the check, and sets the flag when
// it says stop.
void poll_interrupt() {
    if (!t_owner || t_own_cancel.load(std::memory_order_relaxed)) return;
    const InterruptCheck check = g_check.load(std::memory_order_relaxed);
    if (check == nullptr) return;
    const Clock::time_point now = Clock::now();
    if (now - t_last_poll < kPollEvery) return;
    t_last_poll = now;
    if (check()) t_own_cancel.store(true);
}

struct Job {
    const std::function<void(int64_t, int64_t)>* fn;
    std::atomic<bool>* cancel;  // the calling thread's flag
    int64_t begin, end, n_chunks;
    std::atomic<int64_t> next_chunk{0};
    int64_t chunks_done = 0;  // guarded by the pool's state mutex
    std::exception_ptr error;  // likewise
};

class ThreadPool {
public:
    // Where the system starts too few threads for n, the pool starts with the calling
    // thread alone (get_n_jobs says 1) rather than fail every kernel.
    explicit ThreadPool(int n) {
        try {
            resize(n);
        } catch (const std::runtime_error&) {
        }
    }

    static int default_size() { return usable_cpus(); }

    int size() const { return n_threads_.load(); }

    // Where the system starts fewer threads than asked (a limit on threads or on memory),
    // the pool goes back to the size it had, as far as it can, and the error says so: a
    // failed resize never leaves threads the pool does not count (nor, in the constructor,
    // threads still running as it unwinds).
    void resize(int n) {
        if (n <= 0) n = default_size();
        std::lock_guard<std::mutex> job_guard(job_mutex_);
        const int before = n_threads_.load();
        stop_all();
        try {
            start(n);
        } catch (const std::exception& e) {  // std::system_error; std::bad_alloc growing workers_
            const int started = static_cast<int>(workers_.size()) + 1;
            stop_all();
            try {
                start(before);
            } catch (const std::exception&) {  // keeps the threads it could start
                n_threads_ = static_cast<int>(workers_.size()) + 1;
            }
            throw std::runtime_error("cannot run the kernels on " + std::to_string(n) +
                                     " threads: the system started " + std::to_string(started) + " (" +
                                     e.what() + "); they keep " + std::to_string(n_threads_.load()));
        }
    }

    void run(int64_t begin, int64_t end, int64_t min_chunk,
             const std::function<void(int64_t, int64_t)>& fn) {
        if (t_in_chunk) {
            fn(begin, end);
            return;
        }
        std::unique_lock<std::mutex> job_guard(job_mutex_, std::try_to_lock);
        if (!job_guard.owns_lock() || workers_.empty()) {
            fn(begin, end);
            return;
        }
        const int64_t n = end - begin;
        const int64_t n_threads = static_cast<int64_t>(workers_.size()) + 1;
        min_chunk = std::max<int64_t>(min_chunk, 1);
        // A few chunks per thread even out uneven work (groups of different sizes).
        int64_t n_chunks = std::min<int64_t>(n_threads * 4, (n + min_chunk - 1) / min_chunk);
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->cancel = t_cancel;
        job->begin = begin;
        job->end = end;
        job->n_chunks = std::max<int64_t>(n_chunks, 1);
        {
            std::lock_guard<std::mutex> lk(state_mutex_);
            current_ = job;
            ++generation_;
        }
        wake_.notify_all();
        work(*job);
        std::exception_ptr error;
        {
            // Waits for the other threads' chunks, asking about interrupts meanwhile.
            std::unique_lock<std::mutex> lk(state_mutex_);
            while (!done_.wait_for(lk, kPollEvery, [&] { return job->chunks_done == job->n_chunks; })) {
                lk.unlock();
                poll_interrupt();
                lk.lock();
            }
            current_.reset();
            error = job->error;
        }
        if (error) std::rethrow_exception(error);
    }

private:
    void work(Job& job) {
        for (;;) {
            const int64_t c = job.next_chunk.fetch_add(1);
            if (c >= job.n_chunks) return;
            const int64_t n = job.end - job.begin;
            const int64_t lo = job.begin + n * c / job.n_chunks;
            const int64_t hi = job.begin + n * (c + 1) / job.n_chunks;
            std::exception_ptr error;
            poll_interrupt();
            // An interrupted call's remaining chunks are counted as done without running.
            if (lo < hi && !(job.cancel && job.cancel->load(std::memory_order_relaxed))) {
                std::atomic<bool>* const outer_cancel = t_cancel;
                t_cancel = job.cancel;
                t_in_chunk = true;
                try {
                    (*job.fn)(lo, hi);
                } catch (...) {
                    error = std::current_exception();
                }
                t_in_chunk = false;
                t_cancel = outer_cancel;
            }
            std::lock_guard<std::mutex> lk(state_mutex_);
            if (error && !job.error) job.error = error;
            if (++job.chunks_done == job.n_chunks) done_.notify_all();
        }
    }

    void worker_loop() {
        uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lk(state_mutex_);
                wake_.wait(lk, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                job = current_;
            }
            if (job) work(*job);
        }
    }

    // The caller takes part in every job, so n threads need n - 1 workers.
    void start(int n) {
        n_threads_ = n;
        for (int i = 0; i + 1 < n; ++i) workers_.emplace_back([this] { worker_loop(); });
    }

    void stop_all() {
        {
            std::lock_guard<std::mutex> lk(state_mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
        std::lock_guard<std::mutex> lk(state_mutex_);
        stopping_ = false;
    }

    std::mutex job_mutex_;    // one job at a time; resize waits for the running one
    std::mutex state_mutex_;  // guards current_, generation_, stopping_ and job counters
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    std::atomic<int> n_threads_{1};
    bool stopping_ = false;
    uint64_t generation_ = 0;
    std::shared_ptr<Job> current_;
};

std::atomic<ThreadPool*> g_pool{nullptr};
std::once_flag g_atfork_once;
// The size last asked for (0: one thread per core); a forked child's new pool takes it.
std::atomic<int> g_wanted{0};

// A forked child has none of the parent's workers (and maybe a mutex some worker
// held at the fork): it forgets the old pool and makes its own, of the size the
// parent had asked for, on first use.
void forget_pool_in_child() { g_pool.store(nullptr); }

ThreadPool& pool() {
    std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    ThreadPool* p = g_pool.load();
    if (p == nullptr) {
        static std::mutex make_mutex;
        std::lock_guard<std::mutex> lk(make_mutex);
        p = g_pool.load();
        if (p == nullptr) {
            // Leaked on purpose: joining threads during interpreter shutdown is unsafe.
            p = new ThreadPool(g_wanted.load());
            g_pool.store(p);
        }
    }
    return *p;
}

}  // namespace

void set_n_jobs(int n) {
    pool().resize(n);  // throws where the system starts fewer threads; the size asked before holds
    g_wanted.store(n > 0 ? n : 0);
}
int get_n_jobs() { return pool().size(); }

void parallel_for_impl(int64_t begin, int64_t end, int64_t min_chunk,
                       const std::function<void(int64_t, int64_t)>& fn) {
    InterruptScope scope;
    pool().run(begin, end, min_chunk, fn);
    scope.finish();
}

void set_interrupt_check(InterruptCheck check) { g_check.store(check); }

bool interrupted() {
    poll_interrupt();
    return t_cancel != nullptr && t_cancel->load(std::memory_order_relaxed);
}

// Outermost: made outside any chunk and outside another call of this thread.
InterruptScope::InterruptScope() : outermost_(!t_in_chunk && !t_owner) {
    if (!outermost_) return;
    t_own_cancel.store(false);
    t_cancel = &t_own_cancel;
    t_owner = true;
    t_last_poll = Clock::now();
}

InterruptScope::~InterruptScope() {
    if (!outermost_) return;
    t_owner = false;
    t_cancel = nullptr;
}

void InterruptScope::finish() {
    if (outermost_ && t_own_cancel.load()) throw Interrupted();
}

}  // namespace kestrova
