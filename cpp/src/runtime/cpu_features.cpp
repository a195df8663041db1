// The vector level the kernels run at: the processor's, lowered by
// KESTROVA_DISABLE_CPU_FEATURES.
#include "kestrova/cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kestrova::cpu {
namespace {

// A feature name and the highest level left once it is off. The parts of AVX512_SKX
// can be named one by one; SSE and SSE2 are the baseline, never dispatched on.
struct Feature {
    const char* name;
    Level cap;
};
constexpr Feature kFeatures[] = {
    {"AVX2", kBaseline},     {"AVX512F", kAvx2},      {"AVX512CD", kAvx512F}, {"AVX512BW", kAvx512F},
    {"AVX512DQ", kAvx512F},  {"AVX512VL", kAvx512F},  {"AVX512_SKX", kAvx512F},
};
constexpr const char* kLevelNames[] = {"AVX2", "AVX512F", "AVX512_SKX"};

Level detect() {
#ifdef KESTROVA_X86_LEVELS
    __builtin_cpu_init();
    // __builtin_cpu_supports also asks whether the system saves the wide registers.
    if (!__builtin_cpu_supports("avx2")) return kBaseline;
    if (!__builtin_cpu_supports("avx512f")) return kAvx2;
    if (!__builtin_cpu_supports("x86-64-v4")) return kAvx512F;
    return kAvx512Skx;
#else
    return kBaseline;
#endif
}

std::atomic<int> g_level{-1};

std::string known_names() {
    std::string s;
    for (const Feature& f : kFeatures) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

}  // namespace

Level detected_level() {
    static const Level l = detect();
    return l;
}

void configure(const std::string& disabled) {
    Level cap = kAvx512Skx;
    size_t i = 0;
    while (i < disabled.size()) {
        const size_t end = disabled.find_first_of(", \t\n", i);
        std::string name = disabled.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? disabled.size() : end + 1;
        if (name.empty()) continue;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const Feature* hit = nullptr;
        for (const Feature& f : kFeatures)
            if (name == f.name) hit = &f;
        if (name == "SSE" || name == "SSE2")
            throw std::invalid_argument("KESTROVA_DISABLE_CPU_FEATURES: " + name +
                                        " is part of the baseline and cannot be turned off");
        if (hit == nullptr)
            throw std::invalid_argument("KESTROVA_DISABLE_CPU_FEATURES: unknown CPU feature '" + name +
                                        "' (known: " + known_names() + ")");
        cap = std::min(cap, hit->cap);
    }
    g_level.store(std::min(detected_level(), cap));
}

void configure_from_environment() {
    const char* v = std::getenv("KESTROVA_DISABLE_CPU_FEATURES");
    configure(v ? v : "");
}

Level level() {
    const int l = g_level.load(std::memory_order_relaxed);
    return l < 0 ? detected_level() : static_cast<Level>(l);
}

std::vector<std::string> feature_names() {
    std::vector<std::string> names;
    for (int l = kAvx2; l <= level(); ++l) names.push_back(kLevelNames[l - 1]);
    return names;
}

}  // namespace kestrova::cpu
