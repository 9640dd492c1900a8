/*
 * Builds the list from the wide command line and reads argc and argv only when the split returns
 * null.
 */
#include "sys/program_arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include "sys/wide_text_win32.hpp"

namespace norvex::sys {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(count));
    // Copies each text out before LocalFree releases the block holding them.
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace norvex::sys
