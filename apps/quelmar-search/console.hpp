// Where quelmar-search writes: its standard output and standard error, behind one interface so that the
// actions can be run and read back without the process. Text goes out as given and at once: the volume
// scan writes its own progress lines to standard output, and the program's lines must stay in order with
// them. Not for concurrent use.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace norvex::quelmar {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's own standard output and standard error.
class ProcessConsole final : public Console {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
};

// printf into a string, for the numeric fields of the program's lines; free texts are joined as they are.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norvex::quelmar
