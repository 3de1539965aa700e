/*
 * Keeps typed values in a list of sections that a store and its child stores share through one
 * Data object. Each store adds its own prefix to a section name, takes the shared mutex and then
 * works on full paths, so a change made through one store is seen by the others. Values keep their
 * C++ type and become text only when readValue asks for it.
 */
#include "config/Properties.h"

#include "config/section_path.h"

#include <mutex>
#include <utility>

using config::isSameOrBelow;
using config::joinSectionPath;
using config::lowerAscii;

// The methods here do not lock; the caller holds the mutex for the call and for as long as it uses
// a returned pointer, because a change to the vectors can move or destroy the element.
struct Properties::Data {
    struct Value {
        std::string key;
        std::string lowerKey;
        boost::any value;
    };
    struct Section {
        std::string name;
        // Lower-case copy of the name that find compares; it has to change together with the name.
        std::string lower;
        std::vector<Value> values;
    };

    Section* find(const std::string& name)
    {
        std::string lower = lowerAscii(name);
        for (Section& s : sections)
            if (s.lower == lower)
                return &s;
        return nullptr;
    }
    Value* find(const std::string& section, const std::string& key)
    {
        Section* s = find(section);
        if (!s)
            return nullptr;
        std::string lower = lowerAscii(key);
        for (Value& v : s->values)
            if (v.lowerKey == lower)
                return &v;
        return nullptr;
    }
    void set(const std::string& section, const std::string& key, const boost::any& value)
    {
        // An existing entry keeps its place and the spelling of its first write, so a key occurs
        // once per section whatever its case.
        if (Value* v = find(section, key)) {
            v->value = value;
            return;
        }
        Section* s = find(section);
        if (!s) {
            sections.push_back(Section{section, lowerAscii(section), {}});
            // Taken after push_back, which may have moved the sections.
            s = &sections.back();
        }
        s->values.push_back(Value{key, lowerAscii(key), value});
    }

    mutable std::mutex mutex;
    std::vector<Section> sections;
};

Properties::Properties() : data_(std::make_shared<Data>()) {}

Properties::Properties(std::shared_ptr<Data> data, std::string prefix) : data_(std::move(data)), prefix_(std::move(prefix))
{
}

Properties::~Properties() = default;

std::string Properties::full(const std::string& section) const
{
    return joinSectionPath(prefix_, section);
}

// Each any_cast matches one exact type and gives null for the others, hence a branch per integer
// type. An int of -5 gives "-5" with kTypeInteger, while a double matches no branch and gives an
// empty text.
std::string Properties::toText(const boost::any& value, int* type)
{
    int t = config::kTypeText;
    std::string text;
    if (value.empty()) {
        t = config::kTypeEmpty;
    } else if (const auto* s = boost::any_cast<std::string>(&value)) {
        text = *s;
    } else if (const auto* c = boost::any_cast<const char*>(&value)) {
        text = *c ? *c : "";
    } else if (const auto* b = boost::any_cast<bool>(&value)) {
        text.assign(1, *b ? '1' : '0');
        t = config::kTypeInteger;
    } else if (const auto* i = boost::any_cast<int>(&value)) {
        text = std::to_string(*i);
        t = config::kTypeInteger;
    } else if (const auto* u = boost::any_cast<unsigned>(&value)) {
        text = std::to_string(*u);
        t = config::kTypeInteger;
    } else if (const auto* l = boost::any_cast<long>(&value)) {
        text = std::to_string(*l);
        t = config::kTypeInteger;
    } else if (const auto* ul = boost::any_cast<unsigned long>(&value)) {
        text = std::to_string(*ul);
        t = config::kTypeInteger;
    } else if (const auto* ll = boost::any_cast<long long>(&value)) {
        text = std::to_string(*ll);
        t = config::kTypeInteger;
    } else if (const auto* ull = boost::any_cast<unsigned long long>(&value)) {
        text = std::to_string(*ull);
        t = config::kTypeInteger;
    } else {
        t = config::kTypeEmpty;
    }
    // An empty string counts as empty too, so a stored "" reports kTypeEmpty rather than
    // kTypeText.
    if (text.empty())
        t = config::kTypeEmpty;
    if (type)
        *type = t;
    return text;
}

void Properties::setValue(const std::string& key, const boost::any& value, const std::string& section)
{
    // A character pointer would dangle once its text is gone: keep the text.
    const char* pointer = nullptr;
    // Kept apart from the pointer itself, so that a stored null pointer becomes an empty string
    // and is not mistaken for a value of another type.
    bool isPointer = false;
    if (const auto* c = boost::any_cast<const char*>(&value)) {
        pointer = *c;
        isPointer = true;
    } else if (const auto* m = boost::any_cast<char*>(&value)) {
        pointer = *m;
        isPointer = true;
    }
    std::lock_guard<std::mutex> lock(data_->mutex);
    data_->set(full(section), key, isPointer ? boost::any(std::string(pointer ? pointer : "")) : value);
}

boost::any Properties::getValue(const std::string& key, const std::string& section) const
{
    std::lock_guard<std::mutex> lock(data_->mutex);
    const Data::Value* v = data_->find(full(section), key);
    // The copy is made while the lock is held. An empty result can mean an absent key or a stored
    // empty value; hasValue tells them apart.
    return v ? v->value : boost::any();
}

bool Properties::hasValue(const std::string& key, const std::string& section) const
{
    std::lock_guard<std::mutex> lock(data_->mutex);
    return data_->find(full(section), key) != nullptr;
}

std::string Properties::readValue(const std::string& key, const std::string& def, const std::string& section,
                                  int* type) const
{
    std::lock_guard<std::mutex> lock(data_->mutex);
    const Data::Value* v = data_->find(full(section), key);
    if (!v) {
        if (type)
            *type = config::kTypeEmpty;
        // The default stands in for a missing key only; a key whose value has no text form reads
        // as the empty string.
        return def;
    }
    return toText(v->value, type);
}

void Properties::writeValue(const std::string& key, const std::string& value, const std::string& section, int)
{
    // The lock is left to setValue, since std::mutex must not be locked twice by one thread. The
    // type argument is ignored: the value is stored as a string, so "42" written here reads back
    // as kTypeText.
    setValue(key, boost::any(value), section);
}

std::unique_ptr<AConfigDB> Properties::openSubDB(const std::string& name)
{
    // Adds no section to the data; one appears with the first value set. The shared pointer lets
    // the child outlive this store. The constructor is private, so std::make_unique could not call
    // it.
    return std::unique_ptr<AConfigDB>(new Properties(data_, joinSectionPath(prefix_, name)));
}

// Removes whole sections, the named one and those below it, not a single entry; clearValue does
// that.
void Properties::deleteKey(const std::string& name)
{
    std::string path = full(name);
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::vector<Data::Section> kept;
    for (Data::Section& s : data_->sections)
        if (!isSameOrBelow(s.name, path))
            kept.push_back(std::move(s));
    data_->sections = std::move(kept);
}

void Properties::clearValue(const std::string& key, const std::string& section)
{
    std::string path = full(section);
    std::lock_guard<std::mutex> lock(data_->mutex);
    Data::Section* s = data_->find(path);
    if (!s)
        return;
    std::string lower = lowerAscii(key);
    std::vector<Data::Value> kept;
    for (Data::Value& v : s->values)
        if (v.lowerKey != lower)
            kept.push_back(std::move(v));
    // The section stays even when its last value is gone, so hasValue turns false while the name
    // can still be listed.
    s->values = std::move(kept);
}

std::vector<std::string> Properties::getSectionNames(const std::string& section) const
{
    std::string path = full(section);
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::vector<std::string> names;
    for (const Data::Section& s : data_->sections)
        if (!s.name.empty())
            names.push_back(s.name);
    return config::childSectionNames(names, path);
}

std::vector<std::string> Properties::getKeyNames(const std::string& section) const
{
    std::string path = full(section);
    std::lock_guard<std::mutex> lock(data_->mutex);
    std::vector<std::string> out;
    // A missing section gives an empty list; otherwise keys come in the order they were first set.
    if (const Data::Section* s = data_->find(path))
        for (const Data::Value& v : s->values)
            out.push_back(v.key);
    return out;
}

bool Properties::renameSubDB(const std::string& oldName, const std::string& newName, const std::string& parent)
{
    std::string from = full(joinSectionPath(parent, oldName));
    std::string to = full(joinSectionPath(parent, newName));
    // Moving a section onto itself or below itself is refused, as with "a" to "a\b".
    if (from.empty() || to.empty() || isSameOrBelow(to, from))
        return false;
    std::lock_guard<std::mutex> lock(data_->mutex);
    bool found = false;
    // This pass only checks, so a refusal leaves the data untouched. Testing the source first lets
    // "a\b" move to "a" when no other section lies at or below "a".
    for (const Data::Section& s : data_->sections) {
        if (isSameOrBelow(s.name, from))
            found = true;
        else if (isSameOrBelow(s.name, to))
            return false;
    }
    if (!found)
        return false;
    for (Data::Section& s : data_->sections)
        if (isSameOrBelow(s.name, from)) {
            // Only the leading path is replaced: renaming "a\b" to "c" cuts three characters from
            // "a\b\d" and gives "c\d".
            s.name = to + s.name.substr(from.size());
            // Without this, find would go on answering to the old name.
            s.lower = lowerAscii(s.name);
        }
    return true;
}
