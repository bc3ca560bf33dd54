#pragma once
// Helpers every benchmark shares: failing out, the data folder, isql-fb
// scripts, clocks and the summary of repeated runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace tabwell::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Prints "<program>: what" and ends the program with status 1.
[[noreturn]] inline void Die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

/// The number in environment variable `name`, `fallback` when unset or empty.
inline long EnvOr(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

/// $TABWELL_BENCH_DATA, default benchdata/ in the build folder; created when missing.
inline fs::path DataDir() {
    const char* env = std::getenv("TABWELL_BENCH_DATA");
    fs::path dir = env && *env ? fs::path(env) : fs::path(TABWELL_BINARY_DIR) / "benchdata";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) Die("cannot create " + dir.string() + ": " + ec.message());
    return dir;
}

inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) Die("cannot write " + path.string());
}

/// Runs a SQL script through isql-fb; dies with its output when it fails.
inline void RunIsql(const fs::path& script) {
    std::string cmd = "isql-fb -q -b -ch UTF8 -i '" + script.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) Die("cannot run isql-fb");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    if (pclose(p) != 0) Die("isql-fb failed: " + out);
}

// Wall time and the process's CPU time (user and system, every thread: the
// embedded engine's included). On a shared machine the CPU time is the
// steadier of the two; both are reported.
struct Times {
    double wall = 0, cpu = 0;
};

/// A figure of this process's /proc/self/status in KiB ("VmHWM:", "VmRSS:"); -1 when absent.
inline long StatusKiB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

class Stopwatch {
public:
    Stopwatch() : wall_(Clock::now()), cpu_(CpuSeconds()) {}
    Times elapsed() const {
        return {std::chrono::duration<double>(Clock::now() - wall_).count(), CpuSeconds() - cpu_};
    }

private:
    Clock::time_point wall_;
    double cpu_;
};

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Stats {
    double median, min, max;
};

/// Median (the mean of the middle two for an even count), minimum and maximum.
inline Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

} // namespace tabwell::bench
