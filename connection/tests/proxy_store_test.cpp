// The proxy store on real INI files: stored files before and after
// (migration, clear passwords rewritten, numbering), and the memory the
// factory uses.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "config/CINIFileConfigDB.h"
#include "connection/ProxyConfigStore.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/tests/log_capture.h"
#include "security/SecureBuffer.h"
#include "security/SecureField.h"
#include "security/SecureValueCodec.h"
#include "security/credentials.h"
#include "security/tests/test_support.h"

using net::HostPortPair;
using net::ProxySpec;

namespace {

ProxySpec http(const std::string& h, uint16_t p)
{
    return ProxySpec(ProxySpec::kHttp, HostPortPair(h, p));
}
ProxySpec socks(const std::string& h, uint16_t p)
{
    return ProxySpec(ProxySpec::kSocks4, HostPortPair(h, p));
}
const ProxySpec kDirect(ProxySpec::kDirect, HostPortPair());

std::shared_ptr<UsernamePasswordCredential> cred(const std::string& user, const std::string& pass)
{
    std::string bytes = pass;
    bytes.push_back('\0');
    SecureField f(bytes.data(), bytes.size());
    f.protect();
    return std::make_shared<UsernamePasswordCredential>(user, f);
}

std::string passwordOf(const std::shared_ptr<UsernamePasswordCredential>& c)
{
    SecureField f = c->getPassword();
    SecureField::UnprotectGuard g(f);
    return std::string(f.data(), f.size() - 1);
}

std::vector<std::string> pacs(const std::vector<StoredProxy>& list)
{
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.proxy.toPac());
    return out;
}

class ProxyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KEYRING();
        security::registerLevelText('u', dir_.file("master.key"));
        security::installSecureValueCodec();
        path_ = dir_.file("proxy-settings.ini");
    }
    void TearDown() override { config::setSecureValueCodec(nullptr); }

    std::unique_ptr<CINIFileConfigDB> open() { return std::make_unique<CINIFileConfigDB>(path_); }
    std::string file() const { return tlstest::readFile(path_); }
    void write(const std::string& text) { tlstest::writeFile(path_, text); }

    tlstest::TempDir dir_;
    std::string path_;
    const HostPortPair a_{"a.example", 443};
    const HostPortPair b_{"b.example", 443};
};

}  // namespace

TEST_F(ProxyStoreTest, FreshDatabaseGetsVersionTwoOnce)
{
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    EXPECT_EQ(db->getInt("version", 0), 2);
    const std::string after = file();
    LogCapture log({{BC_SOCK_PROXY, BL_INFO}});
    ProxyConfigStore again(db.get(), 'n');
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_INFO, "Migrating proxy configuration"), 0u);
    EXPECT_EQ(file(), after);
}

namespace {
struct MigrationCase {
    const char* name;
    const char* before;
    // Expected after: section -> Proxy value ("" = section must have no Proxy).
    std::vector<std::pair<std::string, std::string>> proxies;
    std::vector<std::string> goneSections;  // sections without any legacy key left
    const char* logLine;                    // a DBG1/WARNING line expected, or null
};
}  // namespace

TEST_F(ProxyStoreTest, MigratesTheVersionOneLayout)
{
    const MigrationCase cases[] = {
        {"manual without address is global",
         "[Manual]\nProxyMethod=100\nProxyHost=p.lan\nProxyPort=8080\nAuthenticationMethod=1\n",
         {{"Manual", "PROXY p.lan:8080"}}, {}, nullptr},
        {"manual with address",
         "[Manual]\nProxyMethod=200\nProxyHost=s.lan\nProxyPort=1081\nAddress=a.example\nPort=443\n",
         {{"a.example:443\\Manual", "SOCKS s.lan:1081"}, {"Manual", ""}}, {"Manual"}, nullptr},
        {"last good direct and detected list",
         "[LastGood]\nProxyMethod=0\nAddress=a.example\nPort=443\n[Detected]\nd1=1\nd2=1\n"
         "[d1]\nProxyMethod=100\nProxyHost=p1\nProxyPort=3128\nAddress=a.example\nPort=443\n"
         "[d2]\nProxyMethod=200\nProxyHost=p2\nProxyPort=1080\nAddress=a.example\nPort=443\n",
         {{"a.example:443\\LastGood", "DIRECT"},
          {"a.example:443\\Detected\\1", "PROXY p1:3128"},
          {"a.example:443\\Detected\\2", "SOCKS p2:1080"}},
         {"LastGood", "d1", "d2"}, nullptr},
        {"bad proxy port stays", "[LastGood]\nProxyMethod=100\nProxyHost=p\nProxyPort=70000\nAddress=a\nPort=443\n",
         {{"a:443\\LastGood", ""}}, {}, "Invalid proxy port: 70000"},
        {"bad port stays", "[LastGood]\nProxyMethod=100\nProxyHost=p\nProxyPort=80\nAddress=a\nPort=-1\n",
         {{"a:443\\LastGood", ""}}, {}, "Invalid port: -1"},
        {"unknown method stays", "[LastGood]\nProxyMethod=300\nProxyHost=p\nProxyPort=80\nAddress=a\nPort=443\n",
         {{"a:443\\LastGood", ""}}, {}, "Unrecognized proxy method: 300"},
        {"missing host stays", "[LastGood]\nProxyMethod=100\nProxyHost=p\nProxyPort=80\n", {}, {},
         "Missing host"},
    };
    for (const MigrationCase& c : cases) {
        write(c.before);
        LogCapture log({{BC_SOCK_PROXY, BL_DBG1}, {BC_SOCK_PROXY, BL_INFO}});
        auto db = open();
        ProxyConfigStore store(db.get(), 'n');
        EXPECT_EQ(db->getInt("version", 0), 2) << c.name;
        EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_INFO, "Migrating proxy configuration: 1"), 1u) << c.name;
        for (const auto& [section, proxy] : c.proxies)
            EXPECT_EQ(db->readValue("Proxy", "", section), proxy) << c.name << " " << section;
        for (const std::string& s : c.goneSections)
            EXPECT_EQ(db->readValue("ProxyMethod", "", s), "") << c.name << " " << s;
        if (c.logLine != nullptr) {
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG1, c.logLine), 1u) << c.name;
            EXPECT_NE(db->readValue("ProxyMethod", "", "LastGood"), "") << c.name << ": section must stay";
        }
    }
}

TEST_F(ProxyStoreTest, LegacyCredentialsBecomeProtected)
{
    write("ProxyUser=bob\nProxyPass=hunter2secret\n[Manual]\nProxyMethod=100\nProxyHost=p\nProxyPort=3128\n");
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    std::vector<StoredProxy> got;
    store.Get(HostPortPair(), ProxyConfigStore::GlobalManual, got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].credential);
    EXPECT_EQ(got[0].credential->getUsername(), "bob");
    EXPECT_EQ(passwordOf(got[0].credential), "hunter2secret");
    EXPECT_EQ(file().find("hunter2secret"), std::string::npos) << file();
    EXPECT_EQ(db->readValue("ProxyPass", "", ""), "");
}

// Values that cannot be protected (no codec; the key ring refused by a
// seccomp profile, in a child) leave the version-1 layout as it is: the
// legacy credentials and the version stay until they can be stored.
TEST_F(ProxyStoreTest, LegacyCredentialsStayUntilTheyCanBeProtected)
{
    const std::string before =
        "ProxyUser=bob\nProxyPass=hunter2secret\n[Manual]\nProxyMethod=100\nProxyHost=p\nProxyPort=3128\n";
    auto migrate = [this]() {
        auto db = open();
        ProxyConfigStore store(db.get(), 'n');
    };
    auto legacyKept = [this]() {
        auto db = open();
        return db->readValue("ProxyUser", "", "") == "bob" && db->readValue("ProxyPass", "", "") == "hunter2secret" &&
               db->getInt("version", 1, "") == 1 && db->readValue("ProxyMethod", "", "Manual") == "100";
    };

    write(before);
    config::setSecureValueCodec(nullptr);
    migrate();
    EXPECT_TRUE(legacyKept()) << file();
    security::installSecureValueCodec();

    write(before);
    const int rc = sectest::inChild([&] {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_add_key, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_keyctl, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            return 77;
        migrate();
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "seccomp filters cannot be installed here";
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(legacyKept()) << file();

    // Once values can be protected, the next start migrates them.
    migrate();
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    std::vector<StoredProxy> got;
    store.Get(HostPortPair(), ProxyConfigStore::GlobalManual, got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].credential);
    EXPECT_EQ(passwordOf(got[0].credential), "hunter2secret");
    EXPECT_EQ(file().find("hunter2secret"), std::string::npos) << file();
}

TEST_F(ProxyStoreTest, UnknownVersionIsLeftAlone)
{
    write("version=0\n[Manual]\nProxyMethod=100\nProxyHost=p\nProxyPort=1\n");
    LogCapture log({{BC_SOCK_PROXY, BL_WARNING}});
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    EXPECT_EQ(db->getInt("version", 9), 0);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_WARNING, "Unknown/unsupported proxy version: 0"), 1u);
    EXPECT_EQ(db->readValue("ProxyMethod", "", "Manual"), "100");
}

TEST_F(ProxyStoreTest, CredentialsAreStoredProtectedOnly)
{
    {
        auto db = open();
        ProxyConfigStore store(db.get(), 'n');  // the clear mode the program passes
        store.Add(a_, ProxyConfigStore::Manual, http("p", 3128), cred("alice", "s3cretpass"));
        store.Add(a_, ProxyConfigStore::LastGood, http("q", 3128), cred("carol", ""));
    }
    const std::string text = file();
    EXPECT_EQ(text.find("s3cretpass"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    std::vector<StoredProxy> manual, lastGood;
    store.Get(a_, ProxyConfigStore::Manual, manual);
    store.Get(a_, ProxyConfigStore::LastGood, lastGood);
    ASSERT_EQ(manual.size(), 1u);
    ASSERT_TRUE(manual[0].credential);
    EXPECT_EQ(manual[0].credential->getUsername(), "alice");
    EXPECT_EQ(passwordOf(manual[0].credential), "s3cretpass");
    ASSERT_EQ(lastGood.size(), 1u);
    EXPECT_FALSE(lastGood[0].credential);  // an empty password stores nothing
    EXPECT_EQ(db->readValue("ProxyUser", "", "a.example:443\\LastGood"), "");
}

TEST_F(ProxyStoreTest, ClearEntriesAreReadAndRewrittenProtected)
{
    write("version=2\n[a.example:443\\Manual]\nProxy=PROXY p:3128\nProxyUser=dave\nProxyPass=plainpass99\n");
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    std::vector<StoredProxy> got;
    store.Get(a_, ProxyConfigStore::Manual, got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].credential);
    EXPECT_EQ(passwordOf(got[0].credential), "plainpass99");
    EXPECT_EQ(file().find("plainpass99"), std::string::npos) << file();
    std::vector<StoredProxy> again;
    store.Get(a_, ProxyConfigStore::Manual, again);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(again[0].credential);
    EXPECT_EQ(again[0].credential->getUsername(), "dave");
}

TEST_F(ProxyStoreTest, UnreadableEntriesAreSkipped)
{
    write("version=2\n[a.example:443\\Manual]\nProxy=GOPHER x\n[a.example:443\\LastGood]\nX=1\n");
    LogCapture log({{BC_SOCK_PROXY, BL_WARNING}, {BC_SOCK_PROXY, BL_DBG1}});
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    std::vector<StoredProxy> got;
    store.Get(a_, ProxyConfigStore::Manual, got);
    store.Get(a_, ProxyConfigStore::LastGood, got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_WARNING, "Unable to parse proxy: GOPHER x"), 1u);
    // An absent optional setting is no warning.
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_WARNING, "not found"), 0u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG1, "Proxy settings in a.example:443\\LastGood not found"), 1u);
}

TEST_F(ProxyStoreTest, DetectedListNumbering)
{
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    const std::string section = "a.example:443\\Detected";
    store.Add(a_, ProxyConfigStore::Detected, http("p1", 1), nullptr);
    store.Add(a_, ProxyConfigStore::Detected, http("p2", 2), nullptr);
    store.Add(a_, ProxyConfigStore::Detected, http("p3", 3), nullptr);
    EXPECT_EQ(db->readValue("Proxy", "", section + "\\3"), "PROXY p3:3");

    // Re-adding a listed proxy moves it last and renumbers from 1.
    store.Add(a_, ProxyConfigStore::Detected, http("p1", 1), nullptr);
    EXPECT_EQ(db->readValue("Proxy", "", section + "\\1"), "PROXY p2:2");
    EXPECT_EQ(db->readValue("Proxy", "", section + "\\2"), "PROXY p3:3");
    EXPECT_EQ(db->readValue("Proxy", "", section + "\\3"), "PROXY p1:1");

    // An unreadable entry keeps its number: a new entry never lands on it.
    db->writeValue("Proxy", "GARBAGE", section + "\\2", 1);
    store.Add(a_, ProxyConfigStore::Detected, socks("s", 1080), nullptr);
    EXPECT_EQ(db->readValue("Proxy", "", section + "\\2"), "GARBAGE");
    EXPECT_EQ(db->readValue("Proxy", "", section + "\\4"), "SOCKS s:1080");

    std::vector<StoredProxy> got;
    store.Get(a_, ProxyConfigStore::Detected, got);
    EXPECT_EQ(pacs(got), (std::vector<std::string>{"PROXY p2:2", "PROXY p1:1", "SOCKS s:1080"}));
}

TEST_F(ProxyStoreTest, RemoveMatchesDirectWhateverItsHost)
{
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    db->writeValue("Proxy", "DIRECT", "a.example:443\\Detected\\1", 1);
    db->writeValue("Proxy", "PROXY p:1", "a.example:443\\Detected\\2", 1);
    db->writeValue("Proxy", "DIRECT", "a.example:443\\Detected\\3", 1);
    const ProxySpec otherDirect(ProxySpec::kDirect, HostPortPair("x", 9));
    store.Remove(a_, ProxyConfigStore::Detected, &otherDirect);
    std::vector<StoredProxy> got;
    store.Get(a_, ProxyConfigStore::Detected, got);
    EXPECT_EQ(pacs(got), (std::vector<std::string>{"PROXY p:1"}));
    EXPECT_EQ(db->readValue("Proxy", "", "a.example:443\\Detected\\1"), "PROXY p:1");

    store.Add(a_, ProxyConfigStore::LastGood, http("p", 1), nullptr);
    const ProxySpec wrongPort = http("p", 2);
    store.Remove(a_, ProxyConfigStore::LastGood, &wrongPort);
    EXPECT_EQ(db->readValue("Proxy", "", "a.example:443\\LastGood"), "PROXY p:1");
    store.Remove(a_, ProxyConfigStore::LastGood, nullptr);
    EXPECT_EQ(db->readValue("Proxy", "", "a.example:443\\LastGood"), "");
}

TEST_F(ProxyStoreTest, MemoryCandidatesAndResults)
{
    auto db = open();
    {
        ProxyMemory memory(db.get(), 'n');
        auto c = memory.candidates({a_, b_});
        ASSERT_EQ(c.size(), 2u);
        EXPECT_TRUE(c[0].proxy.isDirect() && c[0].destination == a_ && !c[0].credential);
        EXPECT_TRUE(c[1].proxy.isDirect() && c[1].destination == b_);

        memory.store().Add(a_, ProxyConfigStore::GlobalManual, http("g", 8080), nullptr);
        memory.recordResult(ProxyCandidate(socks("s", 1080), a_), 0);
        memory.recordResult(ProxyCandidate(http("auth", 3128), a_), 102);
        c = memory.candidates({a_, b_});
        std::vector<std::string> got;
        for (const auto& x : c)
            got.push_back(x.proxy.toURI() + "@" + x.destination.toString());
        EXPECT_EQ(got, (std::vector<std::string>{"g:8080@a.example:443", "g:8080@b.example:443",
                                                 "socks4://s:1080@a.example:443", "auth:3128@a.example:443",
                                                 "direct://@a.example:443", "direct://@b.example:443"}));
        // 102 makes a proxy detected but never last good.
        std::vector<StoredProxy> lastGood;
        memory.store().Get(a_, ProxyConfigStore::LastGood, lastGood);
        EXPECT_EQ(pacs(lastGood), (std::vector<std::string>{"SOCKS s:1080"}));

        // A failure removes it from last good; detected keeps it a while.
        memory.recordResult(ProxyCandidate(socks("s", 1080), a_), 111);
        lastGood.clear();
        memory.store().Get(a_, ProxyConfigStore::LastGood, lastGood);
        EXPECT_TRUE(lastGood.empty());
    }
    EXPECT_EQ(db->readValue("Proxy", "", "a.example:443\\Detected\\1"), "SOCKS s:1080");
}

// Failures behind a proxy that did its part (TLS with the appliance, its
// answers, a 5xx to CONNECT) never count against the proxy; its own do.
TEST_F(ProxyStoreTest, OnlyTheProxysOwnFailuresCount)
{
    struct Case {
        int code;
        bool targetSide;
        bool kept;
    } cases[] = {
        {101, false, true}, {201, false, true}, {202, false, true}, {301, false, true}, {302, false, true},
        {303, false, true}, {100, true, true},  {100, false, false}, {111, false, false}, {103, false, false},
    };
    for (const Case& c : cases) {
        auto db = open();
        ProxyMemory memory(db.get(), 'n');
        const ProxyCandidate proxy(http("p" + std::to_string(c.code) + (c.targetSide ? "t" : ""), 3128), a_);
        memory.recordResult(proxy, 0);
        for (int i = 0; i < ProxyConfigStore::kMaxDetectedFailures + 1; ++i)
            memory.recordResult(proxy, c.code, c.targetSide);
        std::vector<StoredProxy> detected;
        memory.store().Get(a_, ProxyConfigStore::Detected, detected);
        const StoredProxy* found = nullptr;
        for (const StoredProxy& e : detected)
            if (net::ProxySpec::compare(e.proxy, proxy.proxy) == 0)
                found = &e;
        EXPECT_EQ(found != nullptr, c.kept) << c.code << " " << c.targetSide;
        if (c.kept && found != nullptr) {
            EXPECT_EQ(found->failures, 0) << c.code;
        }
        std::vector<StoredProxy> lastGood;
        memory.store().Get(a_, ProxyConfigStore::LastGood, lastGood);
        for (const StoredProxy& e : lastGood)  // any failure still ends "last good"
            EXPECT_NE(net::ProxySpec::compare(e.proxy, proxy.proxy), 0) << c.code;
    }
}

TEST_F(ProxyStoreTest, DetectedProxyThatKeepsFailingIsDropped)
{
    auto db = open();
    ProxyMemory memory(db.get(), 'n');
    const ProxyCandidate bad(http("bad", 3128), a_);
    const ProxyCandidate good(http("good", 3128), a_);
    memory.recordResult(bad, 0);
    memory.recordResult(good, 0);
    for (int i = 0; i < ProxyConfigStore::kMaxDetectedFailures - 1; ++i) {
        memory.recordResult(bad, 111);
        memory.recordResult(bad, 101);  // cancelled: not the proxy's fault
    }
    std::vector<StoredProxy> detected;
    memory.store().Get(a_, ProxyConfigStore::Detected, detected);
    EXPECT_EQ(detected.size(), 2u);
    memory.recordResult(bad, 111);
    detected.clear();
    memory.store().Get(a_, ProxyConfigStore::Detected, detected);
    EXPECT_EQ(pacs(detected), (std::vector<std::string>{"PROXY good:3128"}));

    // Working again resets the count.
    memory.recordResult(good, 111);
    memory.recordResult(good, 0);
    detected.clear();
    memory.store().Get(a_, ProxyConfigStore::Detected, detected);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].failures, 0);
}

TEST_F(ProxyStoreTest, ImportCopiesLastGoodAndDetected)
{
    CINIFileConfigDB other(dir_.file("child.ini"));
    {
        ProxyConfigStore childStore(&other, 'n');
        childStore.Add(a_, ProxyConfigStore::LastGood, http("lg", 1), nullptr);
        childStore.Add(a_, ProxyConfigStore::Detected, http("d1", 1), nullptr);
        childStore.Add(a_, ProxyConfigStore::Detected, http("d2", 1), cred("u", "pw"));
        childStore.Add(a_, ProxyConfigStore::Manual, http("m", 1), nullptr);
    }
    auto db = open();
    ProxyMemory memory(db.get(), 'n');
    memory.importFrom({a_}, &other);
    std::vector<StoredProxy> lg, det, man;
    memory.store().Get(a_, ProxyConfigStore::LastGood, lg);
    memory.store().Get(a_, ProxyConfigStore::Detected, det);
    memory.store().Get(a_, ProxyConfigStore::Manual, man);
    EXPECT_EQ(pacs(lg), (std::vector<std::string>{"PROXY lg:1"}));
    EXPECT_EQ(pacs(det), (std::vector<std::string>{"PROXY d1:1", "PROXY d2:1"}));
    ASSERT_EQ(det.size(), 2u);
    ASSERT_TRUE(det[1].credential);
    EXPECT_EQ(passwordOf(det[1].credential), "pw");
    EXPECT_TRUE(man.empty());
}

// A proxy that works again and is already stored so leaves the file alone
// (a rewrite would protect the credential anew, so the text would change).
TEST_F(ProxyStoreTest, RepeatedSuccessWritesNothing)
{
    auto db = open();
    ProxyMemory memory(db.get(), 'n');
    const ProxyCandidate good(http("p", 3128), a_, cred("u", "pw"));
    memory.recordResult(good, 0);
    {
        // Precondition of this test: storing the same entry again changes the text.
        memory.store().Add(b_, ProxyConfigStore::LastGood, http("p", 3128), cred("u", "pw"));
        const std::string second = file();
        memory.store().Add(b_, ProxyConfigStore::LastGood, http("p", 3128), cred("u", "pw"));
        ASSERT_NE(file(), second);
    }
    const std::string text = file();
    memory.recordResult(ProxyCandidate(http("p", 3128), a_, cred("u", "pw")), 0);
    memory.recordResult(good, 102);
    EXPECT_EQ(file(), text);
    // Another credential is a change.
    memory.recordResult(ProxyCandidate(http("p", 3128), a_, cred("u", "other")), 0);
    EXPECT_NE(file(), text);
    std::vector<StoredProxy> detected;
    memory.store().Get(a_, ProxyConfigStore::Detected, detected);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(passwordOf(detected[0].credential), "other");
}

// Without the protected-value codec a credential is left out, never
// written in the clear, and the entry itself is kept.
TEST_F(ProxyStoreTest, CredentialThatCannotBeProtectedIsLeftOut)
{
    config::setSecureValueCodec(nullptr);
    auto db = open();
    ProxyConfigStore store(db.get(), 'n');
    LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
    store.Add(a_, ProxyConfigStore::Manual, http("p", 3128), cred("erin", "nocodecpw"));
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "Unable to store the proxy credential in a.example:443\\Manual"), 1u);
    EXPECT_EQ(file().find("nocodecpw"), std::string::npos);
    EXPECT_EQ(file().find("erin"), std::string::npos);
    std::vector<StoredProxy> got;
    store.Get(a_, ProxyConfigStore::Manual, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].credential);
}
