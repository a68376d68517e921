// Latency samples for the benchmarks: median and 90th percentile, printed one line each.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace karvo::bench {

struct Stats {
    std::vector<double> ms;
    void add(std::chrono::steady_clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
    double pct(double p)
    {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
    // `goal_ms` > 0 adds whether the median meets it.
    void print(const char* what, double goal_ms = 0, int width = 34)
    {
        double med = pct(0.5);
        std::printf("%-*s median %8.3f ms  p90 %8.3f ms  (n=%zu)%s\n", width, what, med, pct(0.9), ms.size(),
                    goal_ms > 0 ? (med <= goal_ms ? "  goal met" : "  GOAL MISSED") : "");
    }
};

}  // namespace karvo::bench
