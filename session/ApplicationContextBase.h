// The application context a server context belongs to: the event-loop
// context it runs on and the application's client object. The conference
// context derives from it; both pointers are the owner's, never this one's.
#pragma once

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
    virtual ~ApplicationContextBase() = default;
    ApplicationContextBase(const ApplicationContextBase&) = delete;
    ApplicationContextBase& operator=(const ApplicationContextBase&) = delete;

    // Null when the context was built without one.
    ev::ContextInterface* getEventLoopContext() const { return eventLoop_; }
    ASDCustClient* getApplicationClient() const { return client_; }

private:
    ev::ContextInterface* eventLoop_;
    ASDCustClient* client_;
};
