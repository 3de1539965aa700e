// Real proxies and a Kerberos realm for the proxy-authentication tests, each
// started in a temporary directory on a loopback port chosen at run time and
// stopped when the object goes.
#pragma once

#include "connection/tests/proxy_test_util.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace proxytest {

// Gives the daemon's user the temporary directory (squid drops to "proxy").
inline void giveTo(const std::string& dir, const char* user)
{
    if (::geteuid() != 0 || ::getpwnam(user) == nullptr)
        return;
    tlstest::run("chown -R " + std::string(user) + ":" + user + " " + dir + " && chmod 755 " + dir);
}

// A temporary MIT Kerberos realm ZV.TEST: alice (password "userpw") with a
// ticket in the process's KRB5CCNAME, and HTTP/localhost in a keytab.
class KerberosRealm {
public:
    KerberosRealm()
    {
        if (!tlstest::run("command -v krb5kdc && command -v kdb5_util && command -v kadmin.local && command -v kinit"))
            return;
        const std::string d = dir_.path();
        ::chmod(d.c_str(), 0755);
        for (int attempt = 0; attempt < 3 && !ok_; ++attempt)
            ok_ = start(freePort());
    }
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_.path(); }
    std::string keytab() const { return dir_.file("http.keytab"); }
    std::string krb5conf() const { return dir_.file("krb5.conf"); }
    bool kinit() const { return tlstest::run("echo userpw | kinit alice@ZV.TEST"); }
    bool kdestroy() const { return tlstest::run("kdestroy"); }

private:
    bool start(uint16_t port)
    {
        const std::string d = dir_.path();
        const std::string p = std::to_string(port);
        tlstest::writeFile(d + "/krb5.conf",
                           "[libdefaults]\n default_realm = ZV.TEST\n dns_lookup_kdc = false\n"
                           " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
                           " udp_preference_limit = 1\n[realms]\n ZV.TEST = {\n  kdc = 127.0.0.1:" + p +
                               "\n }\n[domain_realm]\n localhost = ZV.TEST\n");
        tlstest::writeFile(d + "/kdc.conf", "[kdcdefaults]\n kdc_ports = " + p + "\n kdc_tcp_ports = " + p +
                                                "\n[realms]\n ZV.TEST = {\n  database_name = " + d +
                                                "/principal\n  key_stash_file = " + d + "/stash\n  acl_file = " + d +
                                                "/kadm5.acl\n  kdc_ports = " + p + "\n  kdc_tcp_ports = " + p +
                                                "\n }\n[logging]\n kdc = STDERR\n");
        tlstest::writeFile(d + "/kadm5.acl", "");
        ::setenv("KRB5_CONFIG", (d + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5_KDC_PROFILE", (d + "/kdc.conf").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + d + "/ccache").c_str(), 1);
        tlstest::run("rm -f " + d + "/principal* " + d + "/stash " + d + "/http.keytab");
        if (!tlstest::run("kdb5_util create -s -r ZV.TEST -P masterpw") ||
            !tlstest::run("kadmin.local -q 'addprinc -pw userpw alice'") ||
            !tlstest::run("kadmin.local -q 'addprinc -randkey HTTP/localhost'") ||
            !tlstest::run("kadmin.local -q 'ktadd -k " + d + "/http.keytab HTTP/localhost'"))
            return false;
        ::chmod((d + "/http.keytab").c_str(), 0644);
        kdc_ = std::make_unique<Child>(std::vector<std::string>{"krb5kdc", "-n"});
        if (kdc_->waitFor("commencing operation").empty()) {
            kdc_.reset();
            return false;
        }
        return kinit();
    }

    TempDir dir_;
    std::unique_ptr<Child> kdc_;
    bool ok_ = false;
};

// squid with the given auth_param lines ("negotiate", "ntlm", "basic" in
// that order); basic checks alice/wonder from an htpasswd file.
class Squid {
public:
    Squid(bool negotiate, bool ntlm, bool basic, const KerberosRealm* realm = nullptr, bool ipv6 = false)
    {
        if (!tlstest::run("command -v squid"))
            return;
        const std::string d = dir_.path();
        tlstest::run("(printf 'alice:%s\\n' \"$(openssl passwd -apr1 wonder)\" > " + d + "/htpasswd)");
        // The test peers listen on 127.0.0.1 only, and squid keeps just the
        // last /etc/hosts line for a name: Debian's stock "::1 localhost"
        // would send every tunnel to "localhost" to ::1. Its own file pins it.
        tlstest::writeFile(d + "/hosts", "127.0.0.1 localhost\n");
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const uint16_t port = freePort();
            std::string conf = (ipv6 ? "http_port [::1]:" : "http_port 127.0.0.1:") + std::to_string(port) +
                               "\npid_filename " + d +
                               "/squid.pid\ncache_effective_user proxy\ncache deny all\ncache_mem 8 MB\n"
                               "access_log stdio:" + d + "/access.log\nbuffered_logs off\ncache_log " + d +
                               "/cache.log\ncache_store_log none\nshutdown_lifetime 1 seconds\ncoredump_dir " + d +
                               "\npinger_enable off\nhosts_file " + d + "/hosts\n";
            if (negotiate && realm != nullptr)
                conf += "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " + realm->keytab() +
                        " -s HTTP/localhost@ZV.TEST\nauth_param negotiate children 2\n";
            if (ntlm)
                conf += "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 2\n";
            if (basic)
                conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                        "/htpasswd\nauth_param basic children 2\nauth_param basic realm zv\n";
            conf += "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
            tlstest::writeFile(d + "/squid.conf", conf);
            giveTo(d, "proxy");
            if (realm != nullptr)
                giveTo(realm->dir(), "proxy");
            child_ = std::make_unique<Child>(std::vector<std::string>{"squid", "-N", "-d", "1", "-f", d + "/squid.conf"});
            if (!child_->waitFor("Accepting HTTP Socket connections").empty() && acceptsConnections(port, 20000, ipv6))
                port_ = port;
            else
                child_.reset();
        }
    }
    ~Squid() { child_.reset(); }
    uint16_t port() const { return port_; }
    std::string accessLog() const { return tlstest::readFile(dir_.file("access.log")); }
    std::string output() const { return (child_ ? child_->output() : std::string()) + tlstest::readFile(dir_.file("cache.log")); }
    // squid writes a tunnel's line once the tunnel has ended: wait for it.
    bool accessLogHas(const std::string& needle, int timeoutMs = 15000) const
    {
        const int64_t end = clocks::monotonicMs() + timeoutMs;
        while (accessLog().find(needle) == std::string::npos) {
            if (clocks::monotonicMs() > end)
                return false;
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 50);
        }
        return true;
    }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    uint16_t port_ = 0;
};

// tinyproxy with BasicAuth alice/wonder.
class Tinyproxy {
public:
    Tinyproxy()
    {
        if (!tlstest::run("command -v tinyproxy"))
            return;
        const std::string d = dir_.path();
        ::chmod(d.c_str(), 0755);
        for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
            const uint16_t port = freePort();
            tlstest::writeFile(d + "/tp.conf", "Port " + std::to_string(port) +
                                                   "\nListen 127.0.0.1\nTimeout 30\nPidFile \"" + d +
                                                   "/tp.pid\"\nMaxClients 10\nAllow 127.0.0.1\n"
                                                   "BasicAuth alice wonder\n");
            child_ = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", d + "/tp.conf"});
            if (!child_->waitFor("listening on fd").empty())
                port_ = port;
            else
                child_.reset();
        }
    }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    uint16_t port_ = 0;
};

}  // namespace proxytest
