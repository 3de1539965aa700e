#include "filetransfer/PathBeneath.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "logging/blog.h"
#include "misc/util/string_utils.h"

namespace FileTransferService2 {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

bool makeAdmission(const std::string& root, const std::string& realPath, Admission& out)
{
    out = Admission();
    std::string base = root.empty() ? std::string("/") : root;
    if (base.back() != '/')
        base += '/';
    std::string path = realPath;
    if (path.empty() || path[0] != '/')
        return false;
    if (path.back() != '/')
        path += '/';
    if (path.compare(0, base.size(), base) != 0)
        return false;
    out.admitted = true;
    out.root = base;
    out.relative = path.substr(base.size());
    while (!out.relative.empty() && out.relative.back() == '/')
        out.relative.pop_back();
    return true;
}

namespace {

// openat2 is not wrapped by this glibc; ENOSYS (old kernel) and EPERM (a
// seccomp filter) mean "not available here".
int tryOpenat2(int dirFd, const char* path, int oflags, uint64_t resolve, bool& unavailable)
{
#ifdef SYS_openat2
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(oflags);
    how.resolve = resolve;
    const long rc = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (rc < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
        unavailable = true;
        return -1;
    }
    return static_cast<int>(rc);
#else
    (void)dirFd;
    (void)path;
    (void)oflags;
    (void)resolve;
    unavailable = true;
    return -1;
#endif
}

// Every component opened with O_NOFOLLOW, ".." refused: stricter than
// openat2 (no link at all), never looser.
int walkNoFollow(int rootFd, const std::string& relative, int oflags)
{
    std::string rest = relative;
    int current = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
        return -1;
    while (true) {
        while (!rest.empty() && rest[0] == '/')
            rest.erase(0, 1);
        const size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        while (!rest.empty() && rest[0] == '/')
            rest.erase(0, 1);
        if (name == "..") {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        const bool last = rest.empty();
        if (name.empty() || name == ".") {
            if (!last)
                continue;
            const int fd = ::openat(current, ".", oflags | O_CLOEXEC);
            const int saved = errno;
            ::close(current);
            errno = saved;
            return fd;
        }
        const int flags = last ? (oflags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int next = ::openat(current, name.c_str(), flags);
        const int saved = errno;
        ::close(current);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        if (last)
            return next;
        current = next;
    }
}

}  // namespace

UniqueFd openBeneathFd(int rootFd, const std::string& relative, int oflags, bool allowOpenat2)
{
    const std::string path = relative.empty() ? std::string(".") : relative;
    if (path[0] == '/') {
        errno = EXDEV;
        return UniqueFd();
    }
    bool unavailable = !allowOpenat2;
    if (allowOpenat2) {
        // No link at all, as the walk below: an admitted relative path is
        // a real path, so a link in it is one put there since.
        const int fd = tryOpenat2(rootFd, path.c_str(), oflags | O_CLOEXEC,
                                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, unavailable);
        if (!unavailable)
            return UniqueFd(fd);
    }
    return UniqueFd(walkNoFollow(rootFd, path, oflags));
}

UniqueFd openWithoutLinks(const std::string& path, int oflags)
{
    if (path.empty() || path[0] != '/') {
        errno = EXDEV;
        return UniqueFd();
    }
    bool unavailable = false;
    const int fd = tryOpenat2(AT_FDCWD, path.c_str(), oflags | O_CLOEXEC,
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, unavailable);
    if (!unavailable)
        return UniqueFd(fd);
    UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid())
        return UniqueFd();
    return UniqueFd(walkNoFollow(top.get(), path.substr(1), oflags));
}

UniqueFd openAdmittedRoot(const Admission& admission)
{
    if (!admission.admitted) {
        errno = EACCES;
        return UniqueFd();
    }
    if (!admission.pinned)
        return UniqueFd(::open(admission.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The text was resolved when the token was made: a link in it now, or
    // another directory under its name, is something swapped in since.
    UniqueFd root = openWithoutLinks(admission.root, O_PATH | O_DIRECTORY);
    if (!root.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EXDEV;
        return root;
    }
    struct stat st {};
    if (::fstat(root.get(), &st) != 0 ||
        !(DirectoryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == admission.rootId)) {
        errno = EXDEV;
        return UniqueFd();
    }
    return root;
}

bool admitsFile(const Admission& admission, const struct stat& st)
{
    if (!admission.fileOnly || !admission.fileIdKnown)
        return true;
    return DirectoryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == admission.fileId;
}

UniqueFd openBeneath(const Admission& admission, int oflags)
{
    const bool onlyTheFile = admission.fileOnly && !admission.relative.empty();
    // A shared file admits itself, and what stands at its name now may be
    // a folder or a link exchanged in by whoever may rename beside it.
    if (onlyTheFile && (oflags & O_DIRECTORY) != 0) {
        errno = ENOTDIR;
        return UniqueFd();
    }
    UniqueFd root = openAdmittedRoot(admission);
    if (!root.valid())
        return UniqueFd();
    UniqueFd fd = openBeneathFd(root.get(), admission.relative, onlyTheFile ? (oflags | O_NOFOLLOW) : oflags);
    if (!onlyTheFile)
        return fd;
    struct stat st {};
    if (!fd.valid()) {
        if (errno == ELOOP)
            errno = EXDEV;
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !admitsFile(admission, st)) {
        errno = EXDEV;
        return UniqueFd();
    }
    return fd;
}

namespace {

struct WalkSlots {
    std::mutex mutex;
    std::condition_variable changed;
    // Walks counted among those at once.
    int held = 0;
    int waiting = 0;
    // Walks given up while they ran, and the levels they are still in.
    int given = 0;
    int givenLevels = 0;
    // Bumped by every stop request, so that one made while a waiter asks
    // its stop outside the lock is not slept through.
    uint64_t stops = 0;

    // Room for one more walk: fewer than kWalksAtOnce at once, and the
    // levels of walks given up left over from their bound.
    bool room() const
    {
        return held < WalkSlot::kWalksAtOnce &&
               (held + 1) * WalkSlot::kLevelsPerWalk + givenLevels <=
                   WalkSlot::kWalksAtOnce * WalkSlot::kLevelsPerWalk;
    }
};

WalkSlots& walkSlots()
{
    static WalkSlots* slots = new WalkSlots();
    return *slots;
}

}  // namespace

WalkSlot::WalkSlot(const std::function<bool()>& stopped)
{
    WalkSlots& slots = walkSlots();
    std::unique_lock<std::mutex> hold(slots.mutex);
    if (slots.room()) {
        ++slots.held;
        held_ = true;
        return;
    }
    ++slots.waiting;
    while (true) {
        const uint64_t seen = slots.stops;
        // Asked without the lock: it may look at a stream.
        hold.unlock();
        const bool stop = stopped && stopped();
        hold.lock();
        if (stop)
            break;
        if (slots.room()) {
            ++slots.held;
            held_ = true;
            break;
        }
        if (slots.stops == seen)
            slots.changed.wait_for(hold, std::chrono::milliseconds(kStopPollMs));
    }
    --slots.waiting;
}

WalkSlot::~WalkSlot()
{
    if (!held_)
        return;
    WalkSlots& slots = walkSlots();
    {
        std::lock_guard<std::mutex> hold(slots.mutex);
        if (givenUp_) {
            --slots.given;
            slots.givenLevels -= levels_;
        } else {
            --slots.held;
        }
    }
    // All of them: the one woken first may be a stopped one that leaves.
    slots.changed.notify_all();
}

void WalkSlot::enter()
{
    WalkSlots& slots = walkSlots();
    std::lock_guard<std::mutex> hold(slots.mutex);
    ++levels_;
    if (givenUp_)
        ++slots.givenLevels;
}

void WalkSlot::leave()
{
    WalkSlots& slots = walkSlots();
    {
        std::lock_guard<std::mutex> hold(slots.mutex);
        --levels_;
        if (!givenUp_)
            return;
        --slots.givenLevels;
    }
    // A descriptor of a walk given up is back: room, perhaps, for a waiter.
    slots.changed.notify_all();
}

void WalkSlot::stopRequested()
{
    WalkSlots& slots = walkSlots();
    {
        std::lock_guard<std::mutex> hold(slots.mutex);
        ++slots.stops;
    }
    slots.changed.notify_all();
}

int WalkSlot::waiting()
{
    WalkSlots& slots = walkSlots();
    std::lock_guard<std::mutex> hold(slots.mutex);
    return slots.waiting;
}

int WalkSlot::givenUp()
{
    WalkSlots& slots = walkSlots();
    std::lock_guard<std::mutex> hold(slots.mutex);
    return slots.given;
}

int WalkSlot::givenUpLevels()
{
    WalkSlots& slots = walkSlots();
    std::lock_guard<std::mutex> hold(slots.mutex);
    return slots.givenLevels;
}

// One walk run apart, shared by its starter and its own thread.
struct WalkApart {
    std::function<bool(WalkSlot&, const std::function<bool()>&)> walk;
    // The starter's stop test, asked only while the walk is not given up.
    const std::function<bool()>* stopped = nullptr;
    std::mutex asking;
    bool abandoned = false;  // under asking
    // Under the slots' lock.
    bool givenUp = false;
    WalkSlot* slot = nullptr;
    bool done = false;
    bool whole = false;

    bool stop()
    {
        std::lock_guard<std::mutex> hold(asking);
        return abandoned || (*stopped && (*stopped)());
    }

    // Under the slots' lock: the walk's slot no longer counts among the
    // walks at once; the levels it is in count instead.
    static void giveUp(WalkSlots& slots, WalkSlot& slot)
    {
        if (slot.givenUp_ || !slot.held_)
            return;
        slot.givenUp_ = true;
        --slots.held;
        ++slots.given;
        slots.givenLevels += slot.levels_;
    }

    void run()
    {
        WalkSlots& slots = walkSlots();
        const std::function<bool()> test = [this] { return stop(); };
        bool ran = false;
        {
            WalkSlot own(test);
            if (own.held()) {
                {
                    std::lock_guard<std::mutex> hold(slots.mutex);
                    slot = &own;
                    if (givenUp)
                        giveUp(slots, own);
                }
                try {
                    ran = walk(own, test);
                } catch (const std::exception& e) {
                    BLOG_PRINTF(BC_FT, BL_ERROR, "walk -- exception -- %s\n", e.what());
                }
                std::lock_guard<std::mutex> hold(slots.mutex);
                slot = nullptr;
            }
        }
        {
            std::lock_guard<std::mutex> hold(slots.mutex);
            done = true;
            whole = ran;
        }
        slots.changed.notify_all();
    }
};

namespace {

constexpr size_t kWalkStackSize = 4194304;

void* walkApartMain(void* arg)
{
    const std::unique_ptr<std::shared_ptr<WalkApart>> job(static_cast<std::shared_ptr<WalkApart>*>(arg));
    ::pthread_setname_np(::pthread_self(), "ft_walk");
    (*job)->run();
    return nullptr;
}

bool startApart(const std::shared_ptr<WalkApart>& job)
{
    auto* arg = new std::shared_ptr<WalkApart>(job);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kWalkStackSize);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, &walkApartMain, arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return false;
    }
    return true;
}

}  // namespace

WalkEnd runWalkApart(const std::function<bool()>& stopped,
                     std::function<bool(WalkSlot& slot, const std::function<bool()>& stop)> walk)
{
    auto job = std::make_shared<WalkApart>();
    job->walk = std::move(walk);
    job->stopped = &stopped;
    if (!startApart(job)) {
        // No thread to spare: the walk runs here.
        job->run();
        return job->whole ? WalkEnd::kWhole : WalkEnd::kStopped;
    }
    WalkSlots& slots = walkSlots();
    std::unique_lock<std::mutex> hold(slots.mutex);
    while (!job->done) {
        const uint64_t seen = slots.stops;
        hold.unlock();
        const bool stop = stopped && stopped();
        hold.lock();
        if (job->done)
            break;
        if (stop) {
            hold.unlock();
            {
                std::lock_guard<std::mutex> asking(job->asking);
                job->abandoned = true;
            }
            hold.lock();
            job->givenUp = true;
            // A walk not in its slot yet is in no file-system call (it waits
            // for a slot, or starts, or ends): it is waited for until it
            // holds its slot or has ended, so that a walk given up waits
            // for no slot once this returns.
            ++slots.stops;
            slots.changed.notify_all();
            while (!job->done && job->slot == nullptr)
                slots.changed.wait_for(hold, std::chrono::milliseconds(WalkSlot::kStopPollMs));
            if (job->done)
                break;
            WalkApart::giveUp(slots, *job->slot);
            hold.unlock();
            slots.changed.notify_all();
            return WalkEnd::kGivenUp;
        }
        if (slots.stops == seen)
            slots.changed.wait_for(hold, std::chrono::milliseconds(WalkSlot::kStopPollMs));
    }
    return job->whole ? WalkEnd::kWhole : WalkEnd::kStopped;
}

bool refusedForNul(const std::string& text, const char* where)
{
    if (text.find('\0') == std::string::npos)
        return false;
    BLOG_PRINTF(BC_FT, BL_WARNING, "refusing a path holding a NUL (%s): '%s'\n", where,
                escapeControlBytes(text).c_str());
    return true;
}

}  // namespace FileTransferService2
