// libFuzzer target: proxy settings from the environment (HTTPS_PROXY and the
// like) and the URLs the proxy rules take apart.
#include <cstdint>
#include <cstdlib>

#include "net/proxy.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string u = proxyURL(text);
    if (!u.empty() && u.find("://") == std::string::npos) abort();
    // A proxy given as a URL is taken as it is written.
    if (text.rfind("http://", 0) == 0 && text.find(';') == std::string_view::npos &&
        text.find_first_of(" \t\r\n\f\v") == std::string_view::npos && u != text)
        abort();

    for (std::string_view s : {text, std::string_view(u)}) {
        urlParts p = splitURL(s);
        if (!p.ok) continue;
        for (char c : p.port)
            if (c < '0' || c > '9') abort();
        (void)isLoopback(p.host);
    }
    return 0;
}
