// The system-information tree: a provider holds categories in a fixed
// order, each category holds subcategories; a subcategory gathers its
// content as a grid and may offer actions on its rows. Every operation runs
// on the service's processing thread, so nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "misc/util/escaped_map.h"

namespace sysinfo {

// Row number -> column number -> cell text.
typedef std::map<int32_t, std::map<int32_t, std::string>> SIGrid;

struct SIActionResult {
    std::string message;
    std::vector<std::vector<std::string>> itemData;  // entries of three texts each
};

// (action id, item id, result) -> true on success.
typedef std::function<bool(const std::string&, const std::string&, SIActionResult&)> SIActionHandler;

struct SIAction {
    std::string label;
    int32_t icon = 0;
    std::string shortLabel;
    std::string description;
    std::string confirmation;
    SIActionHandler handler;
};

// Where replies go and what they carry as "ckey": the service.
class SIReplySink {
public:
    virtual ~SIReplySink() = default;
    virtual void sendMessage(const StringMap& reply) = 0;
    virtual std::string conferenceKeyText() const = 0;
};

class ASICategory;
class ASISubcategory;

class ASIProvider {
public:
    explicit ASIProvider(SIReplySink* owner);
    virtual ~ASIProvider();
    ASIProvider(const ASIProvider&) = delete;
    ASIProvider& operator=(const ASIProvider&) = delete;

    // Takes ownership; lists it and maps it by id (a later id wins the map).
    ASICategory* addCategory(std::unique_ptr<ASICategory> category);
    // Takes ownership; neither listed nor mapped.
    void setSnapshotCategory(std::unique_ptr<ASICategory> category);
    ASICategory* snapshotCategory() const { return snapshot_.get(); }
    const std::vector<ASICategory*>& categories() const { return list_; }
    ASICategory* findCategory(const std::string& id) const;

    void getInfo(const std::string& catID, const std::string& subcatID);
    void sendInfoStructure();
    void sendSystemSnapshotInfoStructure();
    void performAction(const std::string& catID, const std::string& subcatID, const std::string& itemID,
                       const std::string& actionID);

    SIReplySink* owner() const { return owner_; }

private:
    SIReplySink* owner_;
    std::map<std::string, ASICategory*> map_;
    std::vector<ASICategory*> list_;
    std::vector<std::unique_ptr<ASICategory>> owned_;
    std::unique_ptr<ASICategory> snapshot_;
};

class ASICategory {
public:
    ASICategory(ASIProvider* provider, const std::string& title, const std::string& id, bool autoPull);
    virtual ~ASICategory();
    ASICategory(const ASICategory&) = delete;
    ASICategory& operator=(const ASICategory&) = delete;

    ASISubcategory* addSubcategory(std::unique_ptr<ASISubcategory> subcategory);
    const std::string& getId() const;
    const std::vector<ASISubcategory*>& subcategories() const { return list_; }
    ASISubcategory* findSubcategory(const std::string& id) const;
    const StringMap& attributes() const { return attributes_; }

    bool isInteractive() const { return interactive_; }
    void clearInteractive() { interactive_ = false; }

    void getSubcategoryInfo(const std::string& subcatID);
    void sendInfoStructure(bool first);
    void performAction(const std::string& subcatID, const std::string& itemID, const std::string& actionID);

    ASIProvider* provider() const { return provider_; }

private:
    StringMap attributes_;
    ASIProvider* provider_;
    std::map<std::string, ASISubcategory*> map_;
    std::vector<ASISubcategory*> list_;
    std::vector<std::unique_ptr<ASISubcategory>> owned_;
    bool interactive_ = true;
};

class ASISubcategory {
public:
    ASISubcategory(ASICategory* category, const std::string& title, const std::string& id,
                   const std::string& widgetType, int32_t refresh, int32_t sortColumn, const std::string& sortCriteria);
    virtual ~ASISubcategory();
    ASISubcategory(const ASISubcategory&) = delete;
    ASISubcategory& operator=(const ASISubcategory&) = delete;

    // Fills the (empty) grid and popup list anew for every content reply.
    virtual void gatherData(SIGrid& grid, std::vector<std::string>& popup) = 0;

    void addAction(const std::string& actionID, const SIAction& action);
    const std::string& getId() const;
    const StringMap& attributes() const { return attributes_; }
    std::vector<std::string>& formats() { return formats_; }
    const std::map<std::string, SIAction>& actions() const { return actions_; }
    ASICategory* category() const { return category_; }

    StringMap getStructure() const;
    // The "GotSubcategoryInfo" reply for one gathered grid.
    StringMap buildInfo(const SIGrid& grid, const std::vector<std::string>& popup) const;
    void sendInfo();
    void performAction(const std::string& itemID, const std::string& actionID);

private:
    StringMap attributes_;
    std::vector<std::string> formats_;
    std::map<std::string, SIAction> actions_;
    ASICategory* category_;
};

// The "tableData" text of a grid, with the column filter applied when
// `formats` is given.
std::string gridToTableData(const SIGrid& grid, const std::vector<std::string>* formats);

}  // namespace sysinfo
