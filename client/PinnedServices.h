// What the customer client offers the pinned host that shares its process:
// the startup indicator, the service base, the translation-file pull.
#pragma once

#include <string>
#include <vector>

class CTranslator;

// The process-wide startup progress indicator. Headless: there is no
// animation to hide, so a hide request only records and logs the instance.
class StartupSpinner {
public:
    static StartupSpinner& instance();
    void hide(const std::string& instanceId);
    std::string hiddenInstance() const;

private:
    StartupSpinner() = default;
    std::string hidden_;
};

// The platform's service operations.
class ServiceInterface {
public:
    virtual ~ServiceInterface() = default;
    virtual std::string serviceName() const = 0;
    virtual bool install(const std::string& displayName, const std::string& description, const std::string& extra,
                         const std::vector<std::string>& args, int timeoutSeconds) = 0;
    virtual bool remove() = 0;
    virtual bool start() = 0;
    virtual int runAsServiceDispatcher() = 0;
    virtual int Main() = 0;
    virtual void SignalStop() = 0;
};

// The defaults: no service control on this platform.
class AServiceStub : public ServiceInterface {
public:
    explicit AServiceStub(std::string name)
        : name_(std::move(name))
    {
    }
    std::string serviceName() const override { return name_; }
    bool install(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                 int) override
    {
        return false;
    }
    bool remove() override { return false; }
    bool start() override { return false; }
    int runAsServiceDispatcher() override { return 1; }
    int Main() override { return 0; }
    void SignalStop() override {}

private:
    std::string name_;
};

// The request of the translation-file pull: path and query.
std::string rdfRequestPath(const std::string& productCode, const std::string& localeCode);
// Where a pulled translation file is kept: the data directory, named by
// product and locale.
std::string rdfFilePath(const std::string& productCode, const std::string& localeCode);
// Fetches the translation file of the locale from wwwHost ("host[:port]")
// over TLS with the site's trust, stores it (rdfFilePath) and loads it into
// the translator. The locale code of the file. Throws std::runtime_error
// "pullRDF -- <why>".
std::string pullRDFFrom(const std::string& wwwHost, CTranslator* translator, const std::string& productCode,
                        const std::string& localeCode, int timeoutMs);
