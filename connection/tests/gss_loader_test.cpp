// The GSS-API loader against stand-in libraries, the OID values and the
// exception texts.
#include "connection/GSSOID.h"
#include "connection/tests/hex_text.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using GSS::OID;

namespace {

std::string fake(const char* name) { return std::string(ZV_FAKE_GSS_DIR) + "/lib" + name + ".so"; }

using conntest::hex;

// Runs the probe with ZORVAN_GSSAPI_LIB set to value, as the given user id
// (-1: this process's own), and returns its output.
std::string probe(const std::string& value, int uid, const std::string& exe = ZV_GSS_PROBE)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (uid >= 0 && (::setgid(gid_t(uid)) != 0 || ::setuid(uid_t(uid)) != 0))
            ::_exit(125);
        const std::string env = "ZORVAN_GSSAPI_LIB=" + value;
        char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>("ASAN_OPTIONS=detect_leaks=0"),
                              nullptr};
        ::execve(exe.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace

TEST(GssLoader, EnvironmentLibraryOnlyForUnprivilegedProcesses)
{
    const std::string noOptional = fake("fakegss_nooptional");
    if (::geteuid() == 0) {
        // Root ignores the variable and takes the list.
        const std::string asRoot = probe(noOptional, -1);
        EXPECT_EQ(asRoot.find("loaded=" + noOptional), std::string::npos) << asRoot;
        // nobody may pick a library. The build tree may lie under a home no
        // other user may enter, so nobody runs copies of the probe and the
        // library from a directory it can reach.
        namespace fs = std::filesystem;
        zvtest::TempDir reachable{"zvgss"};
        const std::string exe = reachable.path() + "/probe";
        const std::string library = reachable.path() + "/libfakegss_nooptional.so";
        std::error_code ec;
        fs::copy_file(ZV_GSS_PROBE, exe, ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::copy_file(noOptional, library, ec);
        ASSERT_FALSE(ec) << ec.message();
        const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        for (const std::string& path : {reachable.path(), exe, library})
            fs::permissions(path, open, ec);
        const std::string asUser = probe(library, 65534, exe);
        if (asUser.find("loaded=") == std::string::npos)
            GTEST_SKIP() << "cannot run the probe as an unprivileged user: " << asUser;
        EXPECT_NE(asUser.find("loaded=" + library + "\n"), std::string::npos) << asUser;
        // The required entries are there, yet names need the optional one.
        EXPECT_NE(asUser.find("available=1"), std::string::npos) << asUser;
        EXPECT_NE(asUser.find("error=gss_inquire_mechs_for_name missing"), std::string::npos) << asUser;
        EXPECT_NE(asUser.find("major=1048576"), std::string::npos) << asUser;
        // A relative name would be searched for by the loader: ignored.
        const std::string relative = probe("libfakegss_nooptional.so", 65534, exe);
        EXPECT_EQ(relative.find("fakegss"), std::string::npos) << relative;
    } else {
        const std::string asUser = probe(noOptional, -1);
        EXPECT_NE(asUser.find("loaded=" + noOptional + "\n"), std::string::npos) << asUser;
    }
}

TEST(GssLoader, CandidateListAndEnvironmentRules)
{
    const std::vector<std::string> list = {"libgssapi_krb5.so.2", "libgssapi.so.4",    "libgssapi.so.1",
                                           "libgss.so",           "libgssapi_krb5.so", "libgssapi.so"};
    EXPECT_EQ(GSSLibrary::candidatesFor(nullptr, false), list);
    std::vector<std::string> withEnv = list;
    withEnv.insert(withEnv.begin(), "/opt/gss/libgssapi.so");
    EXPECT_EQ(GSSLibrary::candidatesFor("/opt/gss/libgssapi.so", false), withEnv);
    // Privileged processes and names the loader would search for are ignored.
    EXPECT_EQ(GSSLibrary::candidatesFor("/opt/gss/libgssapi.so", true), list);
    EXPECT_EQ(GSSLibrary::candidatesFor("libevil.so", false), list);
    EXPECT_EQ(GSSLibrary::candidatesFor("./libevil.so", false), list);
    EXPECT_EQ(GSSLibrary::candidatesFor("", false), list);
}

TEST(GssLoader, FirstOpenableCandidateIsUsed)
{
    GSSLibrary full({fake("fakegss_full"), fake("fakegss_nocompare")});
    EXPECT_TRUE(full.loaded());
    EXPECT_EQ(full.loadedName(), fake("fakegss_full"));
    EXPECT_EQ(full.openAttempts(), 1);
    EXPECT_TRUE(full.requiredPresent());
    EXPECT_TRUE(full.gss_import_sec_context.present());

    // A missing file is passed over like any list entry.
    GSSLibrary second({"/nonexistent/libgssapi.so", fake("fakegss_full")});
    EXPECT_EQ(second.loadedName(), fake("fakegss_full"));
    EXPECT_EQ(second.openAttempts(), 2);

    GSSLibrary none({"/nonexistent/a.so", "/nonexistent/b.so"});
    EXPECT_FALSE(none.loaded());
    EXPECT_FALSE(none.requiredPresent());
    EXPECT_FALSE(none.gss_init_sec_context.present());
    EXPECT_EQ(none.openAttempts(), 2);
}

TEST(GssLoader, MarkerSymbolsAndMissingEntries)
{
    // Both markers: closed and skipped; one marker only: accepted.
    GSSLibrary markers({fake("fakegss_markers"), fake("fakegss_onemarker")});
    EXPECT_EQ(markers.loadedName(), fake("fakegss_onemarker"));
    EXPECT_TRUE(markers.requiredPresent());

    GSSLibrary noOptional({fake("fakegss_nooptional")});
    EXPECT_TRUE(noOptional.requiredPresent());
    EXPECT_FALSE(noOptional.gss_inquire_mechs_for_name.present());
    EXPECT_FALSE(noOptional.gss_inquire_names_for_mech.present());

    GSSLibrary noCompare({fake("fakegss_nocompare")});
    EXPECT_FALSE(noCompare.requiredPresent());
    EXPECT_TRUE(noCompare.gss_init_sec_context.present());
}

TEST(GssLoader, InstanceIsBuiltOnceAcrossThreads)
{
    GSSLibrary* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&s] { s = &GSSLibrary::instance(); });
    for (auto& t : threads)
        t.join();
    for (auto* s : seen)
        EXPECT_EQ(s, seen[0]);
}

TEST(GssExceptions, TextsFromTheLibrary)
{
    GSSLibrary lib({fake("fakegss_full")});
    GSS::NativeGSSException e(lib, GSS::GSS_S_UNAVAILABLE, 5, "gss_init_sec_context");
    EXPECT_EQ(e.majorStatusText(), "major unavailable\n");
    EXPECT_EQ(e.message(), "gss_init_sec_context\nminor one\nminor two\n");
    EXPECT_EQ(e.major(), GSS::GSS_S_UNAVAILABLE);
    EXPECT_EQ(e.minor(), 5u);
    EXPECT_STREQ(e.what(), std::exception().what());

    GSSLibrary noDisplay({fake("fakegss_nodisplay")});
    GSS::NativeGSSException bare(noDisplay, 0x00020000u, 0, "gss_import_name");
    EXPECT_EQ(bare.majorStatusText(), "gss_display_status unavailable");
    EXPECT_EQ(bare.message(), "gss_import_name");
}

TEST(GssExceptions, MajorCodeNames)
{
    GSSLibrary none(std::vector<std::string>{});
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "BAD_BINDINGS"}, {3, "BAD_NAME"},   {11, "FAILURE"},   {16, "UNAVAILABLE"},
        {22, "GAP_TOKEN"},   {0, "0"},          {23, "23"},        {0x00100000u, "1048576"}};
    for (auto [value, name] : cases)
        EXPECT_EQ(GSS::NativeGSSException(none, value, 0, "x").majorCodeName(), name) << value;
}

TEST(GssOid, DottedAndDerForms)
{
    struct Case {
        const char* dotted;
        std::vector<uint64_t> arcs;
        const char* der;
        bool valid;
    };
    const Case cases[] = {
        {"1.3.6.1.5.5.2", {1, 3, 6, 1, 5, 5, 2}, "2b0601050502", true},
        {"1.2.840.113554.1.2.1.4", {1, 2, 840, 113554, 1, 2, 1, 4}, "2a864886f712010201" "04", true},
        {"1.2.", {1, 2}, "2a", true},
        {"1..2", {1, 0, 2}, "2802", true},
        {"1.2.268435456", {1, 2, 268435456}, "2a", false},
        {"1.2.268435455", {1, 2, 268435455}, "2affffff7f", true},
        {"1", {1}, "", false},
        {" 1. 2x.3", {1, 2, 3}, "2a03", true},
    };
    for (const Case& c : cases) {
        const OID o(c.dotted, false);
        EXPECT_EQ(o.arcs(), c.arcs) << c.dotted;
        EXPECT_EQ(o.dotted(), c.dotted);
        EXPECT_EQ(hex(o.der()), c.der) << c.dotted;
        EXPECT_EQ(o.valid(), c.valid) << c.dotted;
    }
    EXPECT_EQ(GSS::hostBasedServiceOID().der(), std::string("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04", 10));
    const OID back(GSS::hostBasedServiceOID().der(), true);
    EXPECT_EQ(back.dotted(), "1.2.840.113554.1.2.1.4");
    EXPECT_TRUE(back.valid());
    // A last group without its end byte is not a valid encoding.
    const OID cut(std::string("\x2a\x86", 2), true);
    EXPECT_FALSE(cut.valid());
    EXPECT_EQ(cut.dotted(), "1.2");
    EXPECT_TRUE(OID().empty());
    EXPECT_TRUE(OID("", false).empty());
    EXPECT_TRUE(OID("", true).empty());
}

TEST(GssOid, SafeOidRecords)
{
    GSS::SafeOID empty{OID()};
    EXPECT_EQ(empty.get(), nullptr);
    GSS::SafeOID spnego(GSS::spnegoOID());
    ASSERT_NE(spnego.get(), nullptr);
    EXPECT_EQ(spnego.get()->length, 6u);
    EXPECT_EQ(std::string(static_cast<const char*>(spnego.get()->elements), 6), GSS::spnegoOID().der());
    GSS::SafeOID copy(spnego.get());
    EXPECT_EQ(copy.value().dotted(), "1.3.6.1.5.5.2");
    EXPECT_NE(copy.get()->elements, spnego.get()->elements);
    GSS::SafeOID none(static_cast<const GSS::gss_OID_desc_struct*>(nullptr));
    EXPECT_EQ(none.get(), nullptr);
}
