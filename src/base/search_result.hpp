// One search result as every search reports it, the in-process one and the daemon's alike.
#pragma once

#include <string>

namespace norvex {

struct SearchResult {
    std::string path;
    bool is_dir = false;
    bool is_app = false;
};

}  // namespace norvex
