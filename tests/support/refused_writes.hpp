// A fault hook that fails every step that would write under a directory, as a store on a read-only medium
// would refuse them.
#pragma once

#include <optional>
#include <string>

#include "sys/fault.hpp"

namespace norvex::testing {

inline sys::FaultHook refuse_writes_under(const std::string& dir, const std::string& cause) {
    return [dir, cause](const sys::FaultSite& site) -> std::optional<std::string> {
        const bool writes = site.op == sys::FileOp::create_directories || site.op == sys::FileOp::create ||
                            site.op == sys::FileOp::rename;
        if (writes && site.path.starts_with(dir)) return cause;
        return std::nullopt;
    };
}

}  // namespace norvex::testing
