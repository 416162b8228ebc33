// Library and codec benchmarks, each against a baseline measured in the same run:
//
//   build/bench/bench_library [--only state|plist|ipameta] [--runs N]
//
// state:   "/api/state" as the page asks for it (route, state built and encoded)
//          with 500 packages (250 in the output folder, 250 in the library),
//          cold (a fresh program: no metadata read yet) and warm, against a
//          bare scan of the same two folders (readdir and one stat per file);
//          then the poll of an unchanged state with its last tag (304) against
//          the whole document and its parse.
// plist:   our binary property-list decoder on a ~5 MB binary list, in
//          process, against `plistutil -i FILE -o /dev/null` on the same file;
//          plistutil's process start (the same command on a tiny list) is
//          subtracted for the adjusted figure. plistutil also writes XML, so
//          ours is timed both decoding alone and decoding plus writing XML.
// ipameta: package metadata of a 4 GiB package (a stored entry whose bytes are
//          a hole in a sparse file) against a 4 MiB one built the same way,
//          with the bytes each read takes from the file.
// Every figure is a median of N runs (default 200 for state, 20 otherwise).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "account/downloads.h"
#include "core/app.h"
#include "core/router.h"
#include "library/ipameta.h"
#include "library/library.h"
#include "plist/plist.h"
#include "support/scratch.h"
#include "support/zipbuild.h"

using namespace velmora;
using velmora::testing::scratchDir;
namespace fs = std::filesystem;
using sclock = std::chrono::steady_clock;

namespace {

double ms(sclock::time_point a, sclock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// This thread's CPU time in milliseconds: what a call costs whatever else the machine runs.
double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median milliseconds of runs calls of f.
double timeMedian(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto a = sclock::now();
        f();
        t.push_back(ms(a, sclock::now()));
    }
    return median(t);
}

int runQuiet(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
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

// Bytes this process has read through read-like calls so far (rchar).
long long bytesRead() {
    std::ifstream f("/proc/self/io");
    std::string k;
    long long v = -1;
    while (f >> k >> v)
        if (k == "rchar:") return v;
    return -1;
}

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void stateBench(const scratchDir& dir, int runs) {
    std::string out = (dir / "out").string(), lib = (dir / "library").string();
    fs::create_directories(out);
    fs::create_directories(lib);
    for (int i = 0; i < 500; i++) {
        velmora::testing::ipaSpec s;
        s.bundleID = "ru.bench.app" + std::to_string(i);
        s.name = "App " + std::to_string(i);
        s.metadata = velmora::testing::storeMetadata("user" + std::to_string(i) + "@example.com");
        std::string name = "App_" + std::to_string(i) + "_" + std::to_string(100000 + i) + "_abcd1234.ipa";
        velmora::testing::writeIPA((i % 2 ? lib : out) + "/" + name, s);
    }
    // The program's own wiring for the two sections read from the folders.
    struct program {
        app a;
        router r;
        program(const std::string& out, const std::string& lib) {
            a.outDir = out;
            a.libDir = lib;
            registerLibrary(a, r);
            addDownloadState(a);  // "downloaded" comes from the same listing
            addCoreRoutes(r, "tok");
        }
        std::string poll() { return pollTagged("").body; }
        response pollTagged(const std::string& tag) {
            response res;
            std::vector<std::pair<std::string, std::string>> h{{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}};
            if (!tag.empty()) h.push_back({"If-None-Match", tag});
            r.serve(a, request::make("POST", "/api/state", "", h), res);
            return res;
        }
    };
    // The floor of any listing: reading both folders and one stat per package.
    auto floor = [&] {
        size_t n = 0;
        for (auto* d : {&out, &lib})
            for (auto& e : fs::directory_iterator(*d)) {
                struct stat st{};
                if (::stat(e.path().c_str(), &st) == 0) n += st.st_size > 0;
            }
        return n;
    };
    std::vector<double> cold, coldCPU;
    size_t listed = 0;
    for (int i = 0; i < 7; i++) {
        program p(out, lib);
        double c0 = cpuMs();
        auto t0 = sclock::now();
        std::string body = p.poll();
        cold.push_back(ms(t0, sclock::now()));
        coldCPU.push_back(cpuMs() - c0);
        listed = json::parse(body)["files"].size();
    }
    program p(out, lib);
    size_t bytes = p.poll().size();
    // Interleaved so both see the same machine load.
    std::vector<double> warm, bare, warmCPU, bareCPU;
    size_t seen = 0;
    for (int i = 0; i < runs; i++) {
        double c0 = cpuMs();
        auto t0 = sclock::now();
        bytes = p.poll().size();
        auto t1 = sclock::now();
        double c1 = cpuMs();
        seen = floor();
        auto t2 = sclock::now();
        warmCPU.push_back(c1 - c0);
        bareCPU.push_back(cpuMs() - c1);
        warm.push_back(ms(t0, t1));
        bare.push_back(ms(t1, t2));
    }
    double w = median(warm), b = median(bare), c = median(cold);
    double wc = median(warmCPU), bc = median(bareCPU), cc = median(coldCPU);
    std::printf("state: %zu packages listed, %zu KB; bare scan sees %zu files\n", listed, bytes / 1024, seen);
    std::printf("state: wall: warm median %.3f ms, cold median %.1f ms; bare folder scan median %.3f ms\n", w, c, b);
    std::printf("state: CPU:  warm median %.3f ms, cold median %.1f ms; bare folder scan median %.3f ms\n", wc, cc,
                bc);
    std::printf("state: warm = %.2fx the scan (CPU %.2fx), cold = %.1fx the scan (CPU %.1fx)\n", w / b, wc / bc, c / b,
                cc / bc);

    // The page's poll when nothing changed: the whole document and its parse (the parse here
    // stands in for the page's JSON.parse), against the same poll with the last tag (304).
    std::string tag = p.pollTagged("").header("ETag");
    std::vector<double> fullCPU, taggedCPU;
    size_t fullBytes = 0, taggedBytes = 0, notModified = 0;
    for (int i = 0; i < runs; i++) {
        double c0 = cpuMs();
        response full = p.pollTagged("");
        json doc = json::parse(full.body);
        double c1 = cpuMs();
        response tagged = p.pollTagged(tag);
        double c2 = cpuMs();
        fullCPU.push_back(c1 - c0);
        taggedCPU.push_back(c2 - c1);
        fullBytes = full.body.size();
        taggedBytes = tagged.body.size();
        notModified += tagged.status == 304;
    }
    double fc = median(fullCPU), tc = median(taggedCPU);
    std::printf("poll: unchanged state, %zu of %d tagged polls answered 304\n", notModified, runs);
    std::printf("poll: CPU per poll: whole document + parse %.3f ms (%zu KB), with the tag %.3f ms (%zu bytes) = %.2fx\n",
                fc, fullBytes / 1024, tc, taggedBytes, tc / fc);
}

constexpr int listRecords = 13500;  // about 5 MB in the binary form

// A list shaped like the store's and the phone's: an array of app records.
plist::value bigList() {
    plist::array apps;
    for (int i = 0; i < listRecords; i++) {
        plist::dict d;
        d["CFBundleIdentifier"] = plist::value("ru.bench.app" + std::to_string(i));
        d["CFBundleDisplayName"] = plist::value("Приложение номер " + std::to_string(i));
        d["CFBundleShortVersionString"] = plist::value("1." + std::to_string(i % 40) + ".3");
        d["itemId"] = plist::value::integer(1000000000 + i);
        d["price"] = plist::value::real(i * 0.5);
        d["isGame"] = plist::value::boolean(i % 3 == 0);
        d["purchaseDate"] = plist::value::fromDate({int64_t(1700000000 + i) * 1000000000});
        d["sinf"] = plist::value::data(std::string(200, static_cast<char>(i)));
        plist::array caps;
        for (int k = 0; k < 4; k++) caps.push_back(plist::value("arm64-cap-" + std::to_string(k)));
        d["UIRequiredDeviceCapabilities"] = plist::value(std::move(caps));
        apps.push_back(plist::value(std::move(d)));
    }
    plist::dict top;
    top["apps"] = plist::value(std::move(apps));
    return plist::value(std::move(top));
}

void plistBench(const scratchDir& dir, int runs) {
    std::string xml = (dir / "big.xml").string(), bin = (dir / "big.bplist").string();
    std::string tinyXML = (dir / "tiny.xml").string(), tiny = (dir / "tiny.bplist").string();
    auto text = plist::encodePlist(bigList());
    std::ofstream(xml, std::ios::binary) << text.value;
    plist::dict one;
    one["k"] = plist::value("v");
    std::ofstream(tinyXML, std::ios::binary) << plist::encodePlist(plist::value(one)).value;
    // plistutil writes the binary form; our codec only reads it.
    if (runQuiet({"plistutil", "-i", xml, "-o", bin, "-f", "bin"}) != 0 ||
        runQuiet({"plistutil", "-i", tinyXML, "-o", tiny, "-f", "bin"}) != 0) {
        std::printf("plist: plistutil is missing (scripts/deps.sh test installs libplist-utils)\n");
        return;
    }
    std::string bytes = readAll(bin);
    auto check = plist::decodeBinaryPlist(bytes);
    if (!check.ok() || check.value.asDict()->at("apps").asArray()->size() != static_cast<size_t>(listRecords)) {
        std::printf("plist: our decoder did not read the list back\n");
        return;
    }
    double oursDecode = timeMedian(runs, [&] { (void)plist::decodeBinaryPlist(bytes); });
    double oursXML = timeMedian(runs, [&] { (void)plist::encodePlist(plist::decodeBinaryPlist(bytes).value); });
    double oursRead = timeMedian(runs, [&] { (void)plist::decodeBinaryPlist(readAll(bin)); });
    std::vector<double> big, start;
    for (int i = 0; i < runs; i++) {
        auto t0 = sclock::now();
        runQuiet({"plistutil", "-i", bin, "-o", "/dev/null"});
        auto t1 = sclock::now();
        runQuiet({"plistutil", "-i", tiny, "-o", "/dev/null"});
        auto t2 = sclock::now();
        big.push_back(ms(t0, t1));
        start.push_back(ms(t1, t2));
    }
    double theirs = median(big), startCost = median(start), adjusted = theirs - startCost;
    std::printf("plist: %.1f MB binary list of %zu app records\n", bytes.size() / 1e6,
                check.value.asDict()->at("apps").asArray()->size());
    std::printf("plist: ours: decode %.1f ms, read file + decode %.1f ms, decode + write XML %.1f ms\n", oursDecode,
                oursRead, oursXML);
    std::printf("plist: plistutil -> /dev/null %.1f ms raw, tiny list (process start) %.1f ms, adjusted %.1f ms\n",
                theirs, startCost, adjusted);
    std::printf("plist: ours / plistutil: decode %.2fx adjusted (%.2fx raw); decode + XML %.2fx adjusted\n",
                oursDecode / adjusted, oursDecode / theirs, oursXML / adjusted);
}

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

void ipametaBench(const scratchDir& dir, int runs) {
    std::string big = sparsePackage((dir / "big.ipa").string(), 4ull << 30);
    std::string small = sparsePackage((dir / "small.ipa").string(), 4ull << 20);
    struct stat st{};
    ::stat(big.c_str(), &st);
    for (auto* p : {&big, &small}) {
        auto m = readIPAMeta(*p);
        if (!m.ok() || m.value.BundleID != "ru.bench.App") {
            std::printf("ipameta: %s did not read: %s\n", p->c_str(), m.ok() ? "wrong bundle" : m.err.message().c_str());
            return;
        }
    }
    auto readOf = [](const std::string& p) {
        long long r0 = bytesRead();
        (void)readIPAMeta(p);
        return bytesRead() - r0;
    };
    long long bigBytes = readOf(big), smallBytes = readOf(small);
    std::vector<double> tb, ts;
    for (int i = 0; i < runs; i++) {
        auto t0 = sclock::now();
        (void)readIPAMeta(big);
        auto t1 = sclock::now();
        (void)readIPAMeta(small);
        auto t2 = sclock::now();
        tb.push_back(ms(t0, t1));
        ts.push_back(ms(t1, t2));
    }
    double b = median(tb), s = median(ts);
    std::printf("ipameta: 4 GiB package (%.1f MB on disk): %.3f ms, %lld bytes read\n", st.st_blocks * 512 / 1e6, b,
                bigBytes);
    std::printf("ipameta: 4 MiB package: %.3f ms, %lld bytes read; 4 GiB / 4 MiB = %.2fx\n", s, smallBytes, b / s);
}

}  // namespace

int main(int argc, char** argv) {
    std::string only;
    int runs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--only") only = argv[i + 1];
        else if (k == "--runs") runs = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    auto part = [&](const char* name) { return only.empty() || only == name; };
    scratchDir dir;
    if (part("state")) stateBench(dir, runs ? runs : 200);
    std::fflush(stdout);
    if (part("plist")) plistBench(dir, runs ? runs : 20);
    std::fflush(stdout);
    if (part("ipameta")) ipametaBench(dir, runs ? runs : 20);
    return 0;
}
