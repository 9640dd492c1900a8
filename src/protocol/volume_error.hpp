// The failure record the daemon keeps on a volume, and how an error text is classified into the reason
// code that the status document reports for it.
#pragma once

#include <string>

#include "protocol/status.hpp"

namespace norvex {

struct VolumeError {
    std::string message;
    bool recoverable = true;
    SearchStatusReasonCode code = SearchStatusReasonCode::Io;
    bool operator==(const VolumeError&) const = default;
};

// A recoverable record holding the text unchanged. The code comes from the first group the text matches
// (ASCII letters compared without case): permission, then storage-full, then corrupt-state, else io.
// An "(os error N)" number counts by this build's own numbering, as a whole number: on POSIX, errno 5
// is EIO and "os error 53" names neither group.
VolumeError reason_code_for_error(std::string message);

}  // namespace norvex
