// The socket stream: shared byte sequence across copies, line reads of any
// length, end of stream, and readiness waits.
#include <gtest/gtest.h>

#include "misc/Socket/src/UDPSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"

namespace {

TEST(TcpStream, RefusesUnconnectedSocket)
{
    CTCPSocket socket(true);
    EXPECT_THROW(CTCPStream(nullptr), std::runtime_error);
    try {
        CTCPStream stream(&socket);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CTCPStream -- socket is not connected");
    }
}

TEST(TcpStream, CopiesShareOneByteSequence)
{
    CTCPSocketPair pair;
    CTCPStream writer(pair.second());
    CTCPStream reader(pair.first());
    CTCPStream copy(reader);
    EXPECT_FALSE(reader.dataAvailable(0));
    const std::string longLine(10000, 'x');
    ASSERT_EQ(writer.write("abc\r\ndef\n" + longLine + "\nxyz"), 9 + 10001 + 3);
    EXPECT_TRUE(reader.dataAvailable(10000));
    std::string line;
    reader.readLine(line);
    EXPECT_EQ(line, "abc");
    line = "pre:";
    copy.readLine(line);
    EXPECT_EQ(line, "pre:def");
    line.clear();
    reader.readLine(line);
    EXPECT_EQ(line, longLine);
    char buffer[8];
    EXPECT_EQ(copy.read(CTCPSocket::WaitAll, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(copy.read(CTCPSocket::WaitNone, buffer, sizeof buffer), 2);
    EXPECT_EQ(copy.read(CTCPSocket::WaitNone, buffer, sizeof buffer), 0);
    EXPECT_FALSE(reader.dataAvailable(100));
    writer.write("tail");
    pair.second()->shutdown(1);
    line.clear();
    reader.readLine(line);
    EXPECT_EQ(line, "tail");
    line.clear();
    reader.readLine(line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(reader.read(CTCPSocket::WaitNone, buffer, sizeof buffer), -1);
}

}  // namespace
