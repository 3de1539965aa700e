// The access restrictions the conference's members bring: one policy per
// member, from its public value "application_restrictions", and the one
// effective policy the restricted ones make together. The headless client
// keeps and logs it; nothing here enforces it.
#pragma once

#include <map>
#include <string>

#include "conference/SupportAccessPolicy.h"

class CGenericConference;

class MemberAccessPolicies {
public:
    // Reads every listed member's policy again and combines them; logs the
    // effective policy when it changed.
    void recompute(const CGenericConference& conference);
    // Forgets every member (a new conference); logs when a restriction ends.
    void clear();

    const std::map<int, SupportAccessPolicy>& perMember() const { return members_; }
    const SupportAccessPolicy& effective() const { return effective_; }

private:
    void publish(SupportAccessPolicy next, const std::string& from);

    std::map<int, SupportAccessPolicy> members_;
    SupportAccessPolicy effective_;
    std::string logged_;
};
