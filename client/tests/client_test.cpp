#include "client/ASDCustClient.h"
#include "client/CSDCustGatewaySessionClient.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"
#include "client/AppDescription.h"
#include "client/COmniraAppInitializer.h"
#include "config/CINIFileConfigDB.h"
#include "config/site/SiteFile.h"
#include "connection/COmniraConnectionFactory.h"
#include "logging/BlogRegistry.h"
#include "logging/blog.h"
#include "logging/crash/ACrashDump.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/ev.h"
#include "misc/util/file_functions.h"
#include "misc/util/sigslot.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sstream>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    zvtest::TempDir tmp_{"zv-client-test"};
    std::string dir_ = tmp_.path();
};

using KeyInfoArgument = TempDir;

TEST_F(KeyInfoArgument, FilesMustBePrivateRegularFilesOfThisUser)
{
    std::string good = write("good.key", "sessionKey=abc;quietUi=1\n");
    std::string open = write("open.key", "abc", 0644);
    std::string group = write("group.key", "abc", 0640);
    std::filesystem::create_symlink(good, dir_ + "/link.key");
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.key").c_str(), 0600), 0);
    struct Case {
        std::string argument;
        bool ok;
        std::string text;
    } cases[] = {
        {"@" + good, true, "sessionKey=abc;quietUi=1"},
        {"plain-key", true, "plain-key"},
        {"@" + open, false, ""},
        {"@" + group, false, ""},
        {"@" + dir_ + "/link.key", false, ""},
        {"@" + dir_, false, ""},
        {"@" + dir_ + "/fifo.key", false, ""},
        {"@" + dir_ + "/missing", false, ""},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(readKeyInfoArgument(c.argument), c.text) << c.argument;
        } else {
            EXPECT_THROW(readKeyInfoArgument(c.argument), std::runtime_error) << c.argument;
        }
    }
}

// "@/proc/self/fd/N": the descriptor itself, under a key file's checks
// (its file, owner and mode, through the descriptor), read once and then
// closed; any other spelling of a descriptor is a link, never followed.
// Only a descriptor open when the program began (kept as `main` keeps it)
// is taken; one the program opened itself is refused and stays open.
TEST_F(KeyInfoArgument, AnInheritedDescriptorIsReadOnceUnderTheFileChecksAndClosed)
{
    // Descriptors the test makes stand for inherited ones once kept.
    const auto ownMemfd = [](const std::string& text, mode_t mode, uid_t owner) {
        const int fd = ::memfd_create("key", 0);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fchmod(fd, mode) != 0 || (owner != ::geteuid() && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0))
            return -1;
        return fd;
    };
    const auto memfd = [&](const std::string& text, mode_t mode, uid_t owner) {
        const int fd = ownMemfd(text, mode, owner);
        keepInheritedDescriptor(fd);
        return fd;
    };
    const auto source = [](int fd) { return "@/proc/self/fd/" + std::to_string(fd); };
    const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
    // Made first: a number never kept.
    const int own = ownMemfd("sessionKey=abc", 0600, ::geteuid());
    ASSERT_GE(own, 3);

    // Read from its start wherever its offset was, then closed.
    const int good = memfd("sessionKey=abc;quietUi=1\n", 0600, ::geteuid());
    ASSERT_GE(good, 3);
    EXPECT_EQ(readKeyInfoArgument(source(good)), "sessionKey=abc;quietUi=1");
    EXPECT_FALSE(isOpen(good));
    // Its number read again (another file may have it now): refused.
    const int reused = memfd("other", 0600, ::geteuid());
    ASSERT_EQ(reused, good);
    EXPECT_THROW(readKeyInfoArgument(source(reused)), std::runtime_error);
    ::close(reused);

    struct Refused {
        const char* name;
        int fd;
        std::string argument;
    };
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "abc", 3), 3);
    ::close(pipeEnds[1]);
    keepInheritedDescriptor(pipeEnds[0]);
    const int open = memfd("abc", 0644, ::geteuid());
    const int group = memfd("abc", 0640, ::geteuid());
    ASSERT_GE(open, 3);
    ASSERT_GE(group, 3);
    std::vector<Refused> refused{
        {"readable by others", open, source(open)},
        {"readable by the group", group, source(group)},
        {"a pipe", pipeEnds[0], source(pipeEnds[0])},
        {"not open", -1, "@/proc/self/fd/999999"},
        {"a leading zero", -1, "@/proc/self/fd/0" + std::to_string(open)},
        {"through /dev/fd", -1, "@/dev/fd/" + std::to_string(open)},
        {"another process's spelling", -1, "@/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(open)},
    };
    if (::geteuid() == 0) {
        const int other = memfd("abc", 0600, 65534);
        ASSERT_GE(other, 3);
        refused.push_back({"another user's", other, source(other)});
    }
    for (const Refused& r : refused) {
        EXPECT_THROW(readKeyInfoArgument(r.argument), std::runtime_error) << r.name;
    }

    // The program's own (a log file, say): refused as a closed one, and
    // left open for its owner.
    try {
        readKeyInfoArgument(source(own));
        ADD_FAILURE() << "the program's own descriptor was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "readKeyInfoArgument -- cannot open /proc/self/fd/" + std::to_string(own) + " -- Bad file descriptor");
    }
    EXPECT_TRUE(isOpen(own));
    ::close(own);
    for (const Refused& r : refused)
        if (r.fd >= 0)
            ::close(r.fd);
}

using CustClient = TempDir;

TEST_F(CustClient, KeyInformationIsStoredAndNeverShownInClear)
{
    ev::RunnableContext context;
    CINIFileConfigDB settings(dir_ + "/settings-cc.ini", "", 0);
    CINIFileConfigDB proxy(dir_ + "/proxy.ini", "", 0);
    COmniraConnectionFactory factory(&proxy, nullptr, 110);
    CCmdLineArgs args(std::vector<std::string>{"zvclient"});
    CHeadlessSDCustClient client(context, args, settings, factory);

    // Without a way to protect it the key is not stored at all.
    EXPECT_FALSE(client.applyKeyInfo("sessionKey=K"));
    EXPECT_EQ(settings.readValue("sessionKey"), "");
    security::registerLevelText('u', dir_ + "/master.key");
    security::installSecureValueCodec();

    EXPECT_TRUE(client.applyKeyInfo("elevationMode=2;quietUi=1;sessionKey=K\\;1;sessionKeyType=pin"));
    EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), "K;1");
    EXPECT_EQ(readAll(dir_ + "/settings-cc.ini").find("K;1"), std::string::npos) << "stored protected";
    EXPECT_EQ(settings.readValue("sessionKeyType"), "pin");
    EXPECT_EQ(settings.readValue("elevationMode"), "2");
    EXPECT_EQ(settings.readValue("quietUi"), "1");
    EXPECT_TRUE(client.applyKeyInfo("bare-key"));
    EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), "bare-key");
    EXPECT_EQ(settings.readValue("sessionKeyType"), "");
    EXPECT_FALSE(client.applyKeyInfo(""));
    config::setSecureValueCodec(nullptr);

    EXPECT_EQ(redactSecret(""), "");
    EXPECT_EQ(redactSecret("secret-value"), "<hidden, 12 characters>");
}

using LoggingConfig = TempDir;

TEST_F(LoggingConfig, FirstDirectoryWithAConfigurationWins)
{
    write("a/blog-b.ini", "");
    write("a/blog-a.ini", "");
    write("a/blog-z.log", ""); // a log file, not a configuration
    write("b/blog.ini", "");
    write("b/blog-a.ini", "");
    std::filesystem::create_directories(dir_ + "/c/blog.ini"); // a directory is no file
    write("d/blog-x.log", "");
    struct Case {
        std::vector<std::string> dirs;
        std::string found;
    } cases[] = {
        {{dir_ + "/a", dir_ + "/b"}, dir_ + "/a/blog-a.ini"},
        {{dir_ + "/b/", dir_ + "/a"}, dir_ + "/b/blog.ini"},
        {{dir_ + "/c", dir_ + "/missing", dir_ + "/d"}, ""},
        {{dir_ + "/c", dir_ + "/b"}, dir_ + "/b/blog.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(COmniraAppInitializer::findLoggingConfig(c.dirs), c.found);
}

TEST(ReconnectSchedule, DoublesFromOneSecondAndThenStaysAtThirty)
{
    const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (int attempt = 0; attempt < 8; ++attempt)
        EXPECT_EQ(ASDCustClient::reconnectDelaySeconds(attempt), expected[attempt]) << attempt;
    EXPECT_EQ(ASDCustClient::reconnectDelaySeconds(1000), 30);
}

TEST(ImagePid, OnlyAProcessIdAboveOneIsAccepted)
{
    struct Case {
        const char* text;
        bool ok;
        int pid;
    } cases[] = {{"1234", true, 1234}, {"2", true, 2},   {"1", false, 0},  {"0", false, 0},
                 {"-1", false, 0},     {"", false, 0},   {"12x", false, 0}, {" 12", false, 0},
                 {"99999999999", false, 0}};
    for (const auto& c : cases) {
        int pid = 0;
        EXPECT_EQ(COmniraAppInitializer::parseImagePid(c.text, pid), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST(AppDescriptionTest, ProductCodeFollowsItsVariable)
{
    ::setenv("ZV_TEST_PRODUCT_SWITCH", "1", 1);
    ::setenv("ZV_TEST_PRODUCT_OFF", "yes", 1);
    AppDescription always, on, off;
    always.setProductCode("VOD", 0, "");
    on.setProductCode("VOD", 7, "ZV_TEST_PRODUCT_SWITCH");
    off.setProductCode("VOD", 7, "ZV_TEST_PRODUCT_OFF");
    EXPECT_TRUE(always.hasProductCode());
    EXPECT_TRUE(on.hasProductCode());
    EXPECT_EQ(on.productValue(), 7);
    EXPECT_FALSE(off.hasProductCode());
    EXPECT_TRUE(always.installTerminateHandler());
    EXPECT_FALSE(always.readLoggingConfiguration());
}

} // namespace

namespace {

void terminateWithExceptionInFlight()
{
    char arg0[] = "zvclient";
    char* argv[] = {arg0, nullptr};
    int argc = 1;
    AppDescription description; // no site file, no logging set-up
    COmniraAppInitializer initializer(&argc, argv, description);
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        std::terminate();
    }
}

void initializeWithKillImageProcess(std::string pid)
{
    char arg0[] = "zvclient";
    char arg1[] = "--kill-image-process";
    char* argv[] = {arg0, arg1, pid.data(), nullptr};
    int argc = 3;
    AppDescription description;
    description.setSiteFileName("never-read.lic");
    COmniraAppInitializer initializer(&argc, argv, description);
}

// Runs the set-up of a program in `dir` beside a site file with these
// values, then ends with 10 when the cross-thread signal check is armed and
// 11 when it is not.
void initializeBesideSiteFile(const std::string& dir, const StringMap& values)
{
    std::ifstream in(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem");
    std::ostringstream pem;
    pem << in.rdbuf();
    std::ofstream(dir + "/server.lic", std::ios::binary)
        << site::encodeSiteFile(values, pem.str(), site::builtinKeys().cipherKey);
    ::setenv("HOME", dir.c_str(), 1);
    std::string arg0 = dir + "/zvclient";
    char* argv[] = {arg0.data(), nullptr};
    int argc = 1;
    AppDescription description;
    description.setSiteFileName("server.lic");
    sigslot::threadCheckArmed = !sigslot::threadCheckArmed; // whatever it was, the set-up decides
    COmniraAppInitializer initializer(&argc, argv, description);
    std::_Exit(sigslot::threadCheckArmed ? 10 : 11);
}

using InitializerSiteValuesDeathTest = TempDir;

TEST_F(InitializerSiteValuesDeathTest, ThreadCheckIsArmedExactlyWhenQAIsOne)
{
    struct Case {
        StringMap values;
        int status;
    } cases[] = {
        {{{"PRODUCT", "palvero"}, {"QA", "1"}}, 10},
        {{{"PRODUCT", "palvero"}, {"QA", "0"}}, 11},
        {{{"PRODUCT", "palvero"}, {"QA", "1 "}}, 11},
        {{{"PRODUCT", "palvero"}}, 11},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(initializeBesideSiteFile(dir_, c.values), ::testing::ExitedWithCode(c.status), "")
            << ::testing::PrintToString(c.values);
    }
}

TEST(InitializerDeathTest, TerminateHandlerReportsTheExceptionInFlight)
{
    EXPECT_DEATH(terminateWithExceptionInFlight(), "terminate called -- exception -- boom");
}

TEST(InitializerDeathTest, KillImageProcessEndsThatProcessAndThisOne)
{
    pid_t helper = ::fork();
    if (helper == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_EXIT(initializeWithKillImageProcess(std::to_string(helper)), ::testing::ExitedWithCode(0), "");
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

} // namespace

namespace {

// Runs the set-up of a program in the empty directory `dir` (no logging
// configuration anywhere it looks), from the logging state of static
// initialisation, then logs one line; ends with 10 when any outlet was left
// and 11 when none.
void initializeWithoutLoggingConfiguration(const std::string& dir)
{
    // The pid of this fork is news to the logging; that notice is not the
    // set-up's doing.
    int savedErr = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    blogReset(false);
    ::dup2(savedErr, 2);
    ::close(null);
    ::close(savedErr);
    ::setenv("HOME", dir.c_str(), 1);
    std::string arg0 = dir + "/zvclient";
    char* argv[] = {arg0.data(), nullptr};
    int argc = 1;
    AppDescription description;
    description.setReadLoggingConfiguration();
    COmniraAppInitializer initializer(&argc, argv, description);
    if (!initializer.loggingConfigFile().empty())
        std::_Exit(12);
    BLOG_PRINTF(BC_NONE, BL_WARNING, "this line reaches no outlet\n");
    bool any = false;
    for (int level = BL_FATAL; level <= BL_INFO; ++level)
        any = any || blogEnabled(BC_NONE, level) || blogEnabled(BC_USER, level);
    std::_Exit(any ? 10 : 11);
}

using InitializerLoggingDeathTest = TempDir;

TEST_F(InitializerLoggingDeathTest, WithoutAConfigurationFileNothingIsLogged)
{
    // Nothing at all on standard error.
    EXPECT_EXIT(initializeWithoutLoggingConfiguration(dir_), ::testing::ExitedWithCode(11), "^$");
}

// Runs the set-up of a program with a product code beside a site file naming
// the company; ends with 0 when the crash reporter carries exactly the
// report fields the server reads, else prints them and ends with 1.
void initializeWithProductCode(const std::string& dir)
{
    std::ifstream in(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem");
    std::ostringstream pem;
    pem << in.rdbuf();
    std::ofstream(dir + "/server.lic", std::ios::binary)
        << site::encodeSiteFile({{"PRODUCT", "palvero"}, {"COMPANY", "Example Works"}}, pem.str(),
                                site::builtinKeys().cipherKey);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("ZV_NO_CRASHDUMP", "1", 1);
    std::string arg0 = dir + "/zvclient";
    char* argv[] = {arg0.data(), nullptr};
    int argc = 1;
    AppDescription description;
    description.setSiteFileName("server.lic");
    description.setProductCode("VOD", 0, "");
    description.setShortName("vod");
    COmniraAppInitializer initializer(&argc, argv, description);
    const std::map<std::string, std::string> expected = {
        {"Company", "Example Works"},
        {"VXProduct", "VOD"},
        {"VXProductVersion", CEnvironment::GetBuildVersion()},
    };
    if (initializer.crashDump() && initializer.crashDump()->info == expected)
        std::_Exit(0);
    if (initializer.crashDump())
        for (const auto& [key, value] : initializer.crashDump()->info)
            std::fprintf(stderr, "%s=%s\n", key.c_str(), value.c_str());
    std::_Exit(1);
}

using InitializerCrashReportDeathTest = TempDir;

TEST_F(InitializerCrashReportDeathTest, ReporterCarriesProductVersionAndCompany)
{
    EXPECT_EXIT(initializeWithProductCode(dir_), ::testing::ExitedWithCode(0), "");
}

} // namespace

TEST_F(CustClient, CapabilitiesMessageOfAFreshClient)
{
    ev::RunnableContext context;
    CINIFileConfigDB settings(dir_ + "/settings-cc.ini", "", 0);
    CINIFileConfigDB proxy(dir_ + "/proxy.ini", "", 0);
    COmniraConnectionFactory factory(&proxy, nullptr, 110);
    CCmdLineArgs args(std::vector<std::string>{"zvclient"});
    CHeadlessSDCustClient client(context, args, settings, factory);
    StringMap values = client.ownMemberValues();
    // Empty values equal what a new member holds: they are never sent.
    EXPECT_EQ(values.at("elevate_exe"), "");
    EXPECT_EQ(values.at("elevate_arguments"), "");
    std::erase_if(values, [](const auto& entry) { return entry.second.empty(); });
    const std::string elevated = geteuid() == 0 ? "1" : "0";
    // Written by hand: every reported capability "0", the map's ";" escaped in "capflags".
    EXPECT_EQ("SupportDesk\n" + mapToEscapedString(ASDCustClient::capabilitiesMessage("conf1", "GSKEY1", values)),
              "SupportDesk\naction=SetCapabilities;capflags=cap_app_sharing=0\\;cap_chat_send_file=0\\;"
              "cap_clipboard=0\\;cap_clipboard_auto=0\\;cap_console_lockable=0\\;cap_delegate=0\\;"
              "cap_elevate=0\\;cap_file_system=0\\;cap_has_linked_token=0\\;cap_intel_vpro=0\\;"
              "cap_logout_user=0\\;cap_nstv_control=0\\;cap_nudge=0\\;cap_pin=0\\;cap_pin_passive=0\\;"
              "cap_push_url=0\\;cap_receive_chat=0\\;cap_receive_prompts=0\\;cap_registry_access=0\\;"
              "cap_remote_shell=0\\;cap_screen_sharing=0\\;cap_send_chat=0\\;cap_special_actions=0\\;"
              "cap_system_info=0\\;cap_virtual_pointer=0\\;cap_web_elevate=0\\;cap_whiteboard=0\\;"
              "is_elevated=" + elevated + "\\;is_pushed=0\\;is_terminalservices=0\\;logged_in_state=1\\;"
              "ping_address=0:0:0;ckey=conf1;gskey=GSKEY1");
    // A capability a service turns on.
    client.setCapability("remote_shell", "3");
    EXPECT_EQ(client.ownMemberValues().at("cap_remote_shell"), "3");
}
