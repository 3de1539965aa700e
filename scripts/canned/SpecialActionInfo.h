// The items of the special-action menu tree (categories, separators, built-in
// and custom tasks) and the one text form in which an item or a whole tree
// travels: the item's map with its type code under "_t", as escaped map text.
#pragma once

#include "misc/util/escaped_map.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SpecialActionInfoTask;

class SpecialActionInfoBase {
public:
    virtual ~SpecialActionInfoBase() = default;
    // Fills map with the item's keys (others are left) and sets typeCode.
    virtual void toMap(StringMap& map, std::string& typeCode) const = 0;
    // Sets the item from map; without raw, translatable texts are unpacked
    // and translated with the calling thread's translator.
    virtual void fromMap(const StringMap& map, bool raw) = 0;

    static std::string toString(const SpecialActionInfoBase& item);
    // The item the text names by its "_t", or null (logged) for an unknown
    // type in a non-empty text. The empty text is an empty category.
    static std::unique_ptr<SpecialActionInfoBase> fromString(const std::string& text, bool raw);

    // The signed decimal number at the start of text, read leniently
    // (leading blanks skipped, the rest ignored, none is 0, clamped to int).
    static int32_t readInt(const std::string& text);

protected:
    // fromMap from a map that is read once: its texts may be moved out.
    virtual void takeMap(StringMap& map, bool raw) { fromMap(map, raw); }
};

class SpecialActionInfoCategory : public SpecialActionInfoBase {
public:
    explicit SpecialActionInfoCategory(const std::string& name = std::string());
    void toMap(StringMap& map, std::string& typeCode) const override;
    void fromMap(const StringMap& map, bool raw) override;

    // Deletes every child and sets the icon back to none; name and id stay.
    void clear();
    // Takes ownership; appends when position is past the end.
    void insertChild(size_t position, std::unique_ptr<SpecialActionInfoBase> item);
    void appendChild(std::unique_ptr<SpecialActionInfoBase> item) { insertChild(children_.size(), std::move(item)); }
    // Deletes the child there; a position past the end does nothing.
    void removeChild(size_t position);
    bool hasSeparator() const;
    // Depth first in child order; the first task (custom ones too) with that id.
    SpecialActionInfoTask* findTaskById(const std::string& id) const;

    void setId(const std::string& id) { id_ = id; }
    void clearId() { id_.clear(); }
    bool hasId() const { return !id_.empty(); }
    const std::string& getId() const { return id_; }
    const std::string& getName() const { return name_; }
    const std::vector<std::unique_ptr<SpecialActionInfoBase>>& getChildren() const { return children_; }
    int32_t getIcon() const { return icon_; }
    void setIcon(int32_t icon) { icon_ = icon; }

private:
    std::string name_;
    std::vector<std::unique_ptr<SpecialActionInfoBase>> children_;
    std::string id_;
    int32_t icon_ = -1;
};

class SpecialActionInfoSeparator : public SpecialActionInfoBase {
public:
    void toMap(StringMap& map, std::string& typeCode) const override;
    void fromMap(const StringMap& map, bool raw) override;
};

class SpecialActionInfoTask : public SpecialActionInfoBase {
public:
    void toMap(StringMap& map, std::string& typeCode) const override;
    void fromMap(const StringMap& map, bool raw) override;

    std::string id;
    int32_t family = 0;
    std::string name;
    std::string description;
    bool needsCredentials = false;
    bool elevated = false;
    std::string textPrompt;
    std::string prompt;
    std::string notice;

protected:
    void takeMap(StringMap& map, bool raw) override;
};

class CustomSpecialActionInfoTask : public SpecialActionInfoTask {
public:
    void toMap(StringMap& map, std::string& typeCode) const override;
    void fromMap(const StringMap& map, bool raw) override;

    std::string cmd;
    std::string arg;

protected:
    void takeMap(StringMap& map, bool raw) override;
};
