#include "sys/loaded_module.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "sys/files.hpp"

namespace norvex::sys {
namespace {

// Any address inside the module names it.
const char kInsideThisModule = 0;

// The runtime opens its descriptors from the handles the process had when it loaded; asking it about one it
// never opened is an invalid-parameter fault rather than an error.
void set_binary_if_open(DWORD standard_handle, FILE* stream) {
    const HANDLE handle = ::GetStdHandle(standard_handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    ::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace

Result<void> pin_current_module() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&kInsideThisModule), &module)) {
        return make_error(os_error_text(static_cast<int>(::GetLastError())));
    }
    return {};
}

void use_binary_standard_streams() {
    set_binary_if_open(STD_OUTPUT_HANDLE, stdout);
    set_binary_if_open(STD_ERROR_HANDLE, stderr);
}

}  // namespace norvex::sys
