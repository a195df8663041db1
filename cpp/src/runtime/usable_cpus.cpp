// How many CPUs this process may use: the CPUs of its affinity mask, capped by the CPU
// time its cgroups allow (a container given 2 CPUs of a 64-core host gets 2 threads, not
// 64 threads that take turns).
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

bool read_line(const std::string& path, std::string& line) {
    std::ifstream f(path);
    return static_cast<bool>(std::getline(f, line));
}

struct Mount {
    std::string fs_root, point;  // the directory of the hierarchy mounted, and where
};

// The directory of `path` (a cgroup's path in its hierarchy) under the mount.
std::string cgroup_dir(const Mount& m, const std::string& path) {
    std::string rel = path;
    if (m.fs_root != "/" && rel.compare(0, m.fs_root.size(), m.fs_root) == 0) rel = rel.substr(m.fs_root.size());
    if (rel == "/") rel.clear();
    return m.point + rel;
}

// The smallest limit of dir and of each directory above it up to the mount point; `limit`
// reads one directory's (0 for none).
template <class Limit>
double smallest_up(const std::string& root, const std::string& point, std::string dir, Limit limit) {
    double best = 0;
    for (;;) {
        const double l = limit(root + dir);
        if (l > 0 && (best == 0 || l < best)) best = l;
        if (dir.size() <= point.size()) return best;
        dir = dir.substr(0, dir.find_last_of('/'));
    }
}

// cgroup v2: "max 100000" or "<quota> <period>" in cpu.max.
double v2_limit(const std::string& dir) {
    std::string line;
    if (!read_line(dir + "/cpu.max", line)) return 0;
    std::istringstream in(line);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    try {
        return std::stod(quota) / period;
    } catch (...) {
        return 0;
    }
}

// cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
double v1_limit(const std::string& dir) {
    std::string q, p;
    if (!read_line(dir + "/cpu.cfs_quota_us", q) || !read_line(dir + "/cpu.cfs_period_us", p)) return 0;
    try {
        const double quota = std::stod(q), period = std::stod(p);
        return quota > 0 && period > 0 ? quota / period : 0;
    } catch (...) {
        return 0;
    }
}

int affinity_cpus() {
    for (int n_cpus = 1024; n_cpus <= (1 << 20); n_cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(n_cpus);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n_cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count;
        if (errno != EINVAL) break;  // EINVAL: the mask is larger than the set
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

double cgroup_cpu_limit(const std::string& root) {
    std::ifstream mountinfo(root + "/proc/self/mountinfo");
    Mount v2, v1;
    for (std::string line; std::getline(mountinfo, line);) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> head = split(line.substr(0, dash), ' ');
        const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        if (tail[0] == "cgroup2" && v2.point.empty()) {
            v2 = {head[3], head[4]};
        } else if (tail[0] == "cgroup" && v1.point.empty()) {
            const std::vector<std::string> options = split(tail[2], ',');
            if (std::find(options.begin(), options.end(), "cpu") != options.end()) v1 = {head[3], head[4]};
        }
    }
    std::ifstream cgroups(root + "/proc/self/cgroup");
    double best = 0;
    auto take = [&best](double l) {
        if (l > 0 && (best == 0 || l < best)) best = l;
    };
    for (std::string line; std::getline(cgroups, line);) {
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (id == "0" && controllers.empty() && !v2.point.empty()) {
            take(smallest_up(root, v2.point, cgroup_dir(v2, path), v2_limit));
        } else if (!v1.point.empty()) {
            const std::vector<std::string> names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") != names.end())
                take(smallest_up(root, v1.point, cgroup_dir(v1, path), v1_limit));
        }
    }
    return best;
}

int usable_cpus() {
    int n = std::max(1, affinity_cpus());
    const double limit = cgroup_cpu_limit("");
    if (limit > 0) n = std::min(n, std::max(1, static_cast<int>(std::ceil(limit))));
    return n;
}

}  // namespace kestrova
