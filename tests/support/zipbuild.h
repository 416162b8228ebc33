#pragma once
// Builds zip archives and app packages for tests: ordinary ones through libzip,
// and sparse ones of any size (zip64) whose padding is a hole in the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plist/plist.h"

namespace velmora::testing {

struct zipItem {
    std::string name;
    std::string data;
    bool deflate = true;
};

// Writes the entries in this order through libzip (names must be unique).
void writeZip(const std::string& path, const std::vector<zipItem>& items);
// Writes stored entries in this order, names repeated as given.
void writeStoredZip(const std::string& path, const std::vector<zipItem>& items);

// Stored entries followed by a padding entry of padBytes zero bytes that are
// never written (a sparse file): a package of gigabytes costs nothing on disk.
// An empty padName writes no padding entry.
void writeSparseZip(const std::string& path, const std::vector<zipItem>& items, uint64_t padBytes,
                    const std::string& padName = "Payload/App.app/_CodeSignature/padding");

// The entries of a typical package.
struct ipaSpec {
    std::string bundleID = "ru.example.App";
    std::string name = "App";  // display name and folder "Payload/<name>.app"
    std::string version = "1.2.3";
    std::string exe = "App";
    std::optional<std::string> sinf;           // SC_Info/<exe>.sinf
    std::optional<plist::dict> metadata;       // iTunesMetadata.plist
    plist::dict extraInfo;                     // merged into Info.plist
};
std::vector<zipItem> ipaItems(const ipaSpec& s);
// Store metadata as the store writes it, naming the buyer.
plist::dict storeMetadata(const std::string& appleID, int64_t itemID = 1234567890);
// Writes a package; returns path.
std::string writeIPA(const std::string& path, const ipaSpec& s);

}  // namespace velmora::testing
