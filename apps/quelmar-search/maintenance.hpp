// The maintenance subcommands: "stop", "status" and "refresh" ask the running daemon with one request
// each; "scan" and "bench" read one volume themselves. None changes anything on disk. Each returns the
// process's exit status: 0, or 1 when the volume scan of "scan" or "bench" fails.
#pragma once

#include <cstdint>

#include "quelmar-search/backends.hpp"
#include "quelmar-search/console.hpp"

namespace norvex::quelmar {

int stop_command(Console& console);
int status_command(Console& console);
int refresh_command(Console& console);
int scan_command(char drive, Console& console, const VolumeScanner& scan_volume);
int bench_command(char drive, uint64_t timeout_secs, Console& console, const Backends& backends);

// count ÷ seconds as a whole number: the fraction dropped, 0 for a negative or undefined quotient, the
// largest value for one past the range (a plain cast would be undefined there).
uint64_t whole_rate(uint64_t count, double seconds);

}  // namespace norvex::quelmar
