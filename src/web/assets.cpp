/*
 * Finds a compiled-in file by exact name, or returns nullopt.
 */
#include "web/assets.h"

namespace velmora::web {

std::optional<std::string_view> find(std::string_view name) {
    for (const auto& a : assets())
        if (a.name == name) return a.data;
    return std::nullopt;
}

}  // namespace velmora::web
