// What the direct search, "scan" and "bench" read the disk with: the whole-volume index build and a plain
// directory walk. Handed in by the caller, so that the actions' output can be checked against a database
// or a walk made up for the purpose. The system backends share nothing between calls.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "db/db.hpp"

namespace norvex::quelmar {

// The database of one volume, named by its drive letter as typed, or the error text of the scan.
using VolumeScanner = std::function<Result<std::shared_ptr<const MftDatabase>>(char drive)>;

// Walks the tree under a Windows-style root and hands each item to visit: true for an entry, false for
// something that could not be read. visit answers false to end the walk.
using TreeWalker = std::function<void(std::string_view root, const std::function<bool(bool readable)>& visit)>;

struct Backends {
    VolumeScanner scan_volume;
    TreeWalker walk_tree;
};

// The Master File Table enumeration (with its progress lines on standard output) and walk_tree below.
Backends system_backends();

// Every entry under the root, the root first, each directory's contents right after its own entry in the
// order the directory lists them; symbolic links are entries and are not followed. The root is converted
// to a host path with the drive converter.
void walk_tree(std::string_view root, const std::function<bool(bool readable)>& visit);

}  // namespace norvex::quelmar
