#include "quelmar-search/console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sys/inherited_stream.hpp"

namespace norvex::quelmar {

void ProcessConsole::out(std::string_view text) {
    if (out_error_ || out_reader_gone_) return;
    auto written = sys::InheritedStream::standard_output().write_all(text);
    if (written) return;
    Error error = std::move(written).take_error();
    if (sys::InheritedStream::is_reader_gone(error)) {
        out_reader_gone_ = true;
    } else {
        out_error_ = std::move(error.message);
    }
}

// A failed write to standard error has nowhere to be reported.
void ProcessConsole::err(std::string_view text) { (void)sys::InheritedStream::standard_error().write_all(text); }

bool ProcessConsole::out_is_terminal() const { return sys::InheritedStream::standard_output().is_terminal(); }

int ProcessConsole::finish(int status) {
    // The index builders' progress lines go through the C library's buffered stream; its error flag may
    // have been set by an earlier flush, whose cause is gone.
    const bool flush_failed = std::fflush(stdout) != 0;
    const int flush_errno = errno;
    if (!out_error_ && !out_reader_gone_ && (flush_failed || std::ferror(stdout))) {
        if (flush_failed && flush_errno == EPIPE) return status;
        out_error_ = flush_failed ? std::string(std::strerror(flush_errno)) : std::string();
    }
    if (!out_error_) return status;
    err("错误: 写入标准输出失败" + (out_error_->empty() ? std::string() : ": " + *out_error_) + "\n");
    return status == 0 ? 1 : status;
}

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
