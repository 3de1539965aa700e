// The registry: the start-up default, attach and detach, clearing.
#include "logging/blog.h"
#include "logging/tests/BlogTestSupport.h"

using namespace blogtest;

namespace {

// Exercises the process-wide outlet registry through its slots, one for each category and level.
// Each test starts from a reset and ends with the registry cleared, because the state outlives a
// single test. Access to the shared lists goes through the configuration lock, shared for reading
// and exclusive for changes.
TEST(BlogRegistry, DefaultSendsEveryCategoryToStandardErrorUpToInfo)
{
    blogReset(false);
    struct Case {
        int category;
        int level;
        bool enabled;
    };
    // Categories 166 and 167 reach one level further than BC_UTIL, up to BL_DBG1. BL_NONE is not a
    // level to log at, so it is never enabled.
    const Case cases[] = {
        {BC_UTIL, BL_INFO, true}, {BC_UTIL, BL_DBG1, false}, {167, BL_DBG1, true}, {166, BL_DBG1, true},
        {167, BL_DBG2, false},    {BC_USER, BL_FATAL, true}, {BC_USER, BL_NONE, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(blogEnabled(c.category, c.level), c.enabled) << c.category << "/" << c.level;
    {
        std::shared_lock<std::shared_mutex> lock(blogConfigLock());
        ASSERT_EQ(blogOwnedOutlets().size(), 1u);
        EXPECT_EQ(blogOwnedOutlets()[0]->description(), "stderr");
        EXPECT_EQ(blogAnnounceOutlets().size(), 1u);
        EXPECT_FALSE(blogAllCategories().test(166));
        // All 168 categories except 166, which has to be named explicitly although the default
        // setup does enable it.
        EXPECT_EQ(blogAllCategories().count(), 167u);
    }
    blogReset(true);
}

TEST(BlogRegistry, QuietResetLeavesNothingNotEvenAnnouncements)
{
    blogReset(true);
    for (int c = 0; c < kBlogCategoryCount; ++c)
        for (int l = 0; l < kBlogLevelCount; ++l)
            ASSERT_FALSE(blogEnabled(c, l) || blogEventEnabled(c, l));
    BlogConfigWriteLock lock;
    EXPECT_TRUE(blogOwnedOutlets().empty());
    // Runs while this thread holds the write lock and no outlet is left to announce to, so it must
    // neither take the lock again nor expect a receiver.
    blogInternalPrintf(BL_NOTICE, "nobody hears this\n");
    clearOutlets(); // a second clear finds everything empty
    EXPECT_TRUE(blogAnnounceOutlets().empty());
}

TEST(BlogRegistry, AttachNarrowsDetachesAndTracksAsync)
{
    quietRegistry();
    auto* sync = new CaptureOutlet(false);
    auto* async = new CaptureOutlet(true);
    BlogConfigWriteLock lock;
    blogOwnedOutlets() = {sync, async};
    BlogTable t = blogOutletTable();

    attachOutlet(t, BC_SOCK, BL_WARNING, sync);
    // Attaching twice must not add a second entry, or lines would come out twice. The size of 2
    // below is one sync and one async outlet.
    attachOutlet(t, BC_SOCK, BL_WARNING, sync);
    attachOutlet(t, BC_SOCK, BL_ERROR, async);
    EXPECT_EQ(blogSlotList(t, BC_SOCK, BL_FATAL)->outlets.size(), 2u);
    EXPECT_TRUE(blogSlotList(t, BC_SOCK, BL_ERROR)->hasAsync);
    // The flag belongs to one slot: async was attached only up to BL_ERROR, so the BL_WARNING slot
    // holds just the synchronous outlet.
    EXPECT_FALSE(blogSlotList(t, BC_SOCK, BL_WARNING)->hasAsync);
    EXPECT_EQ(blogSlotList(t, BC_SOCK, BL_NONE), nullptr);

    // Detaching the asynchronous outlet recomputes the flag.
    attachOutlet(t, BC_SOCK, BL_NONE, async);
    EXPECT_FALSE(blogSlotList(t, BC_SOCK, BL_FATAL)->hasAsync);
    EXPECT_EQ(blogSlotList(t, BC_SOCK, BL_FATAL)->outlets.size(), 1u);

    // A lower level narrows; level 0 empties the slots altogether.
    attachOutlet(t, BC_SOCK, BL_FATAL, sync);
    // A slot that loses its last outlet becomes null, not an empty list, so callers have to test
    // the pointer before using it.
    EXPECT_EQ(blogSlotList(t, BC_SOCK, BL_ERROR), nullptr);
    attachOutlet(t, BC_SOCK, BL_NONE, sync);
    EXPECT_EQ(blogSlotList(t, BC_SOCK, BL_FATAL), nullptr);

    // Null outlets and category 168 are ignored.
    attachOutlet(t, kBlogCategoryCount, BL_INFO, sync);
    attachOutlet(t, BC_SOCK, BL_INFO, nullptr);
    // Had either call taken effect, a list would be back in this slot.
    EXPECT_EQ(blogSlotList(t, BC_SOCK, BL_FATAL), nullptr);
    clearOutlets();
}

} // namespace
