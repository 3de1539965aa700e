#include "remote_shell/RemoteShellProcess.h"

#include "logging/blog.h"
#include "remote_shell/Trace.h"

#include <pthread.h>
#include <stdexcept>

RemoteShellProcess::RemoteShellProcess(const CGuid& guid, ev::Context* context)
    : guid(guid)
    , context(context)
{
    // Made now: asString caches its text on first use.
    (void)this->guid.asString();
}

RemoteShellProcess::~RemoteShellProcess()
{
    RS_TRACE_SCOPE("~RemoteShellProcess", BC_RS, BL_DBG1);
    RemoteShellProcess::stopThread();
}

bool RemoteShellProcess::isRunning() const
{
    return (started_.load() || getHandle() != AThread::kNoThread) && !isStopping();
}

void RemoteShellProcess::stop()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    stopThread();
}

void RemoteShellProcess::stopThread()
{
    setStop(true);
    const pthread_t handle = getHandle();
    if (handle == AThread::kNoThread || pthread_equal(handle, pthread_self()))
        return;
    BLOG_PRINTF(BC_RS, BL_DBG1, "Waiting for the shell thread to shut down");
    wait(-1);
}

void RemoteShellProcess::executeNamedAction(const std::string&) {}

void RemoteShellProcess::setScrollPosition(int, int) {}

void RemoteShellProcess::requestWindowsContents(const mrs::RAddress&) {}

void RemoteShellProcess::announceStart()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    connectionStatus.emit(kRemoteShellConnected);
}

void RemoteShellProcess::main()
{
    RS_TRACE_SCOPE("main", BC_RS, BL_DBG1);
    started_.store(true);
    AThread::setCurrentThreadName("shlread-" + guid.asString().substr(0, 5));
    bool announced = false;
    try {
        announceStart();
        started.emit(this);
        announced = true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "exception caught -- ignoring -- %s\n", e.what());
    }
    if (announced) {
        try {
            while (!isStopping()) {
                auto text = std::make_shared<const std::string>(read());
                if (!text->empty())
                    output.emit(this, text);
            }
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_RS, BL_DBG1, "readFromShell() threw exception: %s\n", e.what());
        }
    }
    aboutToEnd.emit(this);
}
