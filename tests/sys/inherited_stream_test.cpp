/*
 * Checks that a descriptor passed as decimal text is adopted only under strict rules, carries
 * bytes, and is closed along with its stream.
 */
#include "sys/inherited_stream.hpp"

#ifndef _WIN32  // the POSIX side: streams inherited as file descriptors
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace norvex::sys {
namespace {

TEST(InheritedStream, adopts_only_an_open_descriptor_above_the_standard_streams) {
    // Signs, spaces, trailing letters and hex must not be skipped or half parsed. 99999999999 does
    // not fit a 32-bit int.
    for (const char* number : {"", "0", "1", "2", "-3", "+3", " 3", "3x", "0x3", "99999999999", "1000000"}) {
        EXPECT_FALSE(InheritedStream::adopt(number)) << '"' << number << '"';
    }
}

TEST(InheritedStream, reads_and_writes_an_adopted_descriptor_and_closes_it) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        auto reader = InheritedStream::adopt(std::to_string(fds[0]));
        auto writer = InheritedStream::adopt(std::to_string(fds[1]));
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->write_all("line\n"));
        char buffer[16];
        auto n = reader->read_some(buffer);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(std::string(buffer, *n), "line\n");
    }
    // fcntl gives -1 for a closed descriptor, so leaving the scope closed both.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

}  // namespace
}  // namespace norvex::sys
#endif
