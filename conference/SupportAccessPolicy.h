// The access restriction a conference member brings into the session: a
// policy id, a restriction kind and the applications it lists.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct SupportAccessApplication {
    int identifierType = 0;
    std::string identifier;
    std::string comment;

    // A non-empty identifier of type 0, 1 or 2.
    bool isValid() const;
    // Same identifier type and identifier; the comment is not compared.
    bool sameAs(const SupportAccessApplication& other) const
    {
        return identifierType == other.identifierType && identifier == other.identifier;
    }
};

class SupportAccessPolicy {
public:
    enum RestrictionType { kNone = 0, kAllowList = 1, kDenyList = 2 };

    SupportAccessPolicy() = default;

    // The escaped map of a member's "application_restrictions". Never fails:
    // unknown keys are ignored, missing numbers read as 0, invalid
    // applications are dropped.
    static SupportAccessPolicy parse(const std::string& text);

    // Ignores an invalid application; for one already listed only its comment
    // is replaced.
    void add(const SupportAccessApplication& application);

    bool isRestricted() const { return restrictionType_ == kAllowList || restrictionType_ == kDenyList; }

    // Narrows this policy by another; false (and nothing changed) unless
    // both are restricted. The policy id stays.
    bool merge(const SupportAccessPolicy& other);

    int getPolicyId() const { return policyId_; }
    int getRestrictionType() const { return restrictionType_; }
    const std::vector<SupportAccessApplication>& getApplications() const { return applications_; }

    // One line for the log: id, kind and the listed identifiers (control
    // bytes and backslashes written as \xNN).
    std::string describe() const;

private:
    using Key = std::pair<int, std::string>;
    static Key keyOf(const SupportAccessApplication& a) { return {a.identifierType, a.identifier}; }
    // Each application's position, by identifier type and identifier.
    std::map<Key, size_t> index() const;

    int policyId_ = -1;
    int restrictionType_ = kNone;
    std::vector<SupportAccessApplication> applications_;
};
