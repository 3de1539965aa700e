// Client-side notes kept per object (a conference member's annotations):
// never sent anywhere. An empty value is the same as no value.
#pragma once

#include <map>
#include <string>

class LocalValues {
public:
    LocalValues() = default;
    LocalValues(const LocalValues&) = default;
    LocalValues& operator=(const LocalValues&) = default;
    virtual ~LocalValues() = default;

    // The stored text, or the empty text.
    const std::string& getValue(const std::string& key) const
    {
        static const std::string empty;
        const auto it = localValues_.find(key);
        return it == localValues_.end() ? empty : it->second;
    }
    // An empty value removes the key.
    void setValue(const std::string& key, const std::string& value)
    {
        if (value.empty())
            localValues_.erase(key);
        else
            localValues_[key] = value;
    }
    const std::map<std::string, std::string>& getLocalValues() const { return localValues_; }

private:
    std::map<std::string, std::string> localValues_;
};
