// Where quelmar-search writes: its standard output and standard error, behind one interface so that the
// actions can be run and read back without the process. Text goes out as given and at once: the volume
// scan writes its own progress lines to standard output, and the program's lines must stay in order with
// them. Not for concurrent use.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

namespace norvex::quelmar {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
    // Whether standard output is shown on a terminal, where control characters in a path would be obeyed.
    virtual bool out_is_terminal() const = 0;
};

// The process's own standard output and standard error.
class ProcessConsole final : public Console {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
    bool out_is_terminal() const override;

    // The exit status of an action that returned `status`. Output that standard output did not take (a
    // full disk, a closed descriptor) makes it 1, with a line on standard error, so that a caller never
    // takes lost output for a result; a reader that went away (`| head -1`) wanted no more and changes
    // nothing.
    int finish(int status);

private:
    // The first write error on standard output; after it nothing more is written there.
    std::optional<std::string> out_error_;
    bool out_reader_gone_ = false;
};

// printf into a string, for the numeric fields of the program's lines; free texts are joined as they are.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norvex::quelmar
