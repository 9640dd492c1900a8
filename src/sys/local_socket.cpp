// What the local stream decides without asking the system, shared by every platform so that it is tested
// on each.
#include "sys/local_socket.hpp"

#include <algorithm>
#include <array>

#include "sys/files.hpp"
#include "sys/private_dir.hpp"
#include "sys/user_directory.hpp"

namespace norvex::sys {
namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";

// The pipe name without its "\\.\pipe\" prefix.
std::string_view bare_pipe_name(std::string_view pipe_name) {
    constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
    // A name that lacks the prefix is used as it stands, so both spellings lead to the same socket
    // and lock file.
    if (pipe_name.starts_with(kPipePrefix)) pipe_name.remove_prefix(kPipePrefix.size());
    return pipe_name;
}

Error refused_user(uint32_t pid) { return make_error("拒绝非预期用户的 Named Pipe 客户端: pid=" + std::to_string(pid)); }

}  // namespace

std::string socket_path_for_pipe_name(std::string_view pipe_name) {
    return "/tmp/" + std::string(bare_pipe_name(pipe_name)) + ".sock";
}

std::string listener_lock_path(std::string_view pipe_name) {
    return join_path(user_directory(), std::string(bare_pipe_name(pipe_name)) + ".lock");
}

std::string foreign_endpoint_text(const ForeignEndpoint& endpoint) {
    return taken_by_other_user_text(endpoint.path, endpoint.owner_uid);
}

bool is_trusted_account(std::string_view account_sid, std::string_view own_sid) {
    if (account_sid.empty()) return false;
    return account_sid == kLocalSystem || account_sid == own_sid;
}

Result<void> admit_by_user(const Result<PeerCredentials>& peer, uint32_t own_uid) {
    if (!peer) return make_error(peer.error());
    // Relies on a real uid: PeerCredentials holds 0 on Windows, which this test would take for
    // root.
    if (peer->uid != 0 && peer->uid != own_uid) return refused_user(peer->pid);
    return {};
}

Result<void> admit_by_token(const PipeClientFacts& client, std::string_view own_sid, uint32_t own_session) {
    if (!client.account_sid) return make_error(client.account_sid.error());
    if (*client.account_sid == kLocalSystem) return {};
    // Membership is settled before account and session, so an administrator using our own account
    // is admitted from another session too. A membership that could not be read refuses the
    // client, unless an earlier fact has already admitted it.
    for (const Result<bool>* member : {&client.local_system_member, &client.administrators_member}) {
        if (!*member) return make_error(member->error());
        if (**member) return {};
    }
    if (*client.account_sid != own_sid) return refused_user(client.pid);
    if (!client.session) return make_error(client.session.error());
    if (*client.session != own_session) {
        return make_error("拒绝跨 session 的 Named Pipe 客户端: pid=" + std::to_string(client.pid) +
                          ", session=" + std::to_string(*client.session));
    }
    return {};
}

Result<std::string> LineReader::next_line() {
    std::array<char, 8192> chunk{};
    size_t searched = 0;
    for (;;) {
        // The buffer is searched before the clock is read, so a line that has already arrived
        // whole is returned even after the deadline.
        const size_t end = buffered_.find('\n', searched);
        const size_t line_bytes = end == std::string::npos ? buffered_.size() : end;
        // Checked for an unfinished line as well, so a peer that never sends a line feed is
        // stopped once the buffered bytes exceed the budget.
        if (line_bytes > bytes_left_) return make_error("more bytes than allowed before the line feed");
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            // The line feed is charged too, but may not fit: with 10 bytes left, a line of 10
            // costs 11, and without the min the unsigned budget would wrap to a huge value.
            bytes_left_ -= std::min(bytes_left_, end + 1);
            return line;
        }
        // Everything buffered so far holds no line feed, so the next search starts at the new
        // bytes.
        searched = buffered_.size();
        // Rounding up keeps a remainder of 0.4 ms as 1 ms, the least set_timeout accepts; rounding
        // down would give zero and end the wait early. The time is recomputed for each receive, so
        // a peer sending single bytes gains no extra time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return make_error("the request line did not come in time");
        if (auto timed = stream_.set_timeout(left); !timed) return std::move(timed).take_error();
        auto received = stream_.read_some(chunk);
        if (!received) return std::move(received).take_error();
        if (*received == 0) return make_error("the stream ended before the line feed");
        buffered_.append(chunk.data(), *received);
    }
}

}  // namespace norvex::sys
