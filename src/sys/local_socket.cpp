// What the local stream decides without asking the system, shared by every platform so that it is tested
// on each.
#include "sys/local_socket.hpp"

namespace norvex::sys {

std::string socket_path_for_pipe_name(std::string_view pipe_name) {
    constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
    if (pipe_name.starts_with(kPipePrefix)) pipe_name.remove_prefix(kPipePrefix.size());
    std::string path = "/tmp/";
    path += pipe_name;
    path += ".sock";
    return path;
}

bool is_trusted_account(std::string_view account_sid, std::string_view own_sid) {
    constexpr std::string_view kLocalSystem = "S-1-5-18";
    if (account_sid.empty()) return false;
    return account_sid == kLocalSystem || account_sid == own_sid;
}

}  // namespace norvex::sys
