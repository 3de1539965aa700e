// script_signtool: checks the code signature of an installer before the
// client starts it, and signs installers for the people who publish them.
//
//   script_signtool usable
//   script_signtool verify --cacerts CA.pem --in INSTALLER
//   script_signtool sign --signer CERT.pem --key KEY.pem [--chain CERTS.pem] --in FILE --out SIGNED
//
// Exit status 0 means yes (usable, verified, signed); 1 a refusal or
// failure; 2 a usage error.
#include "session/update/CodeSign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns one verb and its options into a call of the codesign functions and an exit status. main
// answers "usable" itself and hands the remaining words as a name/value map to the verify or sign
// command, which checks the set of options before it touches a file. Results of usable and verify
// go to standard output, usage and signing errors to standard error. Signing reads its inputs into
// memory first and writes the target last, so a failure on the way leaves an existing target as it
// was.
int usage()
{
    std::fprintf(stderr,
                 "usage: script_signtool usable\n"
                 "       script_signtool verify --cacerts CA.pem --in INSTALLER\n"
                 "       script_signtool sign --signer CERT.pem --key KEY.pem [--chain CERTS.pem] --in FILE "
                 "--out SIGNED\n");
    return 2;
}

bool readWhole(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // read gives 0 at the end of the file and a negative value on an error, so this tells a
    // complete read from a broken one. An empty file counts as success.
    return n == 0;
}

// Written beside the target and renamed over it, so a reader never sees half.
bool writeWhole(const std::string& path, const std::string& data, mode_t mode)
{
    const std::string tmp = path + ".tmp-signtool";
    // O_EXCL refuses a temporary file that already exists, so two runs for one target cannot write
    // into the same one.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked; done counts what is out and the next call starts
        // there.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // close can still report a write error, so it is checked before the rename replaces the old
    // target.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// "--name value" pairs; false on anything else or a repeated name.
bool parseOptions(int argc, char** argv, int from, std::map<std::string, std::string>& out)
{
    for (int i = from; i < argc; i += 2) {
        const std::string name = argv[i];
        // rfind from position 0 matches only at the start of the word. A last "--in" without a
        // value ends here too.
        if (name.rfind("--", 0) != 0 || i + 1 >= argc || out.count(name))
            return false;
        out[name] = argv[i + 1];
    }
    return true;
}

int cmdVerify(const std::map<std::string, std::string>& o)
{
    // Two entries with both names present leave no room for an unknown third one.
    if (o.size() != 2 || !o.count("--cacerts") || !o.count("--in"))
        return usage();
    const update::codesign::Result r = update::codesign::verifyFile(o.at("--in"), o.at("--cacerts"));
    if (!r.ok) {
        std::printf("verification failed: %s\n", r.message.c_str());
        return 1;
    }
    std::printf("verification passed: %s\n", r.message.c_str());
    return 0;
}

int cmdSign(const std::map<std::string, std::string>& o)
{
    for (const auto& [k, v] : o)
        if (k != "--signer" && k != "--key" && k != "--chain" && k != "--in" && k != "--out")
            return usage();
    if (!o.count("--signer") || !o.count("--key") || !o.count("--in") || !o.count("--out"))
        return usage();
    std::string cert, key, chain, payload;
    for (const auto& [name, text] : {std::pair<const char*, std::string*>{"--signer", &cert}, {"--key", &key},
                                     {"--in", &payload}}) {
        if (!readWhole(o.at(name), *text)) {
            std::fprintf(stderr, "script_signtool: cannot read %s: %s\n", o.at(name).c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (o.count("--chain") && !readWhole(o.at("--chain"), chain)) {
        std::fprintf(stderr, "script_signtool: cannot read %s\n", o.at("--chain").c_str());
        return 1;
    }
    struct stat st {};
    // The signed file takes over the input's permission bits, but never write permission for group
    // or others: 0775 becomes 0755. The umask of the process still applies when the file is
    // created.
    const mode_t mode = ::stat(o.at("--in").c_str(), &st) == 0 ? (st.st_mode & 0755) : 0644;
    try {
        const std::string out = update::codesign::signedFile(payload, cert, key, chain);
        if (!writeWhole(o.at("--out"), out, mode)) {
            std::fprintf(stderr, "script_signtool: cannot write %s: %s\n", o.at("--out").c_str(),
                         std::strerror(errno));
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "script_signtool: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string verb = argv[1];
    if (verb == "usable") {
        if (argc != 2)
            return usage();
        std::string error;
        if (!update::codesign::selfTest(error)) {
            std::printf("not usable: %s\n", error.c_str());
            return 1;
        }
        std::printf("usable\n");
        return 0;
    }
    std::map<std::string, std::string> options;
    if (!parseOptions(argc, argv, 2, options))
        return usage();
    if (verb == "verify")
        return cmdVerify(options);
    if (verb == "sign")
        return cmdSign(options);
    // An unknown verb arrives here only when its options were well formed; otherwise parseOptions
    // has already led to the same status 2.
    return usage();
}
