// The status page's files (gateway/web/), compiled into cnetgw by the build
// (cmake/embed_files.cmake): the gateway serves them itself, from memory.
#pragma once

#include <span>
#include <string_view>

namespace cnet::gateway::inline http {

struct WebAsset {
    std::string_view name;   // the file's name: "index.html", "app.js"
    std::string_view bytes;  // its content as it is in the source tree
};

std::span<const WebAsset> WebAssets();

}  // namespace cnet::gateway::inline http
