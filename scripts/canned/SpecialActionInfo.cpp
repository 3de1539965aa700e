#include "scripts/canned/SpecialActionInfo.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int kFirstChildKey = 1000;

const std::string& valueOf(const StringMap& map, const char* key)
{
    static const std::string kNone;
    const auto it = map.find(key);
    return it == map.end() ? kNone : it->second;
}

// The value, moved out of a map read once.
std::string takeValue(StringMap& map, const char* key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : std::move(it->second);
}

std::string takeText(StringMap& map, const char* key, bool raw)
{
    std::string value = takeValue(map, key);
    return raw ? value : unpack_ex_tr(currentTranslator(), value);
}

std::string textField(const StringMap& map, const char* key, bool raw)
{
    const std::string& value = valueOf(map, key);
    if (raw)
        return value;
    return unpack_ex_tr(currentTranslator(), value);
}

bool isNumber(const std::string& key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Child keys in the order of their numbers ("1001" before "10000"); keys
// that are no number follow in byte order.
bool childKeyLess(const std::string& a, const std::string& b)
{
    const bool na = isNumber(a), nb = isNumber(b);
    if (na != nb)
        return na;
    if (!na)
        return a < b;
    const size_t za = std::min(a.find_first_not_of('0'), a.size());
    const size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const size_t la = a.size() - za, lb = b.size() - zb;
    if (la != lb)
        return la < lb;
    return a.compare(za, la, b, zb, lb) < 0;
}

}  // namespace

int32_t SpecialActionInfoBase::readInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        if (value <= int64_t(INT32_MAX) + 1)
            value = value * 10 + (text[i] - '0');
    }
    if (!any)
        return 0;
    if (negative)
        value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::string SpecialActionInfoBase::toString(const SpecialActionInfoBase& item)
{
    StringMap map;
    std::string type;
    item.toMap(map, type);
    map["_t"] = type;
    return mapToEscapedString(map);
}

std::unique_ptr<SpecialActionInfoBase> SpecialActionInfoBase::fromString(const std::string& text, bool raw)
{
    StringMap map;
    escapedStringToMap(text, map);
    const std::string type = valueOf(map, "_t");
    std::unique_ptr<SpecialActionInfoBase> item;
    if (type == "ca")
        item = std::make_unique<SpecialActionInfoCategory>();
    else if (type == "ta")
        item = std::make_unique<SpecialActionInfoTask>();
    else if (type == "sp")
        item = std::make_unique<SpecialActionInfoSeparator>();
    else if (type == "ct")
        item = std::make_unique<CustomSpecialActionInfoTask>();
    if (item) {
        item->takeMap(map, raw);
        return item;
    }
    if (text.empty())
        return std::make_unique<SpecialActionInfoCategory>();
    BLOG_PRINTF(BC_SA, BL_ERROR, "unhandled special action info type [%s] from [%s]\n", type.c_str(), text.c_str());
    return nullptr;
}

// ---- category ------------------------------------------------------------------

SpecialActionInfoCategory::SpecialActionInfoCategory(const std::string& name)
    : name_(name)
{
}

void SpecialActionInfoCategory::toMap(StringMap& map, std::string& typeCode) const
{
    typeCode = "ca";
    map["name"] = name_;
    StringMap children;
    for (size_t i = 0; i < children_.size(); ++i)
        children.emplace(std::to_string(kFirstChildKey + i), toString(*children_[i]));
    map["child"] = mapToEscapedString(children);
    if (!id_.empty()) {
        map["id"] = id_;
        map["dynamic"] = "1";
    }
    map["icon"] = std::to_string(static_cast<uint32_t>(icon_));
}

void SpecialActionInfoCategory::fromMap(const StringMap& map, bool raw)
{
    clear();
    name_ = valueOf(map, "name");
    StringMap childTexts;
    escapedStringToMap(valueOf(map, "child"), childTexts);
    std::vector<const StringMap::value_type*> ordered;
    ordered.reserve(childTexts.size());
    for (const auto& entry : childTexts)
        ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return childKeyLess(a->first, b->first); });
    for (const auto* entry : ordered)
        if (auto child = fromString(entry->second, raw))
            children_.push_back(std::move(child));
    if (valueOf(map, "dynamic") == "1")
        id_ = valueOf(map, "id");
    else
        id_.clear();
    icon_ = readInt(valueOf(map, "icon"));
}

void SpecialActionInfoCategory::clear()
{
    children_.clear();
    icon_ = -1;
}

void SpecialActionInfoCategory::insertChild(size_t position, std::unique_ptr<SpecialActionInfoBase> item)
{
    if (!item)
        return;
    if (position >= children_.size())
        children_.push_back(std::move(item));
    else
        children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
}

void SpecialActionInfoCategory::removeChild(size_t position)
{
    if (position < children_.size())
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
}

bool SpecialActionInfoCategory::hasSeparator() const
{
    return std::any_of(children_.begin(), children_.end(), [](const auto& c) {
        return dynamic_cast<const SpecialActionInfoSeparator*>(c.get()) != nullptr;
    });
}

SpecialActionInfoTask* SpecialActionInfoCategory::findTaskById(const std::string& id) const
{
    for (const auto& child : children_) {
        if (auto* task = dynamic_cast<SpecialActionInfoTask*>(child.get())) {
            if (task->id == id)
                return task;
        } else if (auto* category = dynamic_cast<const SpecialActionInfoCategory*>(child.get())) {
            if (SpecialActionInfoTask* found = category->findTaskById(id))
                return found;
        }
    }
    return nullptr;
}

// ---- separator ------------------------------------------------------------------

void SpecialActionInfoSeparator::toMap(StringMap& map, std::string& typeCode) const
{
    typeCode = "sp";
    map["id"] = "separator";
}

void SpecialActionInfoSeparator::fromMap(const StringMap&, bool) {}

// ---- tasks -------------------------------------------------------------------------

void SpecialActionInfoTask::toMap(StringMap& map, std::string& typeCode) const
{
    typeCode = "ta";
    map["id"] = id;
    map["family"] = std::to_string(static_cast<uint64_t>(static_cast<int64_t>(family)));
    map["name"] = name;
    map["elevated"] = elevated ? "1" : "0";
    if (!description.empty())
        map["description"] = description;
    if (!prompt.empty())
        map["prompt"] = prompt;
    if (!notice.empty())
        map["notice"] = notice;
    if (!textPrompt.empty())
        map["text-prompt"] = textPrompt;
    if (needsCredentials) {
        const std::string shown = unpack_ex_tr(currentTranslator(), name);
        const std::string root = EX_TR("root");
        map["title"] = EX_TR("Enter Credentials");
        map["description"] = EX_TR("Please select credentials for starting \"%1$s\".", shown);
        const StringMap asSystem{{"label", EX_TR("Start \"%1$s\" as %2$s.", shown, root)}, {"name", root}};
        const StringMap asUser{{"credentials", "1"},
                               {"label", EX_TR("Start \"%1$s\" as user specified:", shown)},
                               {"name", EX_TR("Specific User")}};
        map["options"] = mapToEscapedString({{"AsUser", mapToEscapedString(asUser)},
                                             {"SYSTEM", mapToEscapedString(asSystem)}});
    }
}

void SpecialActionInfoTask::fromMap(const StringMap& map, bool raw)
{
    id = valueOf(map, "id");
    family = readInt(valueOf(map, "family"));
    name = textField(map, "name", raw);
    description = textField(map, "description", raw);
    elevated = valueOf(map, "elevated") == "1";
    prompt = textField(map, "prompt", raw);
    notice = textField(map, "notice", raw);
    textPrompt = textField(map, "text-prompt", raw);
    needsCredentials = !valueOf(map, "options").empty();
}

void SpecialActionInfoTask::takeMap(StringMap& map, bool raw)
{
    id = takeValue(map, "id");
    family = readInt(valueOf(map, "family"));
    name = takeText(map, "name", raw);
    description = takeText(map, "description", raw);
    elevated = valueOf(map, "elevated") == "1";
    prompt = takeText(map, "prompt", raw);
    notice = takeText(map, "notice", raw);
    textPrompt = takeText(map, "text-prompt", raw);
    needsCredentials = !valueOf(map, "options").empty();
}

void CustomSpecialActionInfoTask::toMap(StringMap& map, std::string& typeCode) const
{
    SpecialActionInfoTask::toMap(map, typeCode);
    typeCode = "ct";
    map["cmd"] = cmd;
    map["arg"] = arg;
}

void CustomSpecialActionInfoTask::fromMap(const StringMap& map, bool raw)
{
    cmd = valueOf(map, "cmd");
    arg = valueOf(map, "arg");
    SpecialActionInfoTask::fromMap(map, raw);
}

void CustomSpecialActionInfoTask::takeMap(StringMap& map, bool raw)
{
    cmd = takeValue(map, "cmd");
    arg = takeValue(map, "arg");
    SpecialActionInfoTask::takeMap(map, raw);
}
