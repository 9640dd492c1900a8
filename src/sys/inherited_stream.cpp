// Ownership of an inherited stream, the same on every platform; release() is the platform's.
#include "sys/inherited_stream.hpp"

#include <utility>

namespace norvex::sys {

InheritedStream::InheritedStream(InheritedStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

InheritedStream& InheritedStream::operator=(InheritedStream&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

InheritedStream::~InheritedStream() { release(); }

}  // namespace norvex::sys
