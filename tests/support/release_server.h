#pragma once
// A local stand-in for GitHub's release API and downloads, and the ipatool
// release archives it serves.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace velmora::testing {

// Serves "/repos/<owner>/ipatool/releases/latest" and files under any path on
// 127.0.0.1, counting the requests per path.
class releaseServer {
public:
    explicit releaseServer(std::string owner = "majd");
    ~releaseServer();

    std::string base() const;  // "http://127.0.0.1:PORT"
    std::string latestPath() const;

    // The release record (any text: tests send broken ones too); status 200 unless given.
    void setLatest(const std::string& body, int status = 200);
    void setRecord(const nlohmann::json& record) { setLatest(record.dump()); }
    // A file at path; with chunkDelayMs > 0 the body goes out slowly in 64 KiB pieces.
    void serve(const std::string& path, std::string content, int chunkDelayMs = 0);
    // Answers path with a redirect to target.
    void redirect(const std::string& path, const std::string& target);
    int hits(const std::string& path);

private:
    struct file {
        std::string content;
        int status = 200;
        int delayMs = 0;
        std::string location;
    };
    std::unique_ptr<httplib::Server> srv_;
    std::thread thread_;
    int port_ = 0;
    std::string owner_;
    std::mutex mu_;
    std::map<std::string, file> files_;
    std::map<std::string, int> hits_;
};

// A gzip'd tar archive. Each entry is (path, content); mode 0755 for files.
std::string makeTarGz(const std::vector<std::pair<std::string, std::string>>& entries);

// A small stand-in for ipatool that answers "--version" with "ipatool version <v>".
std::string fakeIpatoolScript(const std::string& version);

// Lower-case hex SHA-256.
std::string sha256Hex(const std::string& data);

// A release archive for this build's platform, named as the real ones are.
struct toolRelease {
    std::string tag;          // "v2.3.1"
    std::string archiveName;  // "ipatool-2.3.1-linux-amd64.tar.gz"
    std::string archive;      // the .tar.gz bytes
};
toolRelease makeToolRelease(const std::string& version, const std::string& executable);

// A release record for rel whose archive is served at base + "/dl/" + name.
// digest "" leaves the "digest" key out.
nlohmann::json releaseRecord(const std::string& base, const toolRelease& rel, const std::string& digest,
                             bool withChecksumAsset);

}  // namespace velmora::testing
