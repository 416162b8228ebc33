#pragma once
// The small records of the Apple-account side (kept in its fields of `app`).
#include <cstdint>
#include <string>

namespace velmora {

struct profile {
    std::string ID;     // 12 lower-case hex digits
    std::string Label;  // the user's own name, at most 40 characters
    std::string Name;   // as ipatool reports it
    std::string Email;  // empty until a sign-in succeeded
};

struct account {
    std::string Name, Email;
};

enum class loginPhase { idle, working, needCode, error };
// The phase as the state document names it: "idle", "working", "need_code", "error".
const char* phaseName(loginPhase p);

struct loginState {
    loginPhase Phase = loginPhase::idle;
    std::string Message;
};

// A sign-in waiting for a two-factor code (memory only).
struct pendingLogin {
    std::string id, email, password;
    int attempts = 0;
};

// One app of a purchase list.
struct ownedApp {
    int64_t ID = 0;            // "id"
    std::string BundleID;      // "bundleID"
    std::string Name;          // "name"
    std::string Version;       // "version"
    std::string Date;          // "purchaseDate"
    std::string Icon;          // "icon", omitted when empty
};

}  // namespace velmora
