#pragma once
// Files dropped onto the page: a package is checked and stored in the output
// folder; an archive of the program is stored there and imported on its own.
// The body arrives into a private temporary file, published only when whole
// and checked.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/app.h"
#include "library/import.h"
#include "library/zip_io.h"

namespace velmora {

inline constexpr uint64_t maxDroppedFile = 16ull << 30;  // per dropped file

extern const char* const msgDropType;      // "Перетащите файл .ipa, архив Velmora (.zip)"
extern const char* const msgDropTooLarge;  // "файл больше 16 ГБ"
extern const char* const msgDropEmpty;     // "пустой файл"
extern const char* const msgNotPackage;    // "Это не приложение iPhone (.ipa), или файл повреждён."
extern const char* const msgDropCut;       // "передача файла прервалась"

// Pushes the bytes of a body into sink until it returns false; false when the
// body was not read to its end (as request::readBody).
using bodySource = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

// Whether a file of this name may be dropped (a package or an archive).
bool droppable(const std::string& givenName);
// The name shown for a dropped file while it arrives.
std::string droppedTitle(const std::string& givenName);

// A dropped file received and checked, published under name.
struct droppedFile {
    std::string name;  // stored file name in the output folder, "" on failure
    std::string path;
    bool archive = false;
    error err;
};
// Receives a file named givenName (as the user's system named it) from body,
// checks it and stores it in the output folder. onBytes gets the bytes so far.
droppedFile receiveDropped(app& a, const std::string& givenName, const bodySource& body, const context& ctx,
                           uint64_t limit = maxDroppedFile, const std::function<void(uint64_t)>& onBytes = nullptr);

}  // namespace velmora
