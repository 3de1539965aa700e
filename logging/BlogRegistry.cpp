/*
 * Keeps two tables of outlet lists, indexed by category and level, and the vector of outlets the
 * registry owns; static initialisation fills them with a default outlet on standard error.
 * attachOutlet and clearOutlets change and delete lists in place, so their callers must keep all
 * readers out. A slot holds either null or a list with at least one outlet. The lists merely point
 * at outlets, whose lifetime ends when clearOutlets empties the owned vector.
 */
#include "logging/BlogRegistry.h"

#include "logging/BlogCore.h"
#include "logging/BlogThread.h"
#include "misc/util/static_init.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

std::atomic<int> blogSaveRequested{0};
// A signal handler may touch an atomic only if it needs no lock; otherwise it could deadlock with
// the thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

namespace {
// Registry state is never destroyed: other threads may still log while the
// process exits.
struct RegistryState {
    std::vector<ALogOutlet*> owned;
    std::vector<ALogOutlet*> announce;
    std::bitset<kBlogCategoryCount> allCategories;
    std::string startDirectory;
    struct tm startTime {};
};

RegistryState& state()
{
    static RegistryState* s = new RegistryState;
    return *s;
}

OutletList* slotOf(BlogTable table, int category, int level)
{
    return const_cast<OutletList*>(static_cast<const OutletList*>(table[category][level].load(std::memory_order_relaxed)));
}

void setSlot(BlogTable table, int category, int level, OutletList* list)
{
    // Release order publishes the pointer only after the list behind it has been filled.
    table[category][level].store(list, std::memory_order_release);
}

void blogSaveSignalHandler(int) { blogSaveRequested = 1; }

void resetLocked(bool quiet)
{
    BlogPrefixSettings& s = blogPrefixSettings();
    s.includeProgramName = true;
    s.precision = 0;
    blogResetPIDLocked();
    clearOutlets();
    RegistryState& st = state();
    st.allCategories.set();
    st.allCategories.reset(166);
    if (quiet)
        return;
    auto* outlet = new CFILELogOutlet(stderr, "stderr", false, 2);
    st.owned.push_back(outlet);
    st.announce.push_back(outlet);
    for (int category = 0; category < kBlogCategoryCount; ++category)
        attachOutlet(blogOutletTable(), category, category >= 166 ? BL_DBG1 : BL_INFO, outlet);
}

struct StaticInit {
    StaticInit()
    {
        RegistryState& st = state();
        char cwd[PATH_MAX];
        // When realpath fails the directory stays empty and becomes "/" below; "/srv/app" becomes
        // "/srv/app/", and a plain "/" is left alone.
        if (char* real = realpath(".", cwd))
            st.startDirectory = real;
        if (st.startDirectory.empty() || st.startDirectory.back() != '/')
            st.startDirectory += '/';
        blogConfigLock();

        struct sigaction action {};
        action.sa_handler = blogSaveSignalHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN + 3, &action, nullptr);
        sigaction(SIGRTMIN + 4, &action, nullptr);
        // With the signal ignored, a write beyond the process's file size limit fails with an
        // error instead of ending the program.
        signal(SIGXFSZ, SIG_IGN);

        resetLocked(false);

        st.startTime = {};
        st.startTime.tm_year = 2;
        st.startTime.tm_mday = 1;
        time_t now = time(nullptr);
        struct tm local {};
        if (localtime_r(&now, &local))
            st.startTime = local;
        blogInstallLibrary();
    }
} gStaticInit ZV_STATIC_INIT(zvinit::kLoggingState);
} // namespace

// Makes level the outlet's exact threshold for the category: it is added to slots 1 to level and
// taken out of those above. An outlet attached at 6 and then again at 4 stays in 1 to 4 and leaves
// 5 and 6. A level of 0 or less detaches it from the category, and one above the table is cut to
// the last slot.
void attachOutlet(BlogTable table, int category, int level, ALogOutlet* outlet)
{
    if (!outlet || category < 0 || category >= kBlogCategoryCount)
        return;
    if (level > kBlogLevelCount - 1)
        level = kBlogLevelCount - 1;
    for (int l = 1; l <= level; ++l) {
        OutletList* list = slotOf(table, category, l);
        if (!list) {
            list = new OutletList;
            list->outlets.push_back(outlet);
            list->hasAsync = outlet->asynchronous;
            setSlot(table, category, l, list);
            continue;
        }
        // Lists may be read by other threads only under the read lock, which
        // our caller excludes, so they can be changed in place.
        if (std::find(list->outlets.begin(), list->outlets.end(), outlet) == list->outlets.end())
            list->outlets.push_back(outlet);
        if (outlet->asynchronous)
            list->hasAsync = true;
    }
    for (int l = std::max(level + 1, 1); l < kBlogLevelCount; ++l) {
        OutletList* list = slotOf(table, category, l);
        if (!list)
            continue;
        auto it = std::find(list->outlets.begin(), list->outlets.end(), outlet);
        if (it == list->outlets.end())
            continue;
        list->outlets.erase(it);
        // An emptied list must go back to null, since a non-null slot tells the log calls that
        // somebody listens.
        if (list->outlets.empty()) {
            setSlot(table, category, l, nullptr);
            delete list;
        } else if (list->hasAsync && outlet->asynchronous) {
            // Another asynchronous outlet may remain in the list, so the flag is worked out again
            // rather than cleared.
            list->hasAsync = std::any_of(list->outlets.begin(), list->outlets.end(),
                                         [](const ALogOutlet* o) { return o->asynchronous; });
        }
    }
}

void clearOutlets()
{
    RegistryState& st = state();
    for (BlogTable table : {blogOutletTable(), blogEventTable()}) {
        for (int c = 0; c < kBlogCategoryCount; ++c) {
            for (int l = 0; l < kBlogLevelCount; ++l) {
                OutletList* list = slotOf(table, c, l);
                if (list) {
                    // The slot is emptied before its list is freed, so it never points at freed
                    // memory.
                    setSlot(table, c, l, nullptr);
                    delete list;
                }
            }
        }
    }
    // Both vectors are emptied before the first destructor runs, so no registry list still names
    // an outlet that is being deleted.
    std::vector<ALogOutlet*> owned;
    owned.swap(st.owned);
    st.announce.clear();
    for (ALogOutlet* outlet : owned)
        delete outlet;
}

std::vector<ALogOutlet*>& blogOwnedOutlets() { return state().owned; }
std::vector<ALogOutlet*>& blogAnnounceOutlets() { return state().announce; }
const std::bitset<kBlogCategoryCount>& blogAllCategories() { return state().allCategories; }
const std::string& blogStartDirectory() { return state().startDirectory; }
const struct tm& blogStartTime() { return state().startTime; }

void blogReset(bool quiet)
{
    BlogConfigWriteLock lock;
    resetLocked(quiet);
}
