/*
 * Joins the line and its line feed in one buffer, so that a single fwrite hands over both before
 * the flush.
 */
#include "daemon/daemon_log.hpp"

#include <cstdio>
#include <string>

namespace norvex {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_out(std::string_view line) { write_line(stdout, line); }
void log_err(std::string_view line) { write_line(stderr, line); }

}  // namespace norvex
