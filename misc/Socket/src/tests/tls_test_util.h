// Helpers of the TLS and HTTP tests: child processes that are always reaped,
// a fresh temporary directory, and certificates made with openssl.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "misc/util/clocks.h"
#include "misc/util/tests/temp_dir.h"

namespace tlstest {

// The program ignores SIGPIPE at start-up; so do these tests, where TLS
// writes may meet a peer that has already gone.
inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

using TempDir = zvtest::TempDir;

inline bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A child whose stdin stays open (s_server quits at its end) and whose
// stdout and stderr are read through one pipe. Killed and reaped when done.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& directory = std::string())
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (!directory.empty() && ::chdir(directory.c_str()) != 0)
                ::_exit(126);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() { stop(); }

    void stop()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (stdout_ >= 0)
            ::close(stdout_);
        stdout_ = -1;
    }

    // Reads output until the pattern's first group is found; empty on time-out.
    std::string waitFor(const std::string& pattern, int timeoutMs = 20000)
    {
        const std::regex re(pattern);
        const int64_t end = clocks::monotonicMs() + timeoutMs;
        for (;;) {
            std::smatch m;
            if (std::regex_search(output_, m, re))
                return m.size() > 1 ? m[1].str() : m[0].str();
            const int64_t left = end - clocks::monotonicMs();
            if (left <= 0 || stdout_ < 0)
                return std::string();
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0)
                return std::string();
            output_.append(buffer, static_cast<size_t>(n));
        }
    }
    void send(const std::string& text)
    {
        if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) < 0) {
        }
    }
    const std::string& output() const { return output_; }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
};

// openssl s_server on a port of the kernel's choice; the port is read from
// its "ACCEPT" line (0 when it did not come up).
inline uint16_t startServer(Child*& child, std::vector<std::string> args, const std::string& directory = "")
{
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    child = new Child(argv, directory);
    const std::string port = child->waitFor("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    return port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
}

// Keys and certificates, made once per process into one directory:
// ca (trusted root), server (localhost + 127.0.0.1, from ca), wrongname,
// noip (localhost only), expired, selfsigned, and rogue (from an untrusted
// root). ca.der is the root in DER.
class Certificates {
public:
    static Certificates& get()
    {
        static Certificates instance;
        return instance;
    }
    bool ok() const { return ok_; }
    std::string pem(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }
    std::string der(const std::string& name) const { return readFile(dir_.file(name + ".der")); }
    const std::string& directory() const { return dir_.path(); }

private:
    Certificates()
    {
        const std::string d = dir_.path();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ok_ = run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
                  "/ca.pem -days 30 -subj /CN=ZvTestRoot -addext keyUsage=critical,keyCertSign,cRLSign") &&
              run("openssl req -x509" + ec + "-keyout " + d + "/rogueca.key -out " + d +
                  "/rogueca.pem -days 30 -subj /CN=ZvRogueRoot") &&
              run("openssl x509 -in " + d + "/ca.pem -outform DER -out " + d + "/ca.der") &&
              leaf("server", "ca", "DNS:localhost,IP:127.0.0.1", "30") &&
              leaf("wrongname", "ca", "DNS:other.example", "30") && leaf("noip", "ca", "DNS:localhost", "30") &&
              leaf("expired", "ca", "DNS:localhost,IP:127.0.0.1", "-1") &&
              leaf("rogue", "rogueca", "DNS:localhost,IP:127.0.0.1", "30") &&
              run("openssl x509 -in " + d + "/server.pem -outform DER -out " + d + "/server.der") &&
              run("openssl x509 -in " + d + "/noip.pem -outform DER -out " + d + "/noip.der") &&
              run("openssl x509 -in " + d + "/rogueca.pem -outform DER -out " + d + "/rogueca.der") &&
              run("openssl req -x509" + ec + "-keyout " + d + "/selfsigned.key -out " + d +
                  "/selfsigned.pem -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    }

    bool leaf(const std::string& name, const std::string& ca, const std::string& san, const std::string& days)
    {
        const std::string d = dir_.path();
        writeFile(d + "/" + name + ".ext", "subjectAltName=" + san + "\n");
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
                   ".key -out " + d + "/" + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" +
                   ca + ".key -CAcreateserial -out " + d + "/" + name + ".pem -days " + days + " -extfile " + d + "/" +
                   name + ".ext");
    }

    TempDir dir_;
    bool ok_ = false;
};

}  // namespace tlstest
