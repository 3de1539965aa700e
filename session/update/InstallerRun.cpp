/*
 * Verifies a downloaded installer and starts it, either detached or in the foreground with its
 * output collected. verifyAndStartInstaller drives the rest: it probes the signing tool, copies
 * the file into a StagingDir while hashing it, has the tool check the copy, then hashes the copy
 * again before handing it to startDetached or runForeground. Both of these fork, and execChild
 * reports a failed exec to the parent as an errno over a pipe. The '#' prefix for .desktop files
 * has to come after the second hash, because it alters the content.
 */
#include "session/update/InstallerRun.h"

#include "logging/blog.h"
#include "misc/util/shexec.h"
#include "session/update/UpdateExchange.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace update {

namespace {

// Owns one descriptor and closes it at scope end, so early returns and throws need no cleanup.
// Copying is deleted because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        // -1 marks it as closed, so a second reset() cannot close a number the system has since
        // given out again.
        fd = -1;
    }
};

// SHA-256 of everything read from fd, optionally copied to `to`.
bool hashStream(int from, int to, std::string& digest)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // EVP_MD_CTX_free accepts null, so this branch serves a failed allocation as well as a
        // failed init.
        EVP_MD_CTX_free(ctx);
        return false;
    }
    // On the heap for the call: as a thread-local array it would be part of
    // every thread's start-up block and touched by every thread the program
    // starts, whether it ever hashes or not.
    std::vector<char> block(1 << 16);
    char* const buf = block.data();
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(from, buf, block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
        // A negative `to` means hash only, as in the second check. Otherwise the same buffer feeds
        // the digest and the copy, so the two agree even if the source file changes during the
        // read.
        if (to >= 0 && !writeAll(to, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok)
        ok = EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    // The digest is raw bytes (32 for SHA-256), not hex text, and the caller's string stays
    // untouched on failure.
    if (ok)
        digest.assign(reinterpret_cast<char*>(md), len);
    return ok;
}

// The owner-only directory that holds the copy; removed when released
// unless kept for a started installer.
class StagingDir {
public:
    // mkdtemp fills in the six X's in place and creates the directory with mode 0700: a base of
    // "/var/tmp" gives "/var/tmp/zvtempfile-" plus six characters. It throws when that fails, so a
    // constructed object has a directory to remove.
    explicit StagingDir(const std::string& base)
    {
        std::string pattern = (base.empty() ? std::string("/tmp") : base);
        if (pattern.back() != '/')
            pattern += '/';
        pattern += "zvtempfile-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("verifyAndStartInstaller -- cannot make a private directory in " + base +
                                     " -- " + std::strerror(errno));
        path_ = pattern;
    }
    ~StagingDir()
    {
        // With an error_code, remove_all reports a filesystem error there instead of throwing out
        // of the destructor.
        std::error_code ec;
        if (!keep_)
            std::filesystem::remove_all(path_, ec);
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    std::string path_;
    // Set once a detached installer is running; from then on the directory outlives this object.
    bool keep_ = false;
};

void restoreDir(const std::string& dir)
{
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        // Nothing to do: the directory is gone; the caller goes on where it is.
    }
}

// Empty when getcwd fails, for instance because the directory was removed; restoreDir takes an
// empty name as nothing to restore.
std::string currentDir()
{
    char buf[8192];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The pointers refer into args, so args must outlive the result and stay unchanged while it is in
// use. Callers build it before fork, since allocating in the child would not be async-signal-safe.
std::vector<char*> toArgv(std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (auto& a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// In a forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(char* const* argv, char* const* shArgv, char* const* envp, int errFd)
{
    // Returns only when the exec failed, so what follows is the failure path.
    execve(argv[0], argv, envp);
    if (errno == ENOEXEC) // a script without "#!": the shell runs it, as execvp would
        execve(shArgv[0], shArgv, envp);
    // Saved first, because write may change errno.
    const int err = errno;
    ssize_t ignored = ::write(errFd, &err, sizeof err);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(127);
}

// Blocks until an errno arrives or the last write end of the pipe is closed. End of file gives 0,
// meaning that no error was reported.
int readExecError(int fd)
{
    int err = 0;
    ssize_t n;
    do
        n = ::read(fd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string out;
    for (const auto& a : argv)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

} // namespace

bool prependHash(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
    // rewrite cannot land in another file.
    Fd f(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0)
        return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        return false;
    const off_t size = st.st_size;
    constexpr off_t kBlock = 4096;
    char buf[kBlock];
    // From the end towards the start, each block written one byte further.
    off_t end = size;
    // Going forwards, writing a block would overwrite the first byte of the next one before it was
    // read. With 10000 bytes, 5904-9999 moves first, then 1808-5903, and end stops at 1808.
    while (end - kBlock >= 0 && end > 0) {
        const off_t at = end - kBlock;
        if (!preadAll(f.fd, buf, kBlock, at) || !pwriteAll(f.fd, buf, kBlock, at + 1))
            return false;
        end = at;
    }
    // The remainder at the front, shorter than a block (1808 bytes in the example). An empty file
    // skips this and ends up as just "#".
    if (end > 0 && (!preadAll(f.fd, buf, static_cast<size_t>(end), 0) ||
                    !pwriteAll(f.fd, buf, static_cast<size_t>(end), 1)))
        return false;
    return pwriteAll(f.fd, "#", 1, 0);
}

int probeSignTool(const std::string& toolPath, std::string& output)
{
    // Only 0 means yes, so a run that leaves status alone counts as a failure.
    int status = 128;
    // A tool that is not there is not run at all (the shell would say 127).
    if (::access(toolPath.c_str(), X_OK) != 0) {
        output = std::string("cannot run ") + toolPath + ": " + std::strerror(errno);
        return 127;
    }
    output = shexec_foreground_args({toolPath, "usable"}, &status, false, true);
    return status;
}

int verifyWithSignTool(const std::string& toolPath, const std::string& caFile, const std::string& installer,
                       std::string& output)
{
    int status = 128;
    output = shexec_foreground_args({toolPath, "verify", "--cacerts", caFile, "--in", installer}, &status, false,
                                    true);
    return status;
}

// Forks twice: the middle process opens the new session and exits at once, to be reaped here. The
// grandchild is then adopted by another process, so it leaves no zombie behind in this one, and as
// it is not a session leader it does not pick up a controlling terminal.
bool startDetached(const std::vector<std::string>& argvIn)
{
    if (argvIn.empty())
        return false;
    std::vector<std::string> args = argvIn;
    std::vector<std::string> shArgs = argvIn;
    // The fallback command line for execChild: {"/x/setup", "-q"} becomes {"/bin/sh", "/x/setup",
    // "-q"}.
    shArgs.insert(shArgs.begin(), "/bin/sh");
    std::vector<char*> argv = toArgv(args);
    std::vector<char*> shArgv = toArgv(shArgs);
    const CommandEnvironment env; // an installer script names its tools bare

    // Both ends are close-on-exec: a successful exec closes the grandchild's write end, and the
    // resulting end of file tells the parent that the program is running.
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return false;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return false;
    }
    if (middle == 0) {
        ::close(errPipe[0]);
        ::setsid();
        const pid_t child = ::fork();
        if (child != 0) {
            // A failed second fork is reported through the same pipe as a failed exec, so the
            // parent needs only one check.
            if (child < 0) {
                const int err = errno;
                ssize_t ignored = ::write(errPipe[1], &err, sizeof err);
                (void)ignored;
            }
            _exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        // dup2 leaves 0 to 2 open across exec. close_range then marks the descriptors from 3 up
        // close-on-exec instead of closing them, since errPipe[1] is still needed to report a
        // failed exec.
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (::chdir("/") != 0)
            _exit(127);
        execChild(argv.data(), shArgv.data(), env.envp(), errPipe[1]);
    }
    ::close(errPipe[1]);
    int st = 0;
    // Waits for the middle process only, which ends right after its fork; the installer's own run
    // is not waited for.
    while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
    }
    // This relies on errPipe[1] having been closed above: while this process held a write end, the
    // read would never see end of file.
    const int err = readExecError(errPipe[0]);
    ::close(errPipe[0]);
    if (err != 0) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_ERROR, "cannot start %s -- %d %s\n", argvIn[0].c_str(), err,
                    std::strerror(err));
        return false;
    }
    return true;
}

std::string runForeground(const std::vector<std::string>& argvIn, int& status)
{
    // Stays 128 on the early returns below, where no child exists yet.
    status = 128;
    if (argvIn.empty())
        return {};
    std::vector<std::string> args = argvIn;
    std::vector<std::string> shArgs = argvIn;
    shArgs.insert(shArgs.begin(), "/bin/sh");
    std::vector<char*> argv = toArgv(args);
    std::vector<char*> shArgv = toArgv(shArgs);
    const CommandEnvironment env; // an installer script names its tools bare

    int out[2];
    int errPipe[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], errPipe[0], errPipe[1]})
            ::close(fd);
        return {};
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (::chdir("/") != 0)
            _exit(127);
        execChild(argv.data(), shArgv.data(), env.envp(), errPipe[1]);
    }
    ::close(out[1]);
    ::close(errPipe[1]);
    // The installer's own exit ends the run, not the end of its output: a
    // child it leaves in the background (a restarted service, say) may hold
    // the pipe for as long as it lives.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Only the tail matters: the last line, at most 4094 bytes of it.
    std::string tail;
    char buf[4096];
    const auto take = [&tail](const char* data, ssize_t n) {
        tail.append(data, static_cast<size_t>(n));
        // Trimming only past 65536 bytes keeps the erase rare. A tail of 65600 bytes shrinks to
        // its last 8192, still more than the 4094 that can be returned.
        if (tail.size() > 65536)
            tail.erase(0, tail.size() - 8192);
    };
    int st = 0;
    pid_t w = 0;
    bool reading = true;
    // Ends when the pipe is finished (reading is false), when the child was reaped or waitpid
    // failed (w is not 0), or when poll fails. The two variables then tell the code below whether
    // to drain the pipe, wait for the child, or do neither.
    while (reading && w == 0) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {exited, POLLIN, 0}};
        // Without a process descriptor the exit is looked for now and then.
        const int ready = ::poll(fds, exited >= 0 ? 2 : 1, exited >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR)
            break;
        // A pipe whose writers are gone may show POLLHUP without POLLIN; the read then returns 0
        // and ends the reading.
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0)
                take(buf, n);
            else if (n == 0 || errno != EINTR)
                reading = false;
        }
        // The process descriptor becomes readable when the child ends. On the path without one,
        // WNOHANG leaves w at 0 while the child still runs, and the loop goes on.
        if (exited < 0 || (ready > 0 && (fds[1].revents & POLLIN) != 0)) {
            while ((w = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
            }
        }
    }
    if (reading && w > 0) {
        // What the installer wrote before it ended is in the pipe already;
        // what its children write after it is not waited for.
        ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
        // Non-blocking reads stop at an empty pipe, and the 1 MiB limit ends the loop even if a
        // background child keeps filling it.
        for (size_t drained = 0; drained < (1u << 20);) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            take(buf, n);
            drained += static_cast<size_t>(n);
        }
    }
    ::close(out[0]);
    if (exited >= 0)
        ::close(exited);
    // The output ended, or poll failed, before the child was reaped, so this wait may block until
    // it exits.
    if (w == 0) {
        while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
    }
    const int execErr = readExecError(errPipe[0]);
    ::close(errPipe[0]);
    if (execErr != 0) {
        // verifyAndStartInstaller recognises this case by the 128 together with the start of this
        // text, so both places must change together.
        status = 128;
        return std::string("error spawning update installer (3) -- ") + std::strerror(execErr);
    }
    // An exit code of 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137; 127 stands for a
    // child that could not be waited for.
    if (w < 0)
        status = 127;
    else if (WIFEXITED(st))
        status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        status = 128 + WTERMSIG(st);
    // One line ending is taken off before the search, so "a\nb\r\n" gives "b" and not an empty
    // last line.
    if (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    if (!tail.empty() && tail.back() == '\r')
        tail.pop_back();
    const size_t nl = tail.rfind('\n');
    std::string last = nl == std::string::npos ? tail : tail.substr(nl + 1);
    if (last.size() > 4094)
        last.erase(0, last.size() - 4094);
    return last;
}

void verifyAndStartInstaller(const InstallerStart& req, bool& installerOwned, bool* started)
{
    if (started)
        *started = false;
    char real[PATH_MAX];
    // Resolves symbolic links, so the O_NOFOLLOW open further down gets the real file and the copy
    // carries the target's name.
    if (!::realpath(req.installerPath.c_str(), real))
        throw std::runtime_error("verifyAndStartInstaller -- no installer at " + req.installerPath);
    const std::string realPath = real;
    // Until a start succeeds, the download remains the caller's to deal with. If realpath failed
    // above, the flag keeps the value the caller passed in.
    installerOwned = true;
    // The working directory is only changed in the children, but a caller
    // may rely on finding it unchanged whatever happens here.
    const std::string savedDir = currentDir();
    // Being a destructor, this also runs on the early returns and throws below.
    struct Restore {
        std::string dir;
        ~Restore() { restoreDir(dir); }
    } restore{savedDir};

    // A uid of -1 leaves the owner as it is and changes the group alone.
    if (::chown(realPath.c_str(), static_cast<uid_t>(-1), ::getgid()) != 0)
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "failed to set the group of [%s] -- %d %s\n", realPath.c_str(),
                    errno, std::strerror(errno));
    ::chmod(realPath.c_str(), 0600);

    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "doing codesign verification\n");
    std::string output;
    const int probe = probeSignTool(req.toolPath, output);
    if (probe != 0) {
        // An unverified installer is never started.
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_ERROR, "script_signtool is not usable -- [%d] [%s]\n", probe,
                    output.c_str());
        return;
    }

    // Must stay in scope until a foreground run is over, because its destructor deletes the copy
    // that is being executed. A refused installer's copy goes the same way.
    StagingDir staging(req.tempDir);
    const std::string base = std::filesystem::path(realPath).filename().string();
    const std::string copyPath = staging.path() + "/" + base;
    const std::string caPath = staging.path() + "/cacerts.pem";
    std::string digest;
    // Inode and device of the copy, taken from the descriptor that wrote it, to be compared with
    // what the path leads to after verification.
    struct stat copied {};
    {
        // The enclosing block closes these descriptors before the start; Linux refuses to exec a
        // file that is still open for writing (ETXTBSY).
        Fd in(::open(realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        Fd out(::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (in.fd < 0 || out.fd < 0 || !hashStream(in.fd, out.fd, digest) || ::fstat(out.fd, &copied) != 0)
            throw std::runtime_error("verifyAndStartInstaller -- cannot copy " + realPath + " -- " +
                                     std::strerror(errno));
        // O_EXCL refuses an existing name, so an installer itself called cacerts.pem ends in the
        // exception below and its copy is not overwritten.
        Fd ca(::open(caPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (ca.fd < 0 || !writeAll(ca.fd, req.caCerts.data(), req.caCerts.size()))
            throw std::runtime_error("verifyAndStartInstaller -- error while writing to file -- " +
                                     std::string(std::strerror(errno)));
    }
    const int verified = verifyWithSignTool(req.toolPath, caPath, copyPath, output);
    ::unlink(caPath.c_str());
    if (verified != 0) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_ERROR, "codesign verification failed [%s]\n", output.c_str());
        return;
    }
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "codesign verification passed\n");
    // Called ahead of the second check, so a change the callback makes to the copy's content is
    // noticed.
    if (req.afterVerify)
        req.afterVerify(copyPath);

    {
        Fd again(::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat now {};
        std::string digestNow;
        // Inode and device catch another file put in its place, even one with equal content; the
        // digest catches the same file rewritten. The hash is computed only when the identity
        // matches.
        if (again.fd < 0 || ::fstat(again.fd, &now) != 0 || now.st_ino != copied.st_ino ||
            now.st_dev != copied.st_dev || !hashStream(again.fd, -1, digestNow) || digestNow != digest) {
            BLOG_PRINTF(BC_AUTO_UPDATER, BL_ERROR, "installer changed after verification, not starting it [%s]\n",
                        copyPath.c_str());
            return;
        }
    }

    // The size test keeps the offset from wrapping below zero. "/tmp/a.desktop" has 14 characters,
    // so the comparison starts at 6.
    if (realPath.size() >= 8 && realPath.compare(realPath.size() - 8, 8, ".desktop") == 0 &&
        !prependHash(copyPath))
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "failed to open %s for prepending the extra '#'\n",
                    copyPath.c_str());

    // With args {"-q"} the command is the copy's path, "-q", "--old-dir" and appDir; the server's
    // arguments come before the fixed pair.
    std::vector<std::string> argv;
    argv.push_back(copyPath);
    argv.insert(argv.end(), req.args.begin(), req.args.end());
    argv.push_back("--old-dir");
    argv.push_back(req.appDir);
    ::chmod(copyPath.c_str(), 0700);

    if (!req.logFile.empty()) {
        ::setenv("QS_AU_LOG_FILENAME", req.logFile.c_str(), 1);
        ::setenv("QS_VERBOSE_INSTALLER", "1", 1);
    }
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "starting installer: %s\n", joined(argv).c_str());
    if (req.beforeStart)
        req.beforeStart();

    switch (req.behaviour) {
    case ExecuteAndTerminate:
    case ExecuteAndContinue: {
        // On this throw installerOwned is still true and keep() has not been called, so the
        // staging directory is removed during unwinding.
        if (!startDetached(argv))
            throw UpdateException(req.behaviour == ExecuteAndTerminate ? "error spawning update installer (1)"
                                                                       : "error spawning update installer (2)",
                                  -1);
        staging.keep(); // the running installer may read itself again
        installerOwned = false;
        if (started)
            *started = true;
        // Comes last, with the flags already set, because terminate may not return.
        if (req.behaviour == ExecuteAndTerminate && req.terminate)
            req.terminate();
        return;
    }
    case ExecuteAndWait: {
        // Ownership passes to the installer for the length of the run and comes back once
        // runForeground has returned.
        installerOwned = false;
        int status = 128;
        const std::string last = runForeground(argv, status);
        installerOwned = true;
        if (started)
            *started = status != 128 || last.rfind("error spawning update installer", 0) != 0;
        throw UpdateException(last, status);
    }
    // behaviour is a plain int32_t, so a value outside the enum can get here, after the
    // verification and beforeStart have already run.
    default:
        throw std::runtime_error("unhandled executeBehavior");
    }
}

} // namespace update
