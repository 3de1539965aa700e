/*
 * Turns requests for structure, content or actions into reply maps and hands them to the owner's
 * sendMessage. A call enters at the provider, which picks a category by id; the category picks a
 * subcategory, which gathers a grid or runs a handler and then sends the reply. Structure travels
 * as maps escaped inside maps, and content as a grid flattened with two levels of escaping. The
 * snapshot category is kept apart and is made non-interactive before it answers, which removes
 * action columns and action records from its replies. Ids that match nothing give no reply, except
 * that an unknown action id is answered with a failure.
 */
#include "sysinfo/SITree.h"

#include "localisation/CTranslator.h"

namespace sysinfo {

namespace {

const char* const kSnapshotPrefix = "csi_system_snapshot";

bool isInteractiveColumn(const std::string& format) { return format == "itemID" || format == "actions"; }

StringMap startReply(SIReplySink* owner, const char* action)
{
    return {{"action", action}, {"ckey", owner->conferenceKeyText()}};
}

}  // namespace

// ---- provider --------------------------------------------------------------------

ASIProvider::ASIProvider(SIReplySink* owner)
    : owner_(owner)
{
}

ASIProvider::~ASIProvider() = default;

ASICategory* ASIProvider::addCategory(std::unique_ptr<ASICategory> category)
{
    // The raw pointer is taken before the unique_ptr is moved away; map_ and list_ only borrow
    // what owned_ keeps alive.
    ASICategory* c = category.get();
    map_[c->getId()] = c;
    list_.push_back(c);
    owned_.push_back(std::move(category));
    return c;
}

void ASIProvider::setSnapshotCategory(std::unique_ptr<ASICategory> category) { snapshot_ = std::move(category); }

ASICategory* ASIProvider::findCategory(const std::string& id) const
{
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

void ASIProvider::getInfo(const std::string& catID, const std::string& subcatID)
{
    // With no category id the subcategory id is ignored and each listed category sends its whole
    // content. The snapshot is not in list_, so it takes no part.
    if (catID.empty()) {
        for (ASICategory* c : list_)
            c->getSubcategoryInfo(std::string());
        return;
    }
    // 19 is the length of the prefix, so longer ids that begin with it match too. The test comes
    // before the map lookup, so a listed category with such an id could not be reached from here.
    if (catID.compare(0, 19, kSnapshotPrefix) == 0) {
        if (snapshot_) {
            snapshot_->clearInteractive();
            snapshot_->getSubcategoryInfo(subcatID);
        }
        return;
    }
    if (ASICategory* c = findCategory(catID))
        c->getSubcategoryInfo(subcatID);
}

void ASIProvider::sendInfoStructure()
{
    // Only the first category's reply carries firstInfoStructure. The closing message goes out
    // even when there are no categories, so the end of the sequence is marked in either case.
    for (size_t i = 0; i < list_.size(); ++i)
        list_[i]->sendInfoStructure(i == 0);
    owner_->sendMessage(startReply(owner_, "FinishedSendingStructure"));
}

void ASIProvider::sendSystemSnapshotInfoStructure()
{
    if (!snapshot_)
        return;
    // Must precede sendInfoStructure, because getStructure reads the flag to decide whether to
    // include actions. Nothing sets the flag again, so the snapshot stays non-interactive from
    // here on.
    snapshot_->clearInteractive();
    snapshot_->sendInfoStructure(false);
}

void ASIProvider::performAction(const std::string& catID, const std::string& subcatID, const std::string& itemID,
                                const std::string& actionID)
{
    // The snapshot is not in map_, so a request naming it finds nothing here and its actions
    // cannot be run.
    if (ASICategory* c = findCategory(catID))
        c->performAction(subcatID, itemID, actionID);
}

// ---- category --------------------------------------------------------------------

ASICategory::ASICategory(ASIProvider* provider, const std::string& title, const std::string& id, bool autoPull)
    : provider_(provider)
{
    attributes_["catName"] = title;
    attributes_["id"] = id;
    attributes_["autoPull"] = autoPull ? "1" : "0";
}

ASICategory::~ASICategory() = default;

ASISubcategory* ASICategory::addSubcategory(std::unique_ptr<ASISubcategory> subcategory)
{
    ASISubcategory* s = subcategory.get();
    // When two subcategories share an id, the later one takes the map entry, while both stay in
    // list_ and are still sent when everything is asked for.
    map_[s->getId()] = s;
    list_.push_back(s);
    owned_.push_back(std::move(subcategory));
    return s;
}

const std::string& ASICategory::getId() const { return attributes_.at("id"); }

ASISubcategory* ASICategory::findSubcategory(const std::string& id) const
{
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

void ASICategory::getSubcategoryInfo(const std::string& subcatID)
{
    if (subcatID.empty()) {
        for (ASISubcategory* s : list_)
            s->sendInfo();
        return;
    }
    if (ASISubcategory* s = findSubcategory(subcatID))
        s->sendInfo();
}

void ASICategory::sendInfoStructure(bool first)
{
    SIReplySink* owner = provider_->owner();
    StringMap reply{{"action", "GotInfoStructure"}};
    if (first)
        reply["firstInfoStructure"] = "1";
    // The count and the numbered entries are written into attributes_ anew for each reply.
    // Subcategories are never removed, so no entry from an earlier reply can be left over: with
    // two of them the keys are subcategory0 and subcategory1.
    attributes_["subcategoryCount"] = std::to_string(list_.size());
    for (size_t n = 0; n < list_.size(); ++n)
        attributes_["subcategory" + std::to_string(n)] = mapToEscapedString(list_[n]->getStructure());
    reply["ckey"] = owner->conferenceKeyText();
    reply["pack"] = mapToEscapedString(attributes_);
    owner->sendMessage(reply);
}

void ASICategory::performAction(const std::string& subcatID, const std::string& itemID, const std::string& actionID)
{
    if (ASISubcategory* s = findSubcategory(subcatID))
        s->performAction(itemID, actionID);
}

// ---- subcategory -----------------------------------------------------------------

ASISubcategory::ASISubcategory(ASICategory* category, const std::string& title, const std::string& id,
                               const std::string& widgetType, int32_t refresh, int32_t sortColumn,
                               const std::string& sortCriteria)
    : category_(category)
{
    attributes_["subcatName"] = title;
    attributes_["id"] = id;
    attributes_["widgetType"] = widgetType;
    attributes_["refresh"] = std::to_string(refresh);
    attributes_["sortColumn"] = std::to_string(sortColumn);
    attributes_["sortCriteria"] = sortCriteria;
}

ASISubcategory::~ASISubcategory() = default;

void ASISubcategory::addAction(const std::string& actionID, const SIAction& action) { actions_[actionID] = action; }

const std::string& ASISubcategory::getId() const { return attributes_.at("id"); }

StringMap ASISubcategory::getStructure() const
{
    StringMap structure = attributes_;
    // Action records are escaped into a map by action id, and that map is escaped again as one
    // value of the structure. The handler stays on this side, and an empty confirmation or
    // description is left out instead of being sent as an empty value.
    if (category_->isInteractive() && !actions_.empty()) {
        StringMap all;
        for (const auto& [id, a] : actions_) {
            StringMap record{{"icon", std::to_string(a.icon)}, {"label", a.label}, {"shortLabel", a.shortLabel}};
            if (!a.confirmation.empty())
                record["confirmation"] = a.confirmation;
            if (!a.description.empty())
                record["description"] = a.description;
            all[id] = mapToEscapedString(record);
        }
        structure["actions"] = mapToEscapedString(all);
    }
    return structure;
}

// Rows and columns are written densely from 0, with gaps as empty text. Row 0 with cells 0:"a" and
// 2:"b" becomes "a;;b;", and a missing row becomes a lone ";". Keys must not be negative: the
// iterator would stick at such a key and later entries would come out empty.
std::string gridToTableData(const SIGrid& grid, const std::vector<std::string>* formats)
{
    // Each row's text is escaped again as an item of the row list.
    std::string out;
    if (grid.empty())
        return out;
    const int32_t lastRow = grid.rbegin()->first;
    std::string rowText;
    auto row = grid.begin();
    static const std::string empty;
    for (int32_t r = 0; r <= lastRow; ++r) {
        rowText.clear();
        if (row != grid.end() && row->first == r) {
            const std::map<int32_t, std::string>& cells = row->second;
            ++row;
            if (!cells.empty()) {
                const int32_t lastColumn = cells.rbegin()->first;
                auto cell = cells.begin();
                for (int32_t c = 0; c <= lastColumn; ++c) {
                    const std::string* text = &empty;
                    if (cell != cells.end() && cell->first == c) {
                        // The iterator moves on before the filter below can skip the column;
                        // otherwise a dropped cell would hold back the cells after it. With
                        // formats "", "itemID", "actions", the cells "x", "12", "y" give just
                        // "x;".
                        text = &cell->second;
                        ++cell;
                    }
                    // Cells beyond the formats list have no format and stay.
                    if (formats && static_cast<size_t>(c) < formats->size() &&
                        isInteractiveColumn((*formats)[static_cast<size_t>(c)]))
                        continue;
                    escaped_text::appendEscaped(rowText, *text, ';');
                    rowText.push_back(';');
                }
            }
        }
        escaped_text::appendEscaped(out, rowText, ';');
        out.push_back(';');
    }
    return out;
}

StringMap ASISubcategory::buildInfo(const SIGrid& grid, const std::vector<std::string>& popup) const
{
    const bool interactive = category_->isInteractive();
    // The grid and the format list must lose the same columns, or formats would no longer line up
    // with the cells.
    const bool filter = !interactive && !formats_.empty();
    StringMap reply;
    reply["tableData"] = gridToTableData(grid, filter ? &formats_ : nullptr);
    if (interactive) {
        reply["formats"] = joinEscaped(formats_, ';');
    } else {
        std::vector<std::string> shown;
        for (const std::string& f : formats_)
            if (!isInteractiveColumn(f))
                shown.push_back(f);
        reply["formats"] = joinEscaped(shown, ';');
    }
    if (!popup.empty())
        reply["popupData"] = joinEscaped(popup, ';');
    reply["action"] = "GotSubcategoryInfo";
    reply["ckey"] = category_->provider()->owner()->conferenceKeyText();
    reply["catID"] = category_->getId();
    reply["subcatID"] = getId();
    return reply;
}

void ASISubcategory::sendInfo()
{
    SIGrid grid;
    std::vector<std::string> popup;
    // buildInfo reads formats_ only after gathering, so formats changed by gatherData apply to the
    // same reply. If gatherData throws, nothing is sent from here.
    gatherData(grid, popup);
    category_->provider()->owner()->sendMessage(buildInfo(grid, popup));
}

void ASISubcategory::performAction(const std::string& itemID, const std::string& actionID)
{
    SIReplySink* owner = category_->provider()->owner();
    StringMap reply = startReply(owner, "PerformActionResult");
    reply["catID"] = category_->getId();
    reply["subcatID"] = getId();
    reply["actionID"] = actionID;
    const auto it = actions_.find(actionID);
    if (it == actions_.end()) {
        reply["status"] = "failure";
        reply["reason"] = EX_TR("Unrecognized action.");
    } else if (!it->second.handler) {
        reply["status"] = "failure";
        reply["reason"] = EX_TR("Action has no handler.");
    } else {
        SIActionResult result;
        // The handler's result decides which field is used: itemData on success, message on
        // failure. An exception leaves this method before sendMessage, so no result is sent from
        // here.
        if (it->second.handler(actionID, itemID, result)) {
            reply["status"] = "success";
            reply["itemID"] = itemID;
            std::vector<std::string> entries;
            // Each entry is joined first and the joined texts are joined again, so a reader has to
            // split twice.
            for (const std::vector<std::string>& entry : result.itemData)
                entries.push_back(joinEscaped(entry, ';'));
            reply["itemData"] = joinEscaped(entries, ';');
        } else {
            reply["status"] = "failure";
            reply["reason"] = result.message;
        }
    }
    owner->sendMessage(reply);
}

}  // namespace sysinfo
