// libFuzzer target: the archive writer against libzip's reader. The input is cut
// into entries (a name, a time, data); the written archive must open with
// libzip's consistency checks and give back every name, size, checksum and byte.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/stored_zip.h"
#include "library/zip_io.h"

using namespace velmora;

namespace {

const std::string& scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velmora-storedzip-fuzz-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d) abort();
        return std::string(d);
    }();
    return dir;
}

struct cursor {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (!left) return 0;
        left--;
        return *p++;
    }
    std::string take(size_t n) {
        n = std::min(n, left);
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cursor in{data, size};
    size_t count = in.byte() % 6 + 1;
    std::vector<std::string> bodies;
    std::vector<storedEntry> entries;
    std::vector<fdGuard> sources(count);
    for (size_t i = 0; i < count; i++) {
        // Names with no NUL (a C string in libzip); times of any value.
        std::string name = in.take(in.byte() % 24);
        for (char& c : name)
            if (c == '\0') c = '_';
        // Unique and never empty, as the names of one folder are.
        name = std::to_string(i) + "/" + zipEntryName(name);
        uint32_t t = 0;
        for (int k = 0; k < 4; k++) t = t << 8 | in.byte();
        std::string body = in.take(static_cast<size_t>(in.byte()) * 16);
        std::string src = scratch() + "/src" + std::to_string(i);
        sources[i].fd = ::open(src.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (sources[i].fd < 0 || writeFull(sources[i].fd, body.data(), body.size(), src)) abort();
        auto crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        entries.push_back({name, sources[i].fd, src, body.size(), crc, static_cast<std::time_t>(t)});
        bodies.push_back(body);
    }
    const std::string out = scratch() + "/out.zip";
    {
        fdGuard f{::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (f.fd < 0) abort();
        uint64_t told = 0;
        if (writeStoredZip(f.fd, out, entries, context::background(), [&](uint64_t n) { told += n; })) abort();
        uint64_t total = 0;
        for (auto& b : bodies) total += b.size();
        if (told != total) abort();
    }
    int code = 0;
    zip_t* za = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!za) {
        fprintf(stderr, "libzip refuses the archive: error %d\n", code);
        abort();
    }
    if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(count)) abort();
    for (size_t i = 0; i < count; i++) {
        zip_stat_t st;
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) abort();
        if (std::strcmp(st.name, entries[i].name.c_str()) != 0) abort();
        if (st.size != bodies[i].size() || st.comp_size != bodies[i].size() || st.crc != entries[i].crc) abort();
        if (st.comp_method != ZIP_CM_STORE) abort();
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (!f) abort();
        std::string back(bodies[i].size() + 1, '\0');
        zip_int64_t n = zip_fread(f, back.data(), back.size());  // one byte more: the checksum is checked at the end
        zip_fclose(f);
        if (n != static_cast<zip_int64_t>(bodies[i].size()) || back.compare(0, bodies[i].size(), bodies[i]) != 0) abort();
    }
    zip_discard(za);
    return 0;
}
