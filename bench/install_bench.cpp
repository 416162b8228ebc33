// Install benchmarks against the simulated iPhone over a simulated USB 2.0
// link: 35 MB/s shared by all tunnels and one 125 us microframe of latency per
// request; the phone works on a request while its bytes cross the cable and
// replies once they have.
//
//   build/bench/bench_install [--rounds N] [--size-mib M] [--delay-us D]
//                             [--only throughput|breakdown|memory|batch]
//
// throughput: our install throughput and ideviceinstaller's on the same
//             package, alternating in one run, each as a share of the link and
//             ours against theirs.
// breakdown:  where our install time goes, by the installer's own stages
//             (package metadata and finding the phone; lockdown, services and
//             staging folder; upload; the phone's install), on a package of
//             M MiB and one of M/4 MiB: the fixed cost per install, and the
//             upload's time beyond the link's ideal per chunk.
// memory:     our peak memory installing a 4 MiB and a 4 GiB sparse package.
// batch:      five packages of B MiB (--batch-mib, default 96) with the phone
//             taking S seconds per install (--install-s, default 3): one after
//             another (the installer called five times) against the install
//             jobs of one batch, which upload the next while the phone
//             installs; both against the ideal 5 uploads + 1 phone install,
//             from one install's own upload and install times in the same run.
// (The "/api/state" figures moved to bench_library.)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "device/afc.h"
#include "device/fields.h"
#include "device/install_job.h"
#include "device/installer.h"
#include "device/usbmux.h"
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

std::string sparsePackage(const std::string& path, uint64_t size, const std::string& bundle = "ru.bench.App") {
    velmora::testing::ipaSpec s;
    s.bundleID = bundle;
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
    uint64_t sizeMiB = 256, batchMiB = 96;
    double installS = 3;
    // One USB 2.0 microframe per request.
    int delayUs = 125;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--rounds") rounds = atoi(argv[i + 1]);
        if (k == "--size-mib") sizeMiB = strtoull(argv[i + 1], nullptr, 10);
        if (k == "--delay-us") delayUs = atoi(argv[i + 1]);
        if (k == "--only") only = argv[i + 1];
        if (k == "--batch-mib") batchMiB = strtoull(argv[i + 1], nullptr, 10);
        if (k == "--install-s") installS = atof(argv[i + 1]);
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

    // 2. Where the time goes: the installer's stages, on two sizes, so the
    // fixed cost per install and the cost per chunk separate.
    if (part("breakdown")) {
        sim.set(json{{"byte_rate", linkRate}, {"request_delay_ms", delayUs / 1000.0}, {"service_ssl", false}});
        struct stages {
            double meta = 0, connect = 0, upload = 0, install = 0, total = 0;
        };
        auto timed = [&](const std::string& path) {
            auto f = fileReaderAt::open(path);
            uint64_t size = f.value->size().value;
            auto t0 = sclock::now();
            sclock::time_point tConnect = t0, tUpload = t0, tInstall = t0;
            bool up = false, inst = false;
            error e = installIPA(*f.value, size, [&](const std::string& stage, int) {
                auto now = sclock::now();
                if (stage == "connect") tConnect = now;
                if (stage == "upload" && !up) up = true, tUpload = now;
                if (stage == "install" && !inst) inst = true, tInstall = now;
            });
            auto t1 = sclock::now();
            if (e) fprintf(stderr, "install failed: %s\n", e.message().c_str());
            return stages{seconds(t0, tConnect), seconds(tConnect, tUpload), seconds(tUpload, tInstall),
                          seconds(tInstall, t1), seconds(t0, t1)};
        };
        uint64_t bigSize = sizeMiB << 20, smallSize = bigSize / 4;
        std::string big = sparsePackage((dir / "big.ipa").string(), bigSize);
        std::string small = sparsePackage((dir / "small.ipa").string(), smallSize);
        std::vector<stages> bs, ss;
        for (int r = 0; r < rounds; r++) {
            bs.push_back(timed(big));
            ss.push_back(timed(small));
        }
        auto med = [](std::vector<stages> v, double stages::*m) {
            std::vector<double> x;
            for (auto& s : v) x.push_back(s.*m);
            std::sort(x.begin(), x.end());
            return x[x.size() / 2];
        };
        printf("stages (median of %d, ms): %-10s %9s %9s %9s %9s %9s\n", rounds, "package", "meta+dev", "lockdown",
               "upload", "install", "total");
        for (auto [name, v, size] : {std::tuple{"big", &bs, bigSize}, std::tuple{"small", &ss, smallSize}}) {
            printf("stages (median of %d, ms): %-4s %4llu MiB %9.1f %9.1f %9.1f %9.1f %9.1f\n", rounds, name,
                   (unsigned long long)(size >> 20), 1e3 * med(*v, &stages::meta), 1e3 * med(*v, &stages::connect),
                   1e3 * med(*v, &stages::upload), 1e3 * med(*v, &stages::install), 1e3 * med(*v, &stages::total));
        }
        double upB = med(bs, &stages::upload), upS = med(ss, &stages::upload);
        double totB = med(bs, &stages::total), totS = med(ss, &stages::total);
        // total = fixed + size / rate: two sizes give both.
        double perByte = (totB - totS) / static_cast<double>(bigSize - smallSize);
        double fixed = totB - perByte * static_cast<double>(bigSize);
        double chunks = static_cast<double>(bigSize) / afcChunk;
        double ideal = static_cast<double>(bigSize) / linkRate;
        printf("fixed cost per install %.1f ms; marginal rate %.1f MB/s = %.1f%% of the link\n", fixed * 1e3,
               1 / perByte / 1e6, 100 / perByte / linkRate);
        printf("upload of %llu MiB: %.1f ms, link ideal %.1f ms: %.1f ms over = %.1f us per %llu KiB chunk (%.0f chunks)\n",
               (unsigned long long)sizeMiB, upB * 1e3, ideal * 1e3, (upB - ideal) * 1e3, (upB - ideal) / chunks * 1e6,
               (unsigned long long)(afcChunk >> 10), chunks);
        printf("share of the big install's time: fixed %.1f%%, upload beyond the link %.1f%%; throughput %.1f%% of the link\n",
               100 * (totB - upB) / totB, 100 * (upB - ideal) / totB, 100 * ideal / totB);
        (void)upS;
        fs::remove(big);
        fs::remove(small);
    }

    // 3. Peak memory on a 4 GiB package (unthrottled link: only memory matters here).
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

    // 4. Five installs of one batch: one after another against overlapped.
    if (part("batch")) {
        sim.set(json{{"byte_rate", linkRate}, {"request_delay_ms", delayUs / 1000.0}, {"service_ssl", false},
                     {"install_time_ms", installS * 1000}});
        std::vector<std::string> pkgs;
        for (int i = 0; i < 5; i++)
            pkgs.push_back(sparsePackage((dir / ("batch" + std::to_string(i) + ".ipa")).string(), batchMiB << 20,
                                         "ru.bench.App" + std::to_string(i)));
        // One install's own upload and phone times.
        double up = 0, inst = 0;
        {
            auto f = fileReaderAt::open(pkgs[0]);
            sclock::time_point tUpload{}, tInstall{};
            error e = installIPA(*f.value, f.value->size().value, [&](const std::string& stage, int) {
                if (stage == "upload" && tUpload == sclock::time_point{}) tUpload = sclock::now();
                if (stage == "install" && tInstall == sclock::time_point{}) tInstall = sclock::now();
            });
            auto end = sclock::now();
            if (e) {
                fprintf(stderr, "install failed: %s\n", e.message().c_str());
                return 1;
            }
            up = seconds(tUpload, tInstall);
            inst = seconds(tInstall, end);
        }
        auto t0 = sclock::now();
        for (auto& p : pkgs)
            if (error e = ourInstall(p)) {
                fprintf(stderr, "install failed: %s\n", e.message().c_str());
                return 1;
            }
        auto t1 = sclock::now();
        app a;
        auto dev = firstDevice();
        if (!dev.ok()) return 1;
        deviceOf(a).deviceUSB = dev.value;
        std::vector<std::shared_ptr<job>> jobs;
        for (auto& p : pkgs) jobs.push_back(runInstall(a, p));
        while (runningInstalls() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto t2 = sclock::now();
        for (auto& j : jobs)
            if (!j->Error.empty() || j->Stage != "done") {
                fprintf(stderr, "batch install failed: %s\n", j->Error.c_str());
                return 1;
            }
        double seq = seconds(t0, t1), over = seconds(t1, t2), ideal = 5 * up + inst;
        double floor = std::max(5 * up + inst, up + 5 * inst);
        printf("batch of 5 x %llu MiB, phone install %.1f s: one install = upload %.2f s + phone %.2f s\n",
               (unsigned long long)batchMiB, installS, up, inst);
        printf("one after another %.2f s; overlapped %.2f s (%.2fx faster); 5 uploads + 1 install %.2f s: "
               "overlapped = %.3fx that (the pipeline's floor max(5u+i, u+5i) %.2f s)\n",
               seq, over, seq / over, ideal, over / ideal, floor);
        for (auto& p : pkgs) fs::remove(p);
    }

    return 0;
}
