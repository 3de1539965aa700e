// Outlets: text helpers, file modes, roll-over, tail retention, UDP and syslog.
#include "logging/blog.h"
#include "logging/tests/BlogTestSupport.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/CEnvironment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace blogtest;

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(BlogText, SizesTrimAndReplace)
{
    // K and M multiply by 1024 and 1024*1024, but G is 1000*1024*1024, so 2G gives 2097152000.
    // Suffixes are case-sensitive: the k in "5k" is ignored and leaves 5. Input without a leading
    // number gives 0, and a product too large for int64_t stops at INT64_MAX.
    const std::pair<const char*, int64_t> sizes[] = {
        {"2G", 2097152000}, {"10K", 10240}, {"3M", 3145728}, {"7", 7}, {"5k", 5}, {"G", 0}, {"", 0},
        {" 12K", 12288},    {"-1K", -1024}, {"x5", 0}, {"99999999999999G", INT64_MAX},
    };
    for (const auto& [text, value] : sizes)
        EXPECT_EQ(blog::parseSizeWithSuffix(text), value) << text;

    // Only ASCII white space is trimmed. The bytes C2 A0, a UTF-8 no-break space, stay, so
    // multi-byte text is not cut.
    const std::pair<std::string, std::string> trims[] = {
        {"  a b\t", "a b"}, {" \n ", ""}, {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}, {"", ""},
    };
    for (auto [in, out] : trims)
        EXPECT_EQ(blog::trim(in), out);

    std::string s = "a-a-a";
    blog::replaceInString(s, "a", "aa", false);
    EXPECT_EQ(s, "aa-a-a");
    // Inserted text is not searched again, otherwise replacing "a" by "aa" would never end. Each
    // of the four letters present is doubled exactly once.
    blog::replaceInString(s, "a", "aa", true);
    EXPECT_EQ(s, "aaaa-aa-aa");
    // An empty search string matches nothing and leaves the text alone.
    blog::replaceInString(s, "", "x", true);
    EXPECT_EQ(s, "aaaa-aa-aa");

    char out[16] = {};
    // 70000 % 65536 is 4464, which the width of 5 fills up to "04464". The returned length matters
    // because the checks build their strings from it, not from a terminator.
    EXPECT_EQ(blog::formatPaddedDecimal(70000 % 65536, out, 5, '0'), 5u);
    EXPECT_EQ(std::string(out, 5), "04464");
    // The width is a minimum: seven digits asked to fit in three are all written, so the buffer
    // must have room for the whole number.
    EXPECT_EQ(blog::formatPaddedDecimal(1234567, out, 3, ' '), 7u);
    EXPECT_EQ(std::string(out, 7), "1234567");
    EXPECT_EQ(blog::decimalDigits(0), 1u);
    EXPECT_EQ(blog::decimalDigits(4294967295u), 10u);
}

TEST(BlogOutlet, SyslogPriorities)
{
    // A priority is the user facility, 8, plus a syslog severity: level 2 gives 8 + 3 = 11. Levels
    // 6 and 10 both become debug, 15, while 0 and 12 lie outside the known levels and fall back to
    // info, 14.
    const std::pair<int, int> cases[] = {{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}, {6, 15}, {10, 15},
                                         {0, 14}, {12, 14}};
    for (const auto& [level, priority] : cases)
        EXPECT_EQ(CSyslogLogOutlet::priorityOf(level), priority) << level;
}

TEST(BlogOutlet, PathFilesArePrivateAndEmptiedOnlyOnFirstOpen)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    // With the umask cleared, the 0600 checked below can come only from the outlet itself. The
    // umask belongs to the whole process, so it is restored before any check runs.
    const mode_t old = umask(0);
    {
        CPathLogOutlet outlet(path, false, 0);
        outlet.write(BL_INFO, Line("one\n").message);
    }
    umask(old);
    EXPECT_EQ(modeOf(path), 0600);
    {
        CPathLogOutlet again(path, false, 0); // the same path again: not emptied
        again.includePrefix = false;
        again.write(BL_INFO, Line("two\n").message);
    }
    EXPECT_EQ(readFile(path), "PFX>one\ntwo\n");

    // An existing file keeps its mode; nothing widens it.
    writeFile(dir.file("kept.log"), "");
    // 0640 differs from the 0600 a new file gets, so a change in either direction would show.
    // chmod sets it exactly, whatever the umask is.
    chmod(dir.file("kept.log").c_str(), 0640);
    { CPathLogOutlet kept(dir.file("kept.log"), true, 0); }
    EXPECT_EQ(modeOf(dir.file("kept.log")), 0640);
}

TEST(BlogOutlet, NoSymbolicLinkIsFollowedInASharedDirectory)
{
    TempDir dir;
    // Sticky and writable by everyone, like /tmp, where another user could have placed a link
    // under the log's name.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    writeFile(dir.file("victim"), "precious\n");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("app.log").c_str()), 0);
    EXPECT_THROW(CPathLogOutlet(dir.file("app.log"), false, 0), std::runtime_error);
    // The outlet was opened without append, so following the link would have emptied this file.
    // Its intact content shows that the refusal comes before any truncation.
    EXPECT_EQ(readFile(dir.file("victim")), "precious\n");
}

TEST(BlogOutlet, RollKeepsNumberedCopies)
{
    TempDir dir;
    const std::string path = dir.file("app.log");
    // The number goes in front of the extension, or at the end of the name when there is none.
    EXPECT_EQ(CPathLogOutlet::numberedCopyName(path, 2), dir.file("app.blog2.log"));
    EXPECT_EQ(CPathLogOutlet::numberedCopyName("/x/noext", 1), "/x/noext.blog1");
    // Each old copy holds its own name as content, so the checks below can tell where it was
    // moved.
    for (const char* name : {"app.blog1.log", "app.blog2.log", "app.blog3.log"})
        writeFile(dir.file(name), name);
    CPathLogOutlet outlet(path, true, 0);
    outlet.includePrefix = false;
    outlet.retainedFiles = 3;
    // The line written next is 16 bytes long, past this limit of 8, so checkSizeLimit has to roll.
    outlet.sizeLimit = 8;
    outlet.write(BL_INFO, Line("current-content\n").message);
    outlet.checkSizeLimit();
    EXPECT_EQ(readFile(dir.file("app.blog1.log")), "current-content\n");
    EXPECT_EQ(readFile(dir.file("app.blog2.log")), "app.blog1.log");
    // Copies shift up by one. With three retained, the former app.blog3.log is overwritten and no
    // fourth copy appears.
    EXPECT_EQ(readFile(dir.file("app.blog3.log")), "app.blog2.log");
    EXPECT_FALSE(std::filesystem::exists(dir.file("app.blog4.log")));
    EXPECT_EQ(readFile(path), "");
    // The count restarts with the fresh file; if it carried over, the next check would roll again
    // at once.
    EXPECT_EQ(outlet.bytesWritten, 0);
    outlet.write(BL_INFO, Line("after\n").message);
    outlet.flush();
    EXPECT_EQ(readFile(path), "after\n");
    EXPECT_EQ(modeOf(path), 0600);
}

TEST(BlogOutlet, TailRetentionKeepsTheLastBytes)
{
    TempDir dir;
    const std::string path = dir.file("tail.log");
    CPathLogOutlet outlet(path, true, 0);
    outlet.includePrefix = false;
    outlet.sizeLimit = 8192;
    outlet.retainBytes = 4096;
    std::string all;
    for (int i = 0; all.size() < 10000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        all += line;
        outlet.write(BL_INFO, Line(line).message);
    }
    outlet.checkSizeLimit();
    EXPECT_EQ(readFile(path), all.substr(all.size() - 4096));
    // The count must match what is left in the file, because the next limit check starts from it.
    EXPECT_EQ(outlet.bytesWritten, 4096);

    // Without retention the file is emptied.
    outlet.retainBytes = 0;
    // Another 11000 bytes on top of the 4096 kept pass the limit again.
    for (int i = 0; i < 1000; ++i)
        outlet.write(BL_INFO, Line("0123456789\n").message);
    outlet.checkSizeLimit();
    EXPECT_EQ(readFile(path), "");
}

TEST(BlogOutlet, UdpSendsEachLineAsOneDatagram)
{
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // The address was bound with port 0, so the kernel chose a free port. It has to be read back
    // before the outlets can be aimed at it.
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // Without a receive timeout, a datagram that never came would block recv forever.
    timeval timeout{10, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    std::unique_ptr<CUDPLogOutlet> byName(CUDPLogOutlet::create("localhost:" + port));
    EXPECT_EQ(byName->description(), "udp:localhost:" + port);
    byName->write(BL_INFO, Line("hello udp\n").message);
    char buffer[4096];
    ssize_t n = recv(receiver, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "PFX>hello udp\n");
    // The numeric address shows up only after a write, since the description taken straight after
    // create still had the bare name.
    EXPECT_EQ(byName->description(), "udp:localhost(127.0.0.1)" + port);

    std::unique_ptr<CUDPLogOutlet> byAddress(CUDPLogOutlet::create("127.0.0.1:" + port));
    byAddress->includePrefix = false;
    byAddress->write(BL_INFO, Line("bare\n").message);
    n = recv(receiver, buffer, sizeof(buffer), 0);
    // recv returns -1 on a timeout. Mapping that to 0 gives an empty string and a plain mismatch
    // instead of a huge length.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "bare\n");
    EXPECT_EQ(byAddress->description(), "udp:127.0.0.1:" + port);
    close(receiver);

    // Nothing is written here, so this needs no IPv6 on the machine. It checks only that the
    // bracketed address and its port are split correctly.
    std::unique_ptr<CUDPLogOutlet> v6(CUDPLogOutlet::create("[::1]:514"));
    EXPECT_EQ(v6->description(), "udp:[::1]:514");
}

TEST(BlogOutlet, UdpOutletReachesAnIPv6Receiver)
{
    const int receiver = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // A machine without an IPv6 loopback address cannot bind here, which is a reason to skip, not
    // to fail.
    if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(receiver);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t length = sizeof(address);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    timeval timeout{10, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    // IPv6 destinations resolve only where the site allows IPv6.
    CEnvironment::SetSiteValue("IPV6", "1");
    // The switch is reset after each change of the site value, so that the outlet's address lookup
    // sees the new setting.
    resetIPv6SiteSwitch();
    std::unique_ptr<CUDPLogOutlet> v6(CUDPLogOutlet::create("[::1]:" + std::to_string(ntohs(address.sin6_port))));
    v6->includePrefix = false;
    v6->write(BL_INFO, Line("six\n").message);
    // The datagram is already sent, so the setting can be put back before the checks, and a
    // mismatch below does not leave IPv6 switched on for later tests.
    CEnvironment::SetSiteValue("IPV6", "");
    resetIPv6SiteSwitch();
    char buffer[64];
    const ssize_t n = recv(receiver, buffer, sizeof(buffer), 0);
    close(receiver);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "six\n");
}

TEST(BlogOutlet, MalformedUdpSpecIsReportedAndNeverSends)
{
    quietRegistry();
    auto* capture = installOnly(new CaptureOutlet, BC_SOCK, BL_ERROR);
    // In turn: no port, an empty port, an empty host, a port that is not a number, no colon after
    // the bracket, and a port above 65535.
    for (const char* target : {"loghost", "loghost:", ":514", "loghost:port", "[::1]514", "loghost:70000"}) {
        std::unique_ptr<CUDPLogOutlet> outlet(CUDPLogOutlet::create(target));
        outlet->write(BL_INFO, Line("x\n").message);
        // A rejected target leaves an outlet with an empty host and port 0. It is still a valid
        // object, and writing to it does nothing.
        EXPECT_EQ(outlet->description(), "udp::0") << target;
    }
    const auto pieces = capture->snapshot();
    // One error for each of the six targets: the writes that follow add no reports of their own.
    ASSERT_EQ(pieces.size(), 6u);
    EXPECT_NE(pieces[0].find("SOCK:ERROR>Invalid UDP log outlet: loghost\n"), std::string::npos);
    quietRegistry();
}

// The syslog outlet against a datagram socket bound over /dev/log in a
// private mount namespace of a child process; the machine's syslog is never used.
TEST(BlogOutlet, SyslogLinesReachTheLogSocket)
{
    TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Marking every mount private keeps the later mount over /dev inside this child. Exit code
        // 77 tells the parent that the system does not permit this, and the parent then skips.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The socket is named "log" so that it appears as /dev/log once the directory is mounted
        // over /dev.
        snprintf(address.sun_path, sizeof(address.sun_path), "%s/log", dir.path().c_str());
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(2);
        if (mount(dir.path().c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        timeval timeout{10, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // Without LOG_NDELAY the connection is opened at the first message, by which time the
        // mount is in place.
        openlog("blogtest", 0, LOG_USER);
        CSyslogLogOutlet outlet;
        outlet.write(BL_ERROR, Line("with prefix\n").message);
        outlet.includePrefix = false;
        outlet.write(12, Line("odd level\n").message);
        char buffer[1024];
        // Pairs of priority and text: entries 2*i and 2*i + 1 belong to datagram i. BL_ERROR gives
        // 8 + 3 = 11, and the unknown level 12 falls back to 14.
        const char* expected[] = {"<11>", "blogtest: PFX>with prefix", "<14>", "blogtest: odd level"};
        for (int i = 0; i < 2; ++i) {
            const ssize_t n = recv(sock, buffer, sizeof(buffer) - 1, 0);
            if (n <= 0)
                _exit(3);
            const std::string got(buffer, static_cast<size_t>(n));
            // Exit code 4 or 5 tells which of the two lines was wrong.
            if (got.compare(0, 4, expected[2 * i]) != 0 || got.find(expected[2 * i + 1]) == std::string::npos)
                _exit(4 + i);
        }
        // _exit skips destructors and exit handlers, so the child neither removes the parent's
        // TempDir nor continues with the test runner.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to interpret, so this must hold before the
    // status is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "mount namespaces are not available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlogOutlet, FileOutletFlushRule)
{
    TempDir dir;
    FILE* stream = fopen(dir.file("f.log").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    CFILELogOutlet outlet(stream, "f", true, 0);
    outlet.flushInterval = 10;
    // The next flush is due ten seconds from now, so the first line stays in the stream's buffer
    // and the file still reads as empty.
    outlet.nextFlushTime = blogMonotonicSec() + 10;
    outlet.write(BL_INFO, Line("buffered\n").message);
    EXPECT_EQ(readFile(dir.file("f.log")), "");
    // An interval of 0 flushes on every write. That flush also carries out the line buffered
    // earlier, in its original order.
    outlet.flushInterval = 0;
    outlet.write(BL_INFO, Line("now\n").message);
    EXPECT_EQ(readFile(dir.file("f.log")), "PFX>buffered\nPFX>now\n");
}

} // namespace
