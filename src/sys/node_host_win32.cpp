// The delay-load hook of the Windows add-on. Its Node-API imports name "node.exe", but the functions live
// in whichever executable hosts the module (node.exe, or a host program of another name): the hook hands
// the delay-load helper that executable instead of loading a library by the name. Linked only into
// modules that ask for __pfnDliNotifyHook2; every other import is left to the helper.
#include <windows.h>

#include <delayimp.h>

namespace {

FARPROC WINAPI bind_node_to_host(unsigned notification, PDelayLoadInfo info) {
    if (notification == dliNotePreLoadLibrary && ::lstrcmpiA(info->szDll, "node.exe") == 0) {
        return reinterpret_cast<FARPROC>(::GetModuleHandleW(nullptr));
    }
    return nullptr;
}

}  // namespace

// delayimp.h declares it with C linkage.
PfnDliHook __pfnDliNotifyHook2 = bind_node_to_host;
