// The connection factory of the appliance connection. This build keeps only
// what the program entry calls; connecting is not built yet.
#pragma once

class AConfigDB;
class CCmdLineArgs;

class CConnectionFactory {
public:
    CConnectionFactory(AConfigDB* proxySettings, void* owner, int logCategory);
    virtual ~CConnectionFactory();
    CConnectionFactory(const CConnectionFactory&) = delete;
    CConnectionFactory& operator=(const CConnectionFactory&) = delete;

    // Run proxy detection in a child process instead of in this one.
    void setProxyDetectionInChild(bool on) { proxyDetectionInChild_ = on; }
    bool proxyDetectionInChild() const { return proxyDetectionInChild_; }
    // The proxy-detection child's own options; nothing to do in this build.
    void handleCmdLineArgs(const CCmdLineArgs& args);

protected:
    AConfigDB* proxySettings_;
    int logCategory_;
    bool proxyDetectionInChild_ = false;
};

class COmniraConnectionFactory : public CConnectionFactory {
public:
    using CConnectionFactory::CConnectionFactory;
    ~COmniraConnectionFactory() override;
};
