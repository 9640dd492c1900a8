/*
 * Checks how drive letters behave as volumes. On POSIX, C stands for the host root and a
 * ScopedDriveMapping gives another letter a host directory; such volumes open, but the journal and
 * enumeration calls on them fail with Win32 error codes. On Windows the same calls go to the
 * system. enumerate_mft is run on top to see that a refused journal query ends it with a plain
 * error text, and the last test covers the wording and classification of the codes.
 */
#include "sys/volume.hpp"

#include <gtest/gtest.h>

#include "protocol/volume_error.hpp"
#include "support/scratch_dir.hpp"
#include "support/wine.hpp"
#include "sys/drive_path.hpp"
#include "sys/platform.hpp"
#include "volume/mft.hpp"

namespace norvex::sys {
namespace {

using norvex::testing::ScratchDir;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in:
// inside a helper it would leave the helper and the test would go on.
#define SKIP_UNLESS_POSIX() \
    if (kPlatformName == "win32") GTEST_SKIP() << "drive C is the host root only on POSIX"

TEST(PosixVolume, drive_c_is_a_volume_without_a_change_journal) {
    SKIP_UNLESS_POSIX();
    auto info = volume_information('C');
    ASSERT_TRUE(info.ok()) << info.error_code();
    EXPECT_FALSE(info->file_system_name.empty());
    EXPECT_NE(info->file_system_name, "NTFS");

    for (const VolumeAccess access : {VolumeAccess::enumeration, VolumeAccess::journal}) {
        // The lower-case letter is deliberate: it must open the same drive that was queried as C
        // above.
        auto volume = open_volume('c', access);
        ASSERT_TRUE(volume.ok()) << volume.error_code();
        std::array<char, kJournalDataSize> journal{};
        EXPECT_EQ(volume->query_journal(journal).error_code(), kWin32InvalidFunction);
        std::array<char, kEnumDataSize> enum_input{};
        std::array<char, 64> out{};
        EXPECT_EQ(volume->enum_records(enum_input, out).error_code(), kWin32InvalidFunction);
        std::array<char, kReadJournalDataSize> read_input{};
        EXPECT_EQ(volume->read_journal(read_input, out).error_code(), kWin32InvalidFunction);
    }

    ::testing::internal::CaptureStdout();
    // Standard output is captured only to keep whatever the enumeration prints out of the test
    // log; the text is thrown away.
    auto db = enumerate_mft('C');
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(db.ok());
    // The failure names the journal query, so opening the volume was not what stopped the
    // enumeration.
    EXPECT_EQ(db.error(), "FSCTL_QUERY_USN_JOURNAL failed");
}

TEST(PosixVolume, only_drives_with_a_host_directory_exist) {
    SKIP_UNLESS_POSIX();
    EXPECT_EQ(volume_information('Q').error_code(), kWin32FileNotFound);
    EXPECT_EQ(open_volume('Q', VolumeAccess::journal).error_code(), kWin32FileNotFound);

    ScratchDir scratch;
    {
        // The mapping lasts as long as this block; after it the same letter must be unknown again.
        ScopedDriveMapping mapping('T', scratch.path());
        EXPECT_TRUE(volume_information('T').ok());
        EXPECT_TRUE(open_volume('t', VolumeAccess::enumeration).ok());
    }
    EXPECT_EQ(open_volume('T', VolumeAccess::enumeration).error_code(), kWin32FileNotFound);
    // A letter mapped to a directory that does not exist counts as no drive at all.
    ScopedDriveMapping gone('T', scratch / "missing");
    EXPECT_EQ(volume_information('T').error_code(), kWin32FileNotFound);
}

#ifdef _WIN32
// The Win32 calls themselves; the records they return are the parsers' business, tested with the
// synthetic volume. Wine has volumes but no change journal: its control codes fail as not supported.
TEST(Win32Volume, a_drive_opens_and_its_journal_answers_with_the_system) {
    auto info = volume_information('C');
    ASSERT_TRUE(info.ok()) << info.error_code();
    EXPECT_FALSE(info->file_system_name.empty());
    auto volume = open_volume('C', VolumeAccess::journal);
    ASSERT_TRUE(volume.ok()) << volume.error_code();
    std::array<char, kJournalDataSize> journal{};
    const auto queried = volume->query_journal(journal);
    // On Windows itself the query must succeed and the test ends here; what follows holds for Wine
    // alone.
    if (!testing::running_under_wine()) {
        EXPECT_TRUE(queried.ok()) << queried.error_code();
        return;
    }
    EXPECT_EQ(queried.error_code(), 50u);  // ERROR_NOT_SUPPORTED
    ::testing::internal::CaptureStdout();
    auto db = enumerate_mft('C');
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "FSCTL_QUERY_USN_JOURNAL failed");
}
#endif

// Elsewhere than on Windows the number is not an errno: 1 must not read as EPERM, 5 not as EIO.
TEST(PosixVolume, win32_error_texts_classify_by_their_windows_words) {
    SKIP_UNLESS_POSIX();
    // Code 28 shows the point: as a Linux errno it would mean a full disk, yet here it must stay
    // Io, while the Win32 code 112 is the one that gives StorageFull.
    const std::tuple<uint32_t, std::string, SearchStatusReasonCode> cases[] = {
        {1, "Incorrect function. (Win32 error 1)", SearchStatusReasonCode::Io},
        {2, "The system cannot find the file specified. (Win32 error 2)", SearchStatusReasonCode::Io},
        {5, "Access is denied. (Win32 error 5)", SearchStatusReasonCode::Permission},
        {38, "Reached the end of the file. (Win32 error 38)", SearchStatusReasonCode::Io},
        {112, "There is not enough space on the disk. (Win32 error 112)", SearchStatusReasonCode::StorageFull},
        {1179, "The volume change journal is not active. (Win32 error 1179)", SearchStatusReasonCode::Io},
        {1181, "The journal entry has been deleted from the journal. (Win32 error 1181)",
         SearchStatusReasonCode::Io},
        {28, "Unknown error. (Win32 error 28)", SearchStatusReasonCode::Io},
    };
    for (const auto& [code, text, reason] : cases) {
        EXPECT_EQ(win32_error_text(code), text);
        // The text is put behind a prefix, so the classification has to work on words inside a
        // longer message.
        EXPECT_EQ(reason_code_for_error("读取卷身份失败: " + win32_error_text(code)).code, reason) << code;
    }
}

}  // namespace
}  // namespace norvex::sys
