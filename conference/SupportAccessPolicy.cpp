/*
 * Reads a member's access restriction out of nested escaped maps, keeps the listed applications
 * unique by identifier type and identifier, and narrows one restricted policy by another. parse()
 * and add() share one duplicate rule: the first entry keeps its place and the later comment wins.
 * merge() relies on that uniqueness, because it compares two lists through position maps that hold
 * one place per key. The restriction type stays within 0 to 2, which describe() needs for its name
 * table.
 */
#include "conference/SupportAccessPolicy.h"

#include "conference/ConferenceMember.h"
#include "logging/blog.h"
#include "misc/util/escaped_map.h"
#include "misc/util/string_utils.h"

namespace {

// Returns a reference into the map or to the static empty string, so the map must outlive the
// result. That is why parse() keeps its maps in named locals.
const std::string& valueOf(const StringMap& map, const char* key)
{
    static const std::string empty;
    const auto it = map.find(key);
    return it == map.end() ? empty : it->second;
}

}  // namespace

bool SupportAccessApplication::isValid() const
{
    return !identifier.empty() && identifierType >= 0 && identifierType <= 2;
}

SupportAccessPolicy SupportAccessPolicy::parse(const std::string& text)
{
    SupportAccessPolicy policy;
    const StringMap values = escapedStringToMap(text);
    policy.policyId_ = conference::readNumber(valueOf(values, "support_access_policy_id"));
    const std::string& typeText = valueOf(values, "restricton_type");
    const int type = conference::readNumber(typeText);
    // A missing or zero type becomes kNone silently; a type such as 7 also becomes kNone, but with
    // a warning.
    if (type == kAllowList || type == kDenyList) {
        policy.restrictionType_ = type;
    } else {
        policy.restrictionType_ = kNone;
        if (type != kNone)
            BLOG_PRINTF(BC_CORE, BL_WARNING, "unknown restricton_type [%d] -- policy %d taken as unrestricted\n", type,
                        policy.policyId_);
    }
    // As add() does, with an index: a long list must not cost its square.
    std::map<Key, size_t> listed;
    for (const auto& [key, entry] : escapedStringToMap(valueOf(values, "applications"))) {
        (void)key;
        const StringMap fields = escapedStringToMap(entry);
        SupportAccessApplication application;
        application.identifierType = conference::readNumber(valueOf(fields, "identifier_type"));
        application.identifier = valueOf(fields, "identifier");
        application.comment = valueOf(fields, "comment");
        if (!application.isValid())
            continue;
        // The candidate position is the current list size, which is right only if the push below
        // follows. For 1:x, 0:y, 1:x the third entry finds position 0 and just replaces the
        // comment there.
        const auto [at, fresh] = listed.try_emplace(keyOf(application), policy.applications_.size());
        if (fresh)
            policy.applications_.push_back(std::move(application));
        else
            policy.applications_[at->second].comment = std::move(application.comment);
    }
    return policy;
}

void SupportAccessPolicy::add(const SupportAccessApplication& application)
{
    if (!application.isValid())
        return;
    for (auto& listed : applications_) {
        if (listed.sameAs(application)) {
            listed.comment = application.comment;
            return;
        }
    }
    applications_.push_back(application);
}

std::map<SupportAccessPolicy::Key, size_t> SupportAccessPolicy::index() const
{
    std::map<Key, size_t> out;
    for (size_t i = 0; i < applications_.size(); ++i)
        out.emplace(keyOf(applications_[i]), i);
    return out;
}

bool SupportAccessPolicy::merge(const SupportAccessPolicy& other)
{
    if (!isRestricted() || !other.isRestricted())
        return false;
    // Both indexes hold positions in the present lists, so the result is built apart and moved in
    // at the end.
    const auto mine = index();
    const auto theirs = other.index();
    std::vector<SupportAccessApplication> merged;
    int type = kAllowList;
    // Two allow lists intersect: {x, y} with {y, z} leaves {y}, in the other policy's order but
    // with this policy's comment.
    if (restrictionType_ == kAllowList && other.restrictionType_ == kAllowList) {
        for (const auto& app : other.applications_)
            if (const auto it = mine.find(keyOf(app)); it != mine.end())
                merged.push_back(applications_[it->second]);
    } else if (restrictionType_ == kAllowList) {
        // Allow {x, y} against deny {y} leaves allow {x}.
        for (const auto& app : applications_)
            if (theirs.count(keyOf(app)) == 0)
                merged.push_back(app);
    } else if (other.restrictionType_ == kAllowList) {
        for (const auto& app : other.applications_)
            if (mine.count(keyOf(app)) == 0)
                merged.push_back(app);
    } else {
        // Two deny lists unite: {x} with {y} denies both, and a shared entry keeps this policy's
        // comment.
        type = kDenyList;
        merged = applications_;
        for (const auto& app : other.applications_)
            if (mine.count(keyOf(app)) == 0)
                merged.push_back(app);
    }
    applications_ = std::move(merged);
    // An empty allow list is still an allow list, so isRestricted() stays true after lists without
    // overlap are merged.
    restrictionType_ = type;
    return true;
}

std::string SupportAccessPolicy::describe() const
{
    static const char* const kKinds[] = {"none", "allow", "deny"};
    std::string out = "id=" + std::to_string(policyId_) + " type=" + kKinds[restrictionType_] + " applications=[";
    for (size_t i = 0; i < applications_.size(); ++i) {
        if (i)
            out += ",";
        out += std::to_string(applications_[i].identifierType) + ":" + escapeControlBytes(applications_[i].identifier);
    }
    return out + "]";
}
