// The application context a server context belongs to: the event-loop
// context it runs on, the configuration database and the application's
// client object. The conference context derives from it; all three are the
// owner's, never this one's.
#pragma once

#include "logging/blog.h"

class AConfigDB;
class ASDCustClient;

namespace ev {
class ContextInterface;
}

class ApplicationContextBase {
public:
    ApplicationContextBase(ev::ContextInterface* eventLoop, ASDCustClient* client)
        : eventLoop_(eventLoop)
        , client_(client)
    {
    }
    virtual ~ApplicationContextBase() { cancelThreads(); }
    ApplicationContextBase(const ApplicationContextBase&) = delete;
    ApplicationContextBase& operator=(const ApplicationContextBase&) = delete;

    // Stores the event-loop context and the configuration database.
    virtual void initialize(ev::ContextInterface* eventLoop, AConfigDB* configDB)
    {
        eventLoop_ = eventLoop;
        configDB_ = configDB;
    }
    // Stops nothing itself; a subclass with threads of its own stops them.
    virtual void cancelThreads() { BLOG_TRACE(BC_VOD_CORE, BL_DBG1); }

    // Null when the context was built without one.
    ev::ContextInterface* getEventLoopContext() const { return eventLoop_; }
    AConfigDB* getConfigDB() const { return configDB_; }
    ASDCustClient* getApplicationClient() const { return client_; }

private:
    ev::ContextInterface* eventLoop_;
    AConfigDB* configDB_ = nullptr;
    ASDCustClient* client_;
};
