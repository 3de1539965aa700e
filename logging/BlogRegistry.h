// The outlet registry: which outlets want which (category, level).
#pragma once

#include "logging/LogOutlet.h"
#include "logging/blog.h"

#include <atomic>
#include <bitset>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

struct OutletList {
    bool hasAsync = false;
    std::vector<ALogOutlet*> outlets; // not owning, no duplicates
};

// The two tables share the slots that blogEnabled and blogEventEnabled test.
using BlogTable = std::atomic<const void*> (*)[kBlogLevelCount];
inline BlogTable blogOutletTable() { return blogSlots; }
inline BlogTable blogEventTable() { return blogEventSlots; }

// Slot lookup; the caller holds blogConfigLock.
inline const OutletList* blogSlotList(BlogTable table, int category, int level)
{
    if (static_cast<unsigned>(category) >= static_cast<unsigned>(kBlogCategoryCount)
        || static_cast<unsigned>(level) >= static_cast<unsigned>(kBlogLevelCount))
        return nullptr;
    return static_cast<const OutletList*>(table[category][level].load(std::memory_order_relaxed));
}

// The following need blogConfigLock held for writing.
void attachOutlet(BlogTable table, int category, int level, ALogOutlet* outlet);
void clearOutlets();
std::vector<ALogOutlet*>& blogOwnedOutlets();
std::vector<ALogOutlet*>& blogAnnounceOutlets();
const std::bitset<kBlogCategoryCount>& blogAllCategories();

// Working directory at program start, canonical, with a trailing "/".
const std::string& blogStartDirectory();
// Local time at program start.
const struct tm& blogStartTime();

// Set by the SIGRTMIN+3 / SIGRTMIN+4 handler, cleared by the writer thread.
// Lock-free atomic: stored by a signal handler on any thread, read by the writer.
extern std::atomic<int> blogSaveRequested;

// Resets the configuration: quiet leaves no outlet at all, otherwise every
// category goes to the standard error stream at FATAL_ERROR to INFO.
void blogReset(bool quiet);
