// GLib's and libnice's log lines in the project's logging (category
// MRS_P2P), at the matching levels; libnice's debug output follows DBG3.
#include <gtest/gtest.h>

#include <nice/agent.h>

#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"
#include "router/p2p/GlibLog.h"

namespace {

// Checks how GLib and libnice messages reach the log category BC_MRS_P2P: first the level mapping
// by itself, then three messages logged by hand, then the output of a real agent. The tests that
// look at lines construct a LogCapture first, call mrs::routeGlibLogging() next and only then log.
// The counter goes by prefix, so lines of libnice-stun count as libnice too.
size_t libniceLines(const LogCapture& log)
{
    size_t n = 0;
    for (const CapturedLine& line : log.lines())
        if (line.category == BC_MRS_P2P && line.text.rfind("libnice", 0) == 0)
            ++n;
    return n;
}

// An agent's creation and its stream's gathering: libnice's debug lines.
void runAgent()
{
    // Nobody iterates this context, so the lines come from the calls made here.
    GMainContext* context = g_main_context_new();
    NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
    ASSERT_NE(agent, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    ASSERT_TRUE(nice_address_set_from_string(&local, "127.0.0.1"));
    // With a local address given, libnice does not look up the machine's interfaces itself.
    nice_agent_add_local_address(agent, &local);
    const guint stream = nice_agent_add_stream(agent, 1);
    nice_agent_gather_candidates(agent, stream);
    g_object_unref(agent);
    g_main_context_unref(context);
}

}  // namespace

TEST(GlibLog, LevelsMatch)
{
    const struct {
        GLogLevelFlags glib;
        int level;
    } cases[] = {
        {G_LOG_LEVEL_ERROR, BL_FATAL},  {G_LOG_LEVEL_CRITICAL, BL_ERROR}, {G_LOG_LEVEL_WARNING, BL_WARNING},
        {G_LOG_LEVEL_MESSAGE, BL_NOTICE}, {G_LOG_LEVEL_INFO, BL_INFO},    {G_LOG_LEVEL_DEBUG, BL_DBG1},
        {static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_RECURSION), BL_WARNING},
    };
    // GLib can set flag bits beside the level: WARNING with RECURSION is 16 | 1 = 17 and must
    // still give BL_WARNING.
    for (const auto& c : cases)
        EXPECT_EQ(mrs::blogLevelOfGlib(c.glib), c.level) << c.glib;
}

TEST(GlibLog, PlainAndStructuredLinesGoToTheP2PCategory)
{
    LogCapture log(LogCapture::allLevels(BC_MRS_P2P));
    mrs::routeGlibLogging();
    g_log("libnice", G_LOG_LEVEL_WARNING, "plain %d", 7);
    g_log_structured("libnice-stun", G_LOG_LEVEL_MESSAGE, "MESSAGE", "structured %s", "line");
    // Without a domain the prefix is GLib.
    g_log(nullptr, G_LOG_LEVEL_INFO, "no domain\n");
    EXPECT_EQ(log.count(BC_MRS_P2P, BL_WARNING, "libnice: plain 7\n"), 1u);
    EXPECT_EQ(log.count(BC_MRS_P2P, BL_NOTICE, "libnice-stun: structured line\n"), 1u);
    EXPECT_EQ(log.count(BC_MRS_P2P, BL_INFO, "GLib: no domain\n"), 1u);
}

TEST(GlibLog, LibniceDebugFollowsTheCategory)
{
    {
        LogCapture log(LogCapture::allLevels(BC_MRS_P2P));
        mrs::routeGlibLogging();
        runAgent();
        // Without this the loop below could pass on no lines.
        EXPECT_GT(libniceLines(log), 0u);
        for (const CapturedLine& line : log.lines()) {
            if (line.text.rfind("libnice", 0) == 0) {
                EXPECT_EQ(line.level, BL_DBG1) << line.text;
            }
        }
    }
    {
        // Below DBG3 libnice keeps its debug lines to itself.
        LogCapture log({{BC_MRS_P2P, BL_ERROR}, {BC_MRS_P2P, BL_WARNING}, {BC_MRS_P2P, BL_INFO}, {BC_MRS_P2P, BL_DBG1}});
        mrs::routeGlibLogging();
        runAgent();
        // DBG1 is captured here too, so zero means that nothing was emitted.
        EXPECT_EQ(libniceLines(log), 0u);
    }
}
