#include "quelmar-search/console.hpp"

#include <cstdio>

#include "sys/inherited_stream.hpp"

namespace norvex::quelmar {

// A failed write (a closed pipe, a full disk) has nowhere to be reported; the program goes on as a
// console tool does.
void ProcessConsole::out(std::string_view text) { (void)sys::InheritedStream::standard_output().write_all(text); }

void ProcessConsole::err(std::string_view text) { (void)sys::InheritedStream::standard_error().write_all(text); }

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

}  // namespace norvex::quelmar
