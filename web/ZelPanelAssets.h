// The panel's files, built into the program (web/panel/, embedded by web/Embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace zel::web {

struct Asset {
    std::string_view path;  // "/panel.js"
    std::string_view type;  // its Content-Type
    std::string_view body;
};

std::span<const Asset> PanelAssets();

}  // namespace zel::web
