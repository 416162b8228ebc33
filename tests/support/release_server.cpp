/*
 * Serves canned HTTP replies on a loopback port and builds the release archives and records that
 * go into them. Setters fill a map from path to reply, and one catch-all GET handler on the
 * server's thread looks each request up there; the map and the hit counts share one mutex.
 * makeToolRelease packs an executable into an archive and releaseRecord describes it, but neither
 * publishes anything: a test passes the record to setRecord and the archive to serve under the
 * "/dl/" path the record names.
 */
#include "support/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <chrono>
#include <stdexcept>

#include "account/ipatool.h"
#include "platform/platform.h"

namespace velmora::testing {

releaseServer::releaseServer(std::string owner) : srv_(std::make_unique<httplib::Server>()), owner_(std::move(owner)) {
    srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        file f;
        {
            std::lock_guard l(mu_);
            // Counted before the lookup, so requests answered with 404 show up in hits() too.
            hits_[req.path]++;
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("Not Found", "text/plain");
                return;
            }
            // The entry is copied so that the lock is released before the reply goes out; a slow
            // download then holds up neither other requests nor the setters.
            f = it->second;
        }
        res.status = f.status;
        if (!f.location.empty()) {
            res.set_redirect(f.location);
            return;
        }
        if (f.delayMs <= 0) {
            res.set_content(f.content, "application/octet-stream");
            return;
        }
        // The provider runs after this handler has returned, so the lambda shares ownership of the
        // body instead of pointing into the local f.
        auto body = std::make_shared<std::string>(std::move(f.content));
        int delay = f.delayMs;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                                     // Called again with the next offset until the whole body is
                                     // out: 150 KiB goes as 64, 64 and 22 KiB, with the delay
                                     // before each piece.
                                     size_t n = std::min<size_t>(length, 64 << 10);
                                     return sink.write(body->data() + offset, n);
                                 });
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("release server: cannot listen");
    // The port is bound before the thread starts, so base() is already valid. Waiting for
    // is_running() keeps an early destructor from calling stop() before the loop has begun.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

releaseServer::~releaseServer() {
    // stop() makes listen_after_bind return; without it the join would wait for ever.
    srv_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string releaseServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string releaseServer::latestPath() const { return "/repos/" + owner_ + "/ipatool/releases/latest"; }

void releaseServer::setLatest(const std::string& body, int status) {
    std::lock_guard l(mu_);
    // The record is an ordinary entry in files_, so a later serve() or redirect() on latestPath()
    // replaces it.
    files_[latestPath()] = file{body, status, 0, ""};
}

void releaseServer::serve(const std::string& path, std::string content, int chunkDelayMs) {
    std::lock_guard l(mu_);
    files_[path] = file{std::move(content), 200, chunkDelayMs, ""};
}

void releaseServer::redirect(const std::string& path, const std::string& target) {
    std::lock_guard l(mu_);
    files_[path] = file{"", 302, 0, target};
}

int releaseServer::hits(const std::string& path) {
    std::lock_guard l(mu_);
    // A path never requested gets an entry with 0 here, which is why reading also needs the lock.
    return hits_[path];
}

std::string makeTarGz(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // A last block size of 1 leaves the end of the output unpadded, so the string holds just the
    // gzip stream.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
            // Returning the full count tells libarchive that all the bytes were taken.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& [name, content] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // A trailing slash marks a folder: "bin/" becomes a directory entry of size 0 and its
        // content is ignored.
        bool dir = !name.empty() && name.back() == '/';
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, 0755);
        // The size must be set before the header is written, as tar stores it ahead of the data.
        archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        if (!dir) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes the compressor into out, so out is
    // complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string fakeIpatoolScript(const std::string& version) {
    // The version lands inside single quotes in the shell script, so it must not contain one. Any
    // other first argument prints a JSON error and exits with 1.
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'ipatool version " + version + "'; exit 0; fi\n"
           "echo '{\"level\":\"error\",\"error\":\"not implemented by this stand-in\"}'\nexit 1\n";
}

std::string sha256Hex(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        // High half first: byte 0xaf becomes "af".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

toolRelease makeToolRelease(const std::string& version, const std::string& executable) {
    std::string suffix = assetSuffix(platform::name(), buildArch());  // "-linux-amd64.tar.gz"
    // Cuts the 7 characters of ".tar.gz": for 2.3.1 the suffix "-linux-amd64.tar.gz" gives the
    // stem "ipatool-2.3.1-linux-amd64", which names both the archive and the file under bin/.
    std::string stem = "ipatool-" + version + suffix.substr(0, suffix.size() - 7);
    toolRelease r;
    r.tag = "v" + version;
    r.archiveName = stem + ".tar.gz";
    r.archive = makeTarGz({{"bin/", ""}, {"bin/" + stem, executable}});
    return r;
}

nlohmann::json releaseRecord(const std::string& base, const toolRelease& rel, const std::string& digest,
                             bool withChecksumAsset) {
    nlohmann::json assets = nlohmann::json::array();
    nlohmann::json a = {{"name", rel.archiveName},
                        {"browser_download_url", base + "/dl/" + rel.archiveName},
                        {"size", rel.archive.size()}};
    if (!digest.empty()) a["digest"] = digest;
    assets.push_back(a);
    if (withChecksumAsset) {
        // Only the record entry is made here; the checksum file itself has to be served by the
        // test.
        std::string sum = rel.archiveName + ".sha256sum";
        assets.push_back({{"name", sum}, {"browser_download_url", base + "/dl/" + sum}, {"size", 64}});
    }
    return {{"tag_name", rel.tag}, {"name", rel.tag}, {"assets", assets}};
}

}  // namespace velmora::testing
