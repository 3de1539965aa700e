/*
 * Looks up one user or group by id with the reentrant database calls and copies the strings out of
 * the lookup buffer before it goes away. A failed lookup leaves a record that has its id but is
 * not valid. The two name functions put process-wide caches, guarded by one lock, in front of
 * these lookups.
 */
#include "misc/util/UserInfo.h"

#include "misc/util/CMutex.h"
#include "misc/util/static_init.h"

#include <grp.h>
#include <map>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <vector>

namespace {

// Database lookups may be interrupted by the program's own signals; they are
// kept out for the duration.
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    // Puts back the saved mask instead of unblocking everything, so signals the thread had blocked
    // before stay blocked.
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

size_t bufferSize(int name)
{
    long n = sysconf(name);
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

CMutex gNameCacheLock ZV_STATIC_INIT(zvinit::kPathCaches);
std::map<uid_t, std::string> gUserNames ZV_STATIC_INIT(zvinit::kPathCaches);
std::map<gid_t, std::string> gGroupNames ZV_STATIC_INIT(zvinit::kPathCaches);

} // namespace

UserInfo::UserInfo(uid_t uid)
    : uid_(uid)
{
    if (uid == static_cast<uid_t>(-1))
        return;
    SignalBlock block;
    std::vector<char> buf(bufferSize(_SC_GETPW_R_SIZE_MAX));
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc;
    // ERANGE means the buffer was too small. Starting from 16384 bytes it doubles at most six
    // times, and the last try is made with 1048576.
    while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // A missing entry is no error to getpwuid_r: it returns 0 and leaves result null.
    if (rc != 0 || result == nullptr)
        return;
    valid_ = true;
    gid_ = pw.pw_gid;
    name_ = pw.pw_name ? pw.pw_name : "";
    home_ = pw.pw_dir ? pw.pw_dir : "";
    shell_ = pw.pw_shell ? pw.pw_shell : "";
}

UserInfo UserInfo::effective() { return UserInfo(geteuid()); }
UserInfo UserInfo::real() { return UserInfo(getuid()); }

GroupInfo::GroupInfo(gid_t gid)
    : gid_(gid)
{
    if (gid == static_cast<gid_t>(-1))
        return;
    SignalBlock block;
    std::vector<char> buf(bufferSize(_SC_GETGR_R_SIZE_MAX));
    struct group gr {};
    struct group* result = nullptr;
    int rc;
    while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || result == nullptr)
        return;
    valid_ = true;
    name_ = gr.gr_name ? gr.gr_name : "";
}

ProcessGroupInfo::ProcessGroupInfo()
    : GroupInfo(getgid())
{
}

std::string userNameOfId(uid_t uid)
{
    CMutexLocker lock(gNameCacheLock);
    auto it = gUserNames.find(uid);
    if (it != gUserNames.end())
        return it->second;
    UserInfo info(uid);
    std::string name = info.isValid() ? info.getName() : std::to_string(uid);
    // Ids without an entry are cached too, as decimal text, so a user added later still shows as a
    // number until the process ends.
    gUserNames[uid] = name;
    return name;
}

std::string groupNameOfId(gid_t gid)
{
    CMutexLocker lock(gNameCacheLock);
    auto it = gGroupNames.find(gid);
    if (it != gGroupNames.end())
        return it->second;
    GroupInfo info(gid);
    std::string name = info.isValid() ? info.getName() : std::to_string(gid);
    gGroupNames[gid] = name;
    return name;
}
