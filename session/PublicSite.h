// The list of public sites a server context offers: after every reset one
// default site built from the site values.
#pragma once

#include <array>
#include <string>
#include <vector>

class ServerContextBase;

class PublicSite {
public:
    PublicSite() = default;
    PublicSite(std::string id, std::string name, std::vector<std::string> hosts, std::array<bool, 3> flags)
        : id(std::move(id))
        , name(std::move(name))
        , hosts(std::move(hosts))
        , flags(flags)
    {
    }
    PublicSite(const PublicSite&) = default;
    PublicSite& operator=(const PublicSite&) = default;
    virtual ~PublicSite() = default;

    std::string id;
    std::string name;
    std::vector<std::string> hosts;
    // Carried with the site; nothing in this program reads them.
    std::array<bool, 3> flags{};
};

class PublicSiteContext {
public:
    explicit PublicSiteContext(ServerContextBase* context);
    virtual ~PublicSiteContext() = default;
    PublicSiteContext(const PublicSiteContext&) = delete;
    PublicSiteContext& operator=(const PublicSiteContext&) = delete;

    // One site again: id "1", the translated "Default", the site value
    // "WWWHOST" as its one host; the first site selected.
    void reset();

    const std::vector<PublicSite>& getSites() const { return sites; }
    int getSelectedIndex() const { return selectedIndex; }
    ServerContextBase* getServerContext() const { return context; }

private:
    ServerContextBase* context;
    std::vector<PublicSite> sites;
    int selectedIndex = 0;
};
