// Install and library benchmarks against the simulated iPhone over a simulated
// USB 2.0 link: 35 MB/s shared by all tunnels and one 125 us microframe of
// latency per request; the phone works on a request while its bytes cross the
// cable and replies once they have.
//
//   build/bench/bench_install [--rounds N] [--size-mib M] [--delay-us D] [--only throughput|memory|state]
//
// Prints: our install throughput and ideviceinstaller's on the same package,
// alternating in one run, each as a share of the link and ours against theirs;
// our peak memory installing a 4 MiB and a 4 GiB sparse package; the time of
// "/api/state" with 500 library packages, cold and warm, against a bare scan of
// the same folder (readdir and one stat per file).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "account/downloads.h"
#include "core/app.h"
#include "core/server.h"
#include "device/installer.h"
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
    // One USB 2.0 microframe per request.
    int delayUs = 125;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--rounds") rounds = atoi(argv[i + 1]);
        if (k == "--size-mib") sizeMiB = strtoull(argv[i + 1], nullptr, 10);
        if (k == "--delay-us") delayUs = atoi(argv[i + 1]);
        if (k == "--only") only = argv[i + 1];
    }
    auto part = [&](const char* name) { return only.empty() || only == name; };
    std::string self = fs::canonical("/proc/self/exe").string();
    scratchDir dir;
    simDevice sim;

    // 1. Throughput, ours and ideviceinstaller's, alternating.
    if (part("throughput")) {
        // Phones serve the file and installation services without TLS of their own.
        sim.set(json{{"byte_rate", linkRate}, {"request_delay_ms", delayUs / 1000.0}, {"service_ssl", false}});
        uint64_t size = sizeMiB << 20;
        std::string pkg = sparsePackage((dir / "bench.ipa").string(), size);
        printf("link: %.0f MB/s, %d us per request; package %llu MiB; %d rounds\n", linkRate / 1e6, delayUs,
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
    }

    // 2. Peak memory on a 4 GiB package (unthrottled link: only memory matters here).
    if (part("memory")) {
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
    }

    // 3. The state document with 500 packages in the library.
    if (!part("state")) return 0;
    app a;
    a.libDir = (dir / "library").string();
    a.outDir = (dir / "out").string();
    fs::create_directories(a.libDir);
    router r;
    registerLibrary(a, r);
    addDownloadState(a);  // "downloaded" comes from the same listing
    for (int i = 0; i < 500; i++) {
        velmora::testing::ipaSpec s;
        s.bundleID = "ru.bench.app" + std::to_string(i);
        s.name = "App " + std::to_string(i);
        s.metadata = velmora::testing::storeMetadata("user" + std::to_string(i) + "@example.com");
        velmora::testing::writeIPA(a.libDir + "/App_" + std::to_string(i) + "_abcd1234.ipa", s);
    }
    // The route as the page calls it (state built and encoded), against the
    // floor of any listing: reading the folder and one stat per package.
    addCoreRoutes(r, "tok");
    auto poll = [&] {
        response res;
        r.serve(a, request::make("GET", "/api/state", "", {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        return res;
    };
    auto floor = [&] {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(a.libDir)) {
            struct stat st{};
            if (::stat(e.path().c_str(), &st) == 0) n += st.st_size > 0;
        }
        return n;
    };
    auto c0 = sclock::now();
    response first = poll();
    auto c1 = sclock::now();
    const int warmRuns = 200;
    size_t bytes = 0;
    for (int i = 0; i < warmRuns; i++) bytes += poll().body.size();
    auto c2 = sclock::now();
    size_t seen = 0;
    for (int i = 0; i < warmRuns; i++) seen += floor();
    auto c3 = sclock::now();
    double warm = seconds(c1, c2) * 1e3 / warmRuns, bare = seconds(c2, c3) * 1e3 / warmRuns;
    size_t listed = json::parse(first.body)["files"].size();
    printf("/api/state with %zu packages (%zu KB): cold %.1f ms, warm %.3f ms; bare folder scan %.3f ms (%zu files); "
           "warm = %.1fx the scan\n",
           listed, bytes / warmRuns / 1024, seconds(c0, c1) * 1e3, warm, bare, seen / warmRuns, warm / bare);
    return 0;
}
