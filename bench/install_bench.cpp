// Install and library benchmarks against the simulated iPhone over a simulated
// USB 2.0 link (about 35 MB/s shared by all tunnels, a fixed delay per request).
//
//   build/bench/bench_install [--rounds N] [--size-mib M] [--delay-ms D]
//
// Prints: our install throughput and ideviceinstaller's on the same package,
// alternating in one run; our peak memory installing a 4 GiB sparse package;
// the time of the state document with 500 library packages, cold and warm.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/server.h"
#include "device/afc.h"
#include "library/library.h"
#include "support/scratch.h"
#include "support/simdevice.h"
#include "support/zipbuild.h"

using namespace velmora;
using velmora::testing::scratchDir;
using velmora::testing::simDevice;
namespace fs = std::filesystem;
using sclock = std::chrono::steady_clock;

namespace {

constexpr double linkRate = 35e6;

double seconds(sclock::time_point a, sclock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string sparsePackage(const std::string& path, uint64_t size) {
    velmora::testing::ipaSpec s;
    s.bundleID = "ru.bench.App";
    s.sinf = std::string(1024, 's');
    s.metadata = velmora::testing::storeMetadata("bench@example.com");
    auto items = velmora::testing::ipaItems(s);
    velmora::testing::writeSparseZip(path, items, 0);
    uint64_t base = fs::file_size(path);
    velmora::testing::writeSparseZip(path, items, size - base);
    return path;
}

error ourInstall(const std::string& path) {
    auto f = fileReaderAt::open(path);
    if (!f.ok()) return f.err;
    auto size = f.value->size();
    return installIPA(*f.value, size.value, nullptr);
}

int runCommand(const std::vector<std::string>& argv, const std::string& env) {
    pid_t pid = fork();
    if (pid == 0) {
        putenv(const_cast<char*>(env.c_str()));
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Installs path in a child process of our own; returns its peak resident size in KiB.
long childPeakKiB(const std::string& self, const std::string& path, const std::string& sock) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("USBMUXD_SOCKET_ADDRESS", sock.c_str(), 1);
        execl(self.c_str(), self.c_str(), "--install-one", path.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--install-one") {
        error e = ourInstall(argv[2]);
        if (e) fprintf(stderr, "install: %s\n", e.message().c_str());
        return e ? 1 : 0;
    }
    int rounds = 3;
    uint64_t sizeMiB = 256;
    int delayMs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--rounds") rounds = atoi(argv[i + 1]);
        if (k == "--size-mib") sizeMiB = strtoull(argv[i + 1], nullptr, 10);
        if (k == "--delay-ms") delayMs = atoi(argv[i + 1]);
    }
    std::string self = fs::canonical("/proc/self/exe").string();
    scratchDir dir;
    simDevice sim;
    sim.set(json{{"byte_rate", linkRate}, {"request_delay_ms", delayMs}});

    // 1. Throughput, ours and ideviceinstaller's, alternating.
    uint64_t size = sizeMiB << 20;
    std::string pkg = sparsePackage((dir / "bench.ipa").string(), size);
    printf("link: %.0f MB/s, %d ms per request; package %llu MiB; %d rounds\n", linkRate / 1e6, delayMs,
           (unsigned long long)sizeMiB, rounds);
    double oursBest = 0, theirsBest = 0, oursSum = 0, theirsSum = 0;
    std::string env = "USBMUXD_SOCKET_ADDRESS=UNIX:" + sim.socketPath();
    for (int r = 0; r < rounds; r++) {
        auto t0 = sclock::now();
        error e = ourInstall(pkg);
        auto t1 = sclock::now();
        if (e) {
            fprintf(stderr, "our install failed: %s\n", e.message().c_str());
            return 1;
        }
        double ours = size / seconds(t0, t1) / 1e6;
        int rc = runCommand({"ideviceinstaller", "-i", pkg}, env);
        auto t2 = sclock::now();
        if (rc != 0) {
            fprintf(stderr, "ideviceinstaller failed: %d\n", rc);
            return 1;
        }
        double theirs = size / seconds(t1, t2) / 1e6;
        printf("round %d: ours %.1f MB/s (%.2f s), ideviceinstaller %.1f MB/s (%.2f s)\n", r + 1, ours,
               seconds(t0, t1), theirs, seconds(t1, t2));
        oursSum += ours;
        theirsSum += theirs;
        oursBest = std::max(oursBest, ours);
        theirsBest = std::max(theirsBest, theirs);
    }
    double oursAvg = oursSum / rounds, theirsAvg = theirsSum / rounds;
    printf("mean: ours %.1f MB/s = %.0f%% of the link, %.2fx ideviceinstaller (%.1f MB/s)\n", oursAvg,
           100 * oursAvg * 1e6 / linkRate, oursAvg / theirsAvg, theirsAvg);
    fs::remove(pkg);

    // 2. Peak memory on a 4 GiB package (unthrottled link: only memory matters here).
    sim.set(json{{"byte_rate", 0}, {"request_delay_ms", 0}});
    std::string big = sparsePackage((dir / "big.ipa").string(), 4ull << 30);
    std::string small = sparsePackage((dir / "small.ipa").string(), 4ull << 20);
    long smallKiB = childPeakKiB(self, small, sim.socketPath());
    auto tb = sclock::now();
    long bigKiB = childPeakKiB(self, big, sim.socketPath());
    auto te = sclock::now();
    printf("peak memory: 4 MiB package %.1f MB, 4 GiB package %.1f MB (%.1f s)\n", smallKiB / 1024.0,
           bigKiB / 1024.0, seconds(tb, te));
    fs::remove(big);

    // 3. The state document with 500 packages in the library.
    app a;
    a.libDir = (dir / "library").string();
    a.outDir = (dir / "out").string();
    fs::create_directories(a.libDir);
    router r;
    installLibrary(a, r);
    for (int i = 0; i < 500; i++) {
        velmora::testing::ipaSpec s;
        s.bundleID = "ru.bench.app" + std::to_string(i);
        s.name = "App " + std::to_string(i);
        s.metadata = velmora::testing::storeMetadata("user" + std::to_string(i) + "@example.com");
        velmora::testing::writeIPA(a.libDir + "/App_" + std::to_string(i) + "_abcd1234.ipa", s);
    }
    auto c0 = sclock::now();
    json doc = buildState(a);
    auto c1 = sclock::now();
    const int warmRuns = 50;
    for (int i = 0; i < warmRuns; i++) doc = buildState(a);
    auto c2 = sclock::now();
    printf("state with %zu packages: cold %.1f ms, warm %.2f ms\n", doc["files"].size(), seconds(c0, c1) * 1e3,
           seconds(c1, c2) * 1e3 / warmRuns);
    return 0;
}
