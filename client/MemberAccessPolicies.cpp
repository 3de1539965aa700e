#include "client/MemberAccessPolicies.h"

#include "conference/CGenericConference.h"
#include "logging/blog.h"

void MemberAccessPolicies::recompute(const CGenericConference& conference)
{
    members_.clear();
    const int count = conference.getMemberCount();
    for (int i = 0; i < count; ++i) {
        const int id = conference.getMemberIdAt(i);
        members_[id] = SupportAccessPolicy::parse(conference.getMemberValue(id, "application_restrictions"));
    }
    // Merging into an unrestricted policy changes nothing: start from a copy
    // of the first restricted one.
    SupportAccessPolicy next;
    bool first = true;
    std::string from;
    for (const auto& [id, policy] : members_) {
        if (!policy.isRestricted())
            continue;
        if (first)
            next = policy;
        else
            next.merge(policy);
        from += (first ? "" : ",") + std::to_string(id);
        first = false;
    }
    publish(std::move(next), from);
}

void MemberAccessPolicies::clear()
{
    members_.clear();
    publish(SupportAccessPolicy(), std::string());
}

void MemberAccessPolicies::publish(SupportAccessPolicy next, const std::string& from)
{
    effective_ = std::move(next);
    const std::string line = effective_.isRestricted() ? effective_.describe() + " from members [" + from + "]" : "none";
    if (line == logged_ || (logged_.empty() && line == "none")) {
        logged_ = line;
        return;
    }
    logged_ = line;
    BLOG_PRINTF(BC_NONE, BL_NOTICE, "effective support access policy: %s\n", line.c_str());
}
