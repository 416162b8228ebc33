#pragma once
// Plain records of the device link, kept in the device fields of `app`.
#include <cstdint>
#include <map>
#include <string>

namespace velmora {

// One attached device as usbmuxd lists it. The same device only when all
// three fields are equal.
struct usbDevice {
    int64_t DeviceID = 0;
    std::string UDID;      // the daemon's "SerialNumber"
    std::string ConnType;  // the daemon's "ConnectionType", "USB" for a cable
    bool operator==(const usbDevice&) const = default;
};

// The host's pairing record for one device. Certificates and key in PEM form.
struct pairRecord {
    std::string HostCertificate;
    std::string HostPrivateKey;
    std::string RootCertificate;
    std::string HostID;
    std::string SystemBUID;
};

// What the state document reports about the selected device.
struct deviceInfo {
    bool Connected = false;  // the device has been queried through lockdown (successfully or not)
    std::string UDID;
    std::string Name;     // "DeviceName"
    std::string IOS;      // "ProductVersion"
    std::string Model;    // "ProductType"
    int64_t Free = -1;    // free bytes ("com.apple.disk_usage"), -1 when unknown
    std::string Problem;  // a problem code, empty when none
    std::string Detail;   // the message of the lockdown error behind Problem
    bool operator==(const deviceInfo&) const = default;
};

// Installed user apps: lower-cased bundle identifier to version.
using installedApps = std::map<std::string, std::string>;

}  // namespace velmora
