// The system's pieces under platform/: the holder of handles, the path rules of each lane, the
// system's error texts and the wait for a readable socket.
#include "platform/ZelFiles.h"
#include "platform/ZelHolders.h"
#include "platform/ZelSocketWait.h"
#include "tests/sockets/ZelSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using namespace zel;

// Records every close, so that a handle closed twice or never shows.
struct Recorded {
    using Type = int;
    static inline std::vector<int> closed;
    static constexpr Type Invalid() noexcept { return -1; }
    static void Close(Type h) noexcept { closed.push_back(h); }
};
using Holder = Unique<Recorded>;

class Handles : public ::testing::Test {
  protected:
    void SetUp() override { Recorded::closed.clear(); }
};

TEST_F(Handles, EachOneIsClosedExactlyOnce) {
    {
        Holder a(3);
        Holder b(std::move(a));  // moved: only b closes
        EXPECT_FALSE(a);
        Holder c(4);
        c = std::move(b);  // c's own 4 goes now, 3 with c
        EXPECT_EQ(Recorded::closed, std::vector<int>{4});
        c.reset(c.get());  // the same handle again: kept, not closed under its owner
        EXPECT_EQ(Recorded::closed, std::vector<int>{4});
    }
    EXPECT_EQ(Recorded::closed, (std::vector<int>{4, 3}));
}

TEST_F(Handles, ReleasedOrEmptyIsNeverClosed) {
    {
        Holder empty;
        Holder released(5);
        EXPECT_EQ(released.release(), 5);
        Holder put(6);
        *put.put() = 7;  // put closes 6 before handing out the address
        EXPECT_EQ(Recorded::closed, std::vector<int>{6});
    }
    EXPECT_EQ(Recorded::closed, (std::vector<int>{6, 7}));
}

TEST(Paths, AbsoluteAndFolderOnThisLane) {
    struct Case {
        const char* path;
        bool absolute;
        const char* folder;
    } cases[] = {
        {"/etc/zelio/users", true, "/etc/zelio/"},
        {"users", false, "./"},
        {"conf/users", false, "conf/"},
#ifdef _WIN32
        {"C:\\zelio\\users", true, "C:\\zelio\\"},
        {"\\\\server\\share\\users", true, "\\\\server\\share\\"},
        {"conf\\users", false, "conf\\"},
#else
        // A backslash is part of a file name here.
        {"conf\\users", false, "./"},
        {"C:users", false, "./"},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os::IsAbsolutePath(c.path), c.absolute) << c.path;
        EXPECT_EQ(os::FolderOf(c.path), c.folder) << c.path;
    }
}

TEST(SystemMessage, OneLineWithoutFullStopForKnownAndUnknownCodes) {
    // ENOENT natively, ERROR_FILE_NOT_FOUND (2) on Windows: the same number on both.
    const std::string known = os::SystemMessage(2);
    EXPECT_FALSE(known.empty());
    for (const std::string& text : {known, os::SystemMessage(0x3FFFFFFF)}) {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), '.') << text;
        EXPECT_NE(text.back(), ' ') << text;
    }
}

TEST(SocketWait, NothingThenReadableThenClosed) {
    std::string why;
    net::Socket listener = net::Listen("127.0.0.1", 0, &why);
    ASSERT_TRUE(listener.Valid()) << why;
    net::Socket client = net::Connect("127.0.0.1", listener.LocalPort(), 5000, nullptr, &why);
    ASSERT_TRUE(client.Valid()) << why;
    net::Socket server = net::Accept(listener, 5000, &why);
    ASSERT_TRUE(server.Valid()) << why;

    EXPECT_EQ(net::WaitReadable(server.Native(), 50), 0);
    ASSERT_TRUE(client.SendAll("x", 1, &why)) << why;
    EXPECT_EQ(net::WaitReadable(server.Native(), 5000), 1);
    char c = 0;
    ASSERT_EQ(server.Recv(&c, 1, &why), 1) << why;
    EXPECT_EQ(net::WaitReadable(server.Native(), 50), 0);  // read: nothing left
    client.Close();
    EXPECT_EQ(net::WaitReadable(server.Native(), 5000), 1);  // the peer's close reads as readable
}

}  // namespace
