/*
 * Checks how reason_code_for_error sorts an error text into a reason code, by known phrases in
 * English and Chinese and by the "(os error N)" suffix. The tests walk tables of texts and codes,
 * and the table for numbers is chosen by platform because the same number means different things
 * there.
 */
#include "protocol/volume_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace norvex {
namespace {

using Code = SearchStatusReasonCode;

// Builds the suffix with its leading blank, so that a case can append it to any text.
std::string os_error(int number) { return " (os error " + std::to_string(number) + ")"; }

TEST(ReasonCodeForError, classifies_by_text_in_group_order) {
    // Groups are tried in the order permission, storage full, corrupt state, and Io is what
    // remains. A text that names both refused access and a full disk is therefore Permission, and
    // a full disk with a bad checksum is StorageFull. Letter case does not matter.
    const std::vector<std::pair<std::string, Code>> cases = {
        {"写入 mmap 失败: ACCESS IS DENIED", Code::Permission},
        {"open: Permission Denied", Code::Permission},
        {"拒绝访问", Code::Permission},
        {"目标是只读卷", Code::Permission},
        {"拒绝访问 然后 磁盘空间不足", Code::Permission},
        {"write: NO SPACE LEFT on device", Code::StorageFull},
        {"There is not enough space on the disk", Code::StorageFull},
        {"disk full", Code::StorageFull},
        {"磁盘空间不足", Code::StorageFull},
        {"磁盘空间不足, checksum 不匹配", Code::StorageFull},
        {"data checksum mismatch", Code::CorruptState},
        {"WAL is Corrupt", Code::CorruptState},
        {"daemon 索引状态锁已损坏", Code::CorruptState},
        {"connection reset", Code::Io},
        {"", Code::Io},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(reason_code_for_error(text).code, code) << text;
    }
}

#ifdef _WIN32

// Error texts carry this build's own error numbers; on Windows those are Win32 codes, where 13 (EACCES on
// POSIX) is invalid data.
TEST(ReasonCodeForError, matches_os_error_numbers_as_whole_numbers) {
    // 112 comes before 5 in one text and Permission still wins, so group order decides and not
    // position. 50, 15 and 1120 contain 5 or 112 only as part of a longer number.
    const std::vector<std::pair<std::string, Code>> cases = {
        {"Zugriff verweigert" + os_error(5), Code::Permission},
        {"x (OS Error 5)", Code::Permission},
        {"x" + os_error(112), Code::StorageFull},
        {"x" + os_error(112) + " then" + os_error(5), Code::Permission},
        {"x" + os_error(13), Code::Io},
        {"x (os error 50)", Code::Io},
        {"x (os error 15)", Code::Io},
        {"x (os error 1120)", Code::Io},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(reason_code_for_error(text).code, code) << text;
    }
}

#else

// Error texts carry this build's own error numbers; on POSIX that is errno, where 5 is EIO.
TEST(ReasonCodeForError, matches_os_error_numbers_as_whole_numbers) {
    // With EACCES as 13, the texts with 130 and 113 must not match it. A number too large for an
    // integer, or none at all, falls back to Io. EIO does not settle the code by itself: a
    // checksum phrase beside it still gives CorruptState.
    const std::vector<std::pair<std::string, Code>> cases = {
        {"Operation not permitted" + os_error(EPERM), Code::Permission},
        {"x" + os_error(EACCES), Code::Permission},
        {"x (OS Error " + std::to_string(EACCES) + ")", Code::Permission},
        {"x" + os_error(ENOSPC), Code::StorageFull},
        {"Disk quota exceeded" + os_error(EDQUOT), Code::StorageFull},
        {"x" + os_error(ENOSPC) + " then" + os_error(EACCES), Code::Permission},
        {"Input/output error" + os_error(EIO), Code::Io},
        {"x (os error 53)", Code::Io},
        {"x (os error " + std::to_string(EACCES) + "0)", Code::Io},
        {"x (os error 1" + std::to_string(EACCES) + ")", Code::Io},
        {"x (os error 99999999999999999999999999)", Code::Io},
        {"x (os error )", Code::Io},
        {"x os error ", Code::Io},
        {"x" + os_error(EIO) + ", checksum 错误", Code::CorruptState},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(reason_code_for_error(text).code, code) << text;
    }
}

#endif

TEST(ReasonCodeForError, keeps_the_text_and_is_recoverable) {
    VolumeError error = reason_code_for_error("Permission DENIED on C:\\");
    // Case is ignored only for matching; the message keeps the caller's spelling.
    EXPECT_EQ(error.message, "Permission DENIED on C:\\");
    EXPECT_TRUE(error.recoverable);
}

}  // namespace
}  // namespace norvex
