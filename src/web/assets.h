#pragma once
// Files compiled into the binary (page, fonts, logos, built-in icons).
#include <optional>
#include <span>
#include <string_view>

namespace velmora::web {

struct asset {
    std::string_view name;  // path relative to src/web, e.g. "fonts/geist-latin.woff2"
    std::string_view data;
};

std::span<const asset> assets();
std::optional<std::string_view> find(std::string_view name);

}  // namespace velmora::web
