// Byte streams this process was handed by whoever started it: standard input, output and error, and any
// other descriptor a parent left open for it, named by its number. Reads and writes go straight to the
// system without buffering, so a line written is visible to the reader at once.
//
// Move-only. An adopted descriptor is closed when its object goes away; the standard streams never are.
// One thread may read while another writes the same stream; two readers or two writers need a lock.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

class InheritedStream {
public:
    static InheritedStream standard_input();
    static InheritedStream standard_output();
    static InheritedStream standard_error();

    // Takes over the descriptor whose decimal number is `number`, as a parent passes it (for example in
    // an environment variable). Fails unless the text is a plain decimal number above 2 that names an
    // open descriptor, so a bad value can never take over a standard stream.
    static Result<InheritedStream> adopt(std::string_view number);

    InheritedStream(InheritedStream&& other) noexcept;
    InheritedStream& operator=(InheritedStream&& other) noexcept;
    ~InheritedStream();

    // Up to buffer.size() bytes; 0 at the end of the stream. Interrupted reads are repeated.
    Result<size_t> read_some(std::span<char> buffer);
    // Writes every byte; interrupted writes are repeated.
    Result<void> write_all(std::string_view bytes);

    // Whether the stream is a terminal (on Windows a console), where what is written is shown to a person.
    bool is_terminal() const;

    // Whether a write_all error says the stream's reader has gone away (a pipe closed at its other end).
    static bool is_reader_gone(const Error& error);

private:
    InheritedStream(int fd, bool owned) : fd_(fd), owned_(owned) {}
    void release();

    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace norvex::sys
