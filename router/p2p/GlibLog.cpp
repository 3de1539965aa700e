/*
 * Funnels GLib's structured writer and its older handler into one function, emit, which maps the
 * level, drops what the category does not log and prints the rest. routeGlibLogging hooks both in
 * once per process, but sets the debug switches of libnice and pseudotcp again on each call, so
 * they follow the category's current level.
 */
#include "router/p2p/GlibLog.h"

#include <cstring>
#include <mutex>
#include <string>

#include <nice/debug.h>
#include <nice/pseudotcp.h>

#include "logging/blog.h"
// Last: the calls below go through the library opened at run time.
#include "router/p2p/NiceCalls.h"

namespace mrs {

namespace {

void emit(const char* domain, GLogLevelFlags level, const char* message, gssize length)
{
    const int bl = blogLevelOfGlib(level);
    if (!blogEnabled(BC_MRS_P2P, bl) || message == nullptr)
        return;
    // GLib gives a negative length for NUL-terminated text; otherwise the value need not end in a
    // NUL and only length bytes may be read.
    std::string text = length < 0 ? std::string(message) : std::string(message, static_cast<size_t>(length));
    // The format below adds its own newline, so trailing ones would leave blank lines in the log.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    blogPrintf(BC_MRS_P2P, bl, "%s: %s\n", domain != nullptr && *domain != '\0' ? domain : "GLib", text.c_str());
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    const char* domain = nullptr;
    const char* message = nullptr;
    gssize length = -1;
    for (gsize i = 0; i < count; ++i) {
        // emit reads the domain as a C string, so one given with an explicit length is passed over
        // and the line is logged under "GLib".
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
            domain = static_cast<const char*>(fields[i].value);
        } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = static_cast<const char*>(fields[i].value);
            length = fields[i].length;
        }
    }
    emit(domain, level, message, length);
    return G_LOG_WRITER_HANDLED;
}

void handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    emit(domain, level, message, -1);
}

}  // namespace

int blogLevelOfGlib(GLogLevelFlags level)
{
    // The level is a bit mask that can carry flags beside the level, so bits are tested, most
    // severe first: CRITICAL with the fatal flag gives BL_ERROR.
    if ((level & G_LOG_LEVEL_ERROR) != 0)
        return BL_FATAL;
    if ((level & G_LOG_LEVEL_CRITICAL) != 0)
        return BL_ERROR;
    if ((level & G_LOG_LEVEL_WARNING) != 0)
        return BL_WARNING;
    if ((level & G_LOG_LEVEL_MESSAGE) != 0)
        return BL_NOTICE;
    if ((level & G_LOG_LEVEL_INFO) != 0)
        return BL_INFO;
    return BL_DBG1;
}

void routeGlibLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // GLib allows one writer per process: ours, before anything logs.
        g_log_set_writer_func(&writer, nullptr, nullptr);
        g_log_set_default_handler(&handler, nullptr);
    });
    if (blogEnabled(BC_MRS_P2P, BL_DBG3))
        nice_debug_enable(TRUE);
    else
        nice_debug_disable(TRUE);
    pseudo_tcp_set_debug_level(blogEnabled(BC_MRS_P2P, BL_DBG4)   ? PSEUDO_TCP_DEBUG_VERBOSE
                               : blogEnabled(BC_MRS_P2P, BL_DBG3) ? PSEUDO_TCP_DEBUG_NORMAL
                                                                  : PSEUDO_TCP_DEBUG_NONE);
}

}  // namespace mrs
