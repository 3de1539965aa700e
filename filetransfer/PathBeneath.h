// Opening an admitted path beneath the descriptor of the root that admitted
// it, so that a link swapped in after the check leads nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace FileTransferService2 {

// A descriptor closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A directory (or a file) as the kernel knows it, whatever its path.
struct DirectoryId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const DirectoryId& other) const { return device == other.device && inode == other.inode; }
};

// What an admission check found: the admitting root (a directory text ending
// with "/", "/" for a share of everything) and the admitted real path's part
// below it (no leading "/", empty for the root itself). A root a token
// resolved when it was made carries that directory's identity (pinned).
struct Admission {
    bool admitted = false;
    std::string root;
    std::string relative;
    bool pinned = false;
    DirectoryId rootId;
    // A singly shared file: the name it admits (relative, or the name an
    // entry's admission gives beside it) is taken only as a regular file,
    // never followed, walked or written into; nothing below it is admitted.
    bool fileOnly = false;
    // The shared file itself, as it was when the token was made: another
    // file renamed to its name is not it.
    bool fileIdKnown = false;
    DirectoryId fileId;
};

// Whether st is the file a singly shared file's admission admits (always
// true for any other admission).
bool admitsFile(const Admission& admission, const struct stat& st);

// Splits a real path under root into the admission; false when it does not
// lie under it.
bool makeAdmission(const std::string& root, const std::string& realPath, Admission& out);

// Opens an absolute path in which no component may be a link (openat2
// RESOLVE_NO_SYMLINKS, or the O_NOFOLLOW walk from "/"). oflags gets
// O_CLOEXEC.
UniqueFd openWithoutLinks(const std::string& path, int oflags);

// The admitting root's descriptor (O_PATH). A pinned root is opened without
// links and must be the directory it was resolved to; when it is not (a
// link or another directory in its place) the descriptor is invalid with
// errno EXDEV, as for a path that would leave the root.
UniqueFd openAdmittedRoot(const Admission& admission);

// Opens admission.relative beneath the admitted root (openAdmittedRoot)
// with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS); where the kernel refuses openat2, a component walk
// with O_NOFOLLOW: no link is followed either way. oflags gets O_CLOEXEC.
// An invalid descriptor on failure, errno set (EXDEV or ELOOP for a path
// that would leave the root or holds a link). A singly shared file is never
// opened as a directory (ENOTDIR) and only as the regular file it was
// (EXDEV otherwise).
UniqueFd openBeneath(const Admission& admission, int oflags);

// The same walk, relative to an open directory descriptor (for tests of the
// fall-back and for the fuzz target).
UniqueFd openBeneathFd(int rootFd, const std::string& relative, int oflags, bool allowOpenat2 = true);

// Held for the whole of a walk that keeps a descriptor for each level it
// is in: at most kWalksAtOnce of them hold their descriptors together, so
// that walks at once cannot use up the process's descriptors. Others wait
// for a slot until stopped() holds (its transfer cancelled, its engine
// stopping, its requester gone): then they hold none. A walk waits on
// nothing else while it holds one.
//
// A walk run apart (runWalkApart) that its starter gives up while the
// kernel holds it in a call is counted free: its slot goes to another walk
// once the levels it is still in (a descriptor each) leave room within the
// bound of kWalksAtOnce walks of kLevelsPerWalk levels.
class WalkSlot {
public:
    static constexpr int kWalksAtOnce = 2;
    // The levels (descriptors) one walk may be in at once: its depth bound
    // and the folder it starts in.
    static constexpr int kLevelsPerWalk = 258;
    // stopped is asked on the waiting thread whenever a slot is freed or a
    // stop is requested, and every kStopPollMs for what nothing announces
    // (a peer's end); empty: the wait ends only with a slot.
    explicit WalkSlot(const std::function<bool()>& stopped = {});
    ~WalkSlot();
    WalkSlot(const WalkSlot&) = delete;
    WalkSlot& operator=(const WalkSlot&) = delete;
    bool held() const { return held_; }
    // The walk enters a level (opens its folder's descriptor) and leaves it.
    void enter();
    void leave();
    // Every waiter asks its stopped() again (a transfer thread's stop request).
    static void stopRequested();
    // Walks waiting for a slot now (for tests).
    static int waiting();
    // Walks run apart that their starters gave up and that have not ended
    // yet (for tests), and the levels they are still in.
    static int givenUp();
    static int givenUpLevels();
    static constexpr int kStopPollMs = 250;

private:
    friend struct WalkApart;
    bool held_ = false;
    // Given up by its starter: no longer counted among the walks at once,
    // its levels counted instead (under the slots' lock).
    bool givenUp_ = false;
    int levels_ = 0;
};

// Runs walk on a thread of its own that takes a walk slot (waiting for one
// as WalkSlot does) and gives the walk the slot and the stop test to ask
// before each folder; this thread waits for it, asking stopped() itself at
// every stop request and poll. Once stopped() holds, the walk is given up:
// this returns kGivenUp at once, while a walk the kernel holds in a call (a
// file system that does not answer) ends by itself when the call returns,
// at its next stop test, using nothing of the caller's. walk must own what
// it uses (captured by value or shared); stopped is asked on both threads
// (never again once the walk is given up) and must be safe there.
enum class WalkEnd {
    kWhole,    // walk returned true
    kStopped,  // walk returned false, or had no slot: it has ended
    kGivenUp,  // stopped() held first: the walk may still run
};
WalkEnd runWalkApart(const std::function<bool()>& stopped,
                     std::function<bool(WalkSlot& slot, const std::function<bool()>& stop)> walk);

// A path or name from a peer that holds a NUL, which the kernel would read
// cut short there: logged (escaped, naming where) and true.
bool refusedForNul(const std::string& text, const char* where);

}  // namespace FileTransferService2
