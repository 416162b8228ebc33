// Export and import of a library against cp of the same files, alternating in one run.
//
//   build/bench/bench_archive [--gib G] [--files N] [--rounds R] [--dir D] [--cold]
//
// Builds a library of N packages (G GiB in all, default 4 GiB in 4 packages) whose padding is
// written out as data (no holes) and one archive of it, then, R times, in an order that turns
// each round: cp of the packages into an empty folder, exportLibrary of the whole library,
// importFolder of the archive into an empty library. Each of ours runs in a child process of
// its own, which gives its peak resident size. Before each step the file system is synced, so
// no step pays for the previous one's writes; outputs are removed between steps.
//
// Without --cold the packages sit in the page cache, so every step is a memory copy. Export
// copies with copy_file_range as cp does, its checksums taken from the record the first export
// (timed apart) made; import reads, checksums and writes. --cold (root only) drops the caches
// before each step and counts the write-back in its time: what a library on a disk costs.
// dd through a 1 MiB buffer is the second baseline: the cost of any copy that passes through
// user space, as import's must to check what it writes.
//
// Then import's passes, each alone over the archive in a child of its own: a whole-entry read
// through libzip (which checks each entry's CRC-32 with zlib's), the plain read() of the same
// bytes, with zlib's crc32 over them, with libdeflate's (what an import of stored entries
// does), and the write of as many bytes from one buffer. Import reads on one thread and
// writes on another, so the slower of its own two passes bounds it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <zip.h>
#include <libdeflate.h>
#include <zlib.h>

#include "core/app.h"
#include "library/export.h"
#include "library/import.h"
#include "support/zipbuild.h"

using namespace velmora;
namespace fs = std::filesystem;
using sclock = std::chrono::steady_clock;

namespace {

struct run {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

bool cold = false;

void dropCaches() {
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0 || ::write(fd, "3\n", 2) != 2) {
        fprintf(stderr, "--cold: cannot drop the page cache (needs root)\n");
        exit(2);
    }
    ::close(fd);
}

// Runs argv as a child; its time and peak resident size.
run child(const std::vector<std::string>& argv) {
    ::sync();
    if (cold) dropCaches();
    auto t0 = sclock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (cold) ::sync();
    run r;
    r.seconds = std::chrono::duration<double>(sclock::now() - t0).count();
    r.peakKiB = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

int exportOnly(const std::string& lib, const std::string& out) {
    app a;
    a.libDir = lib;
    a.outDir = out;
    auto got = exportLibrary(a, {}, context::background());
    if (!got.ok()) {
        fprintf(stderr, "export: %s\n", got.err.message().c_str());
        return 1;
    }
    return 0;
}

int importOnly(const std::string& lib, const std::string& out) {
    app a;
    a.libDir = lib;
    a.outDir = out;
    auto [r, err] = importFolder(a, context::background());
    if (err || r.damaged > 0) {
        fprintf(stderr, "import: %s, %d damaged\n", err ? err.message().c_str() : "", r.damaged);
        return 1;
    }
    return 0;
}

// One of import's passes alone (see the top of this file).
int passOnly(const std::string& pass, const std::string& archive, const std::string& target) {
    std::vector<char> buf(1 << 20, 'x');
    if (pass == "libzip") {
        int err = 0;
        zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
        if (!z) return 1;
        for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; i++) {
            zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
            if (!f) return 1;
            zip_int64_t got;
            while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
            }
            zip_fclose(f);
            if (got < 0) return 1;
        }
        zip_discard(z);
        return 0;
    }
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    if (pass == "read" || pass == "crc" || pass == "deflatecrc") {
        uLong crc = crc32(0, nullptr, 0);
        uint32_t fast = 0;
        ssize_t got;
        while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
            if (pass == "crc") crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
            if (pass == "deflatecrc") fast = libdeflate_crc32(fast, buf.data(), static_cast<size_t>(got));
        }
        ::close(fd);
        (void)crc, (void)fast;  // library calls: the loop stays
        return got < 0 ? 1 : 0;
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    for (off_t done = 0; done < size;) {
        ssize_t w = ::write(out, buf.data(), static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(buf.size()))));
        if (w <= 0) return 1;
        done += w;
    }
    return ::close(out) == 0 ? 0 : 1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--export") return exportOnly(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--import") return importOnly(argv[2], argv[3]);
    if (argc == 5 && std::string(argv[1]) == "--pass") return passOnly(argv[2], argv[3], argv[4]);
    double gib = 4;
    int files = 4, rounds = 3;
    std::string base = fs::temp_directory_path().string();
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (k == "--cold") cold = true;
        else if (!v) break;
        else if (k == "--gib") gib = std::atof(argv[++i]);
        else if (k == "--files") files = std::atoi(argv[++i]);
        else if (k == "--rounds") rounds = std::atoi(argv[++i]);
        else if (k == "--dir") base = argv[++i];
    }
    std::string self = fs::canonical("/proc/self/exe").string();
    fs::path dir = fs::path(base) / ("velmora-archive-bench-" + std::to_string(getpid()));
    fs::path lib = dir / "library", out = dir / "Downloads" / "Velmora", lib2 = dir / "library2", copy = dir / "copy";
    fs::create_directories(lib);
    fs::create_directories(out);

    const uint64_t total = static_cast<uint64_t>(gib * (1ull << 30));
    printf("building %d packages, %.2f GiB in all, in %s\n", files, gib, dir.c_str());
    std::vector<std::string> packages;
    for (int i = 0; i < files; i++) {
        velmora::testing::ipaSpec s;
        s.bundleID = "ru.bench.app" + std::to_string(i);
        s.name = "Bench " + std::to_string(i);
        s.metadata = velmora::testing::storeMetadata("bench@example.com", 1000 + i);
        auto items = velmora::testing::ipaItems(s);
        std::string sparse = (dir / "sparse.ipa").string();
        velmora::testing::writeSparseZip(sparse, items, 0);
        uint64_t small = fs::file_size(sparse);
        velmora::testing::writeSparseZip(sparse, items, total / files - small);
        // The padding as real blocks, as a downloaded package has them.
        std::string p = (lib / ("Bench" + std::to_string(i) + "_" + std::to_string(1000 + i) + "_abcd1234.ipa")).string();
        if (child({"cp", "--sparse=never", sparse, p}).ok == false) return 1;
        fs::remove(sparse);
        packages.push_back(p);
    }

    // The archive that every import reads.
    fs::path archive;
    run first;  // the library's first export: it reads each package once for its checksum
    {
        run e = child({self, "--export", lib.string(), out.string()});
        first = e;
        for (auto& f : fs::directory_iterator(out.parent_path()))
            if (f.path().extension() == ".zip") archive = f.path();
        if (!e.ok || archive.empty()) {
            fprintf(stderr, "export failed\n");
            return 1;
        }
        fs::rename(archive, out / archive.filename());
        archive = out / archive.filename();
    }

    std::vector<double> cpS, ddS, exS, imS;
    long exPeak = 0, imPeak = 0;
    for (int r = 0; r < rounds; r++) {
        double times[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; k++) {
            int step = (k + r) % 4;
            if (step == 3) {
                // The same copy through a user-space buffer, as any program that reads what it writes.
                fs::create_directories(copy);
                std::vector<std::string> sh = {"sh", "-c", "for f; do dd if=\"$f\" of=\"$0/${f##*/}\" bs=1M status=none || exit 1; done",
                                               copy.string()};
                sh.insert(sh.end(), packages.begin(), packages.end());
                run d = child(sh);
                if (!d.ok) return 1;
                times[3] = d.seconds;
                fs::remove_all(copy);
            } else if (step == 0) {
                fs::create_directories(copy);
                std::vector<std::string> cp = {"cp"};
                cp.insert(cp.end(), packages.begin(), packages.end());
                cp.push_back(copy.string());
                times[0] = child(cp).seconds;
                fs::remove_all(copy);
            } else if (step == 1) {
                fs::path exportDir = dir / "export" / "Velmora";
                fs::create_directories(exportDir);
                run e = child({self, "--export", lib.string(), exportDir.string()});
                if (!e.ok) return 1;
                times[1] = e.seconds;
                exPeak = std::max(exPeak, e.peakKiB);
                fs::remove_all(dir / "export");
            } else {
                run i = child({self, "--import", lib2.string(), out.string()});
                if (!i.ok) return 1;
                times[2] = i.seconds;
                imPeak = std::max(imPeak, i.peakKiB);
                fs::remove_all(lib2);
            }
        }
        cpS.push_back(times[0]);
        ddS.push_back(times[3]);
        exS.push_back(times[1]);
        imS.push_back(times[2]);
        printf("round %d: cp %.2f s, dd %.2f s, export %.2f s, import %.2f s\n", r + 1, times[0], times[3], times[1], times[2]);
        fflush(stdout);
    }
    double g = static_cast<double>(total) / (1ull << 30);
    double cpT = median(cpS), ddT = median(ddS), exT = median(exS), imT = median(imS);
    printf("\nmedian of %d rounds, %.2f GiB in %d packages:\n", rounds, g, files);
    printf("  cp      %6.2f s  %5.2f GiB/s  (in-kernel copy_file_range)\n", cpT, g / cpT);
    printf("  dd      %6.2f s  %5.2f GiB/s  %.2fx cp  (read + write through a 1 MiB buffer)\n", ddT, g / ddT, cpT / ddT);
    printf("  export  %6.2f s  %5.2f GiB/s  %.2fx cp  %.2fx dd   peak %.1f MiB\n", exT, g / exT, cpT / exT, ddT / exT,
           exPeak / 1024.0);
    printf("  first export %.2f s  %.2fx cp  (reads each package once for its checksum, then records it)\n",
           first.seconds, cpT / first.seconds);
    printf("  import  %6.2f s  %5.2f GiB/s  %.2fx cp  %.2fx dd   peak %.1f MiB\n", imT, g / imT, cpT / imT, ddT / imT,
           imPeak / 1024.0);
    // On a shared machine some rounds pay for the kernel's own work (write-back, reclaim) or
    // another tenant's: the fastest round of each step is what the code itself costs.
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    double cpB = best(cpS), ddB = best(ddS), exB = best(exS), imB = best(imS);
    printf("fastest round of each: cp %.2f s, dd %.2f s (%.2fx cp), export %.2f s (%.2fx cp), import %.2f s (%.2fx cp)\n",
           cpB, ddB, cpB / ddB, exB, cpB / exB, imB, cpB / imB);

    // Import's passes alone, each the median of the rounds.
    printf("\nimport's passes alone over the archive (median of %d):\n", rounds);
    struct passRow {
        const char* name;
        const char* what;
    };
    const passRow passes[] = {{"libzip", "read through libzip, each entry's CRC-32 checked"},
                              {"read", "read() of the archive, 1 MiB at a time"},
                              {"crc", "read() and zlib's crc32"},
                              {"deflatecrc", "read() and libdeflate's crc32: import's read"},
                              {"write", "write of as many bytes from one buffer"}};
    double readT = 0, writeT = 0;
    for (auto& p : passes) {
        std::vector<double> ts;
        for (int r = 0; r < rounds; r++) {
            std::string target = (dir / "pass.out").string();
            run x = child({self, "--pass", p.name, archive.string(), target});
            if (!x.ok) return 1;
            ts.push_back(x.seconds);
            fs::remove(target);
        }
        double t = median(ts);
        printf("  %-10s %6.2f s  %5.2f GiB/s  %.2fx cp   (%s)\n", p.name, t, g / t, cpT / t, p.what);
        if (std::string(p.name) == "deflatecrc") readT = t;
        if (std::string(p.name) == "write") writeT = t;
    }
    std::string bound = readT > writeT ? "its read (deflatecrc)" : "its write";
    printf("  the slower of import's passes: %s; import takes %.2fx the sum of its read and write (1.00: no overlap),\n"
           "  %.2fx the slower of them (1.00: full overlap)\n",
           bound.c_str(), imT / (readT + writeT), imT / std::max(readT, writeT));
    fs::remove_all(dir);
    return 0;
}
