// Any "application_restrictions" text: parsed into valid, distinct
// applications; written again and parsed to the same policy; merged with
// itself it keeps its list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conference/SupportAccessPolicy.h"
#include "misc/util/escaped_map.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool same(const SupportAccessPolicy& a, const SupportAccessPolicy& b)
{
    if (a.getPolicyId() != b.getPolicyId() || a.getRestrictionType() != b.getRestrictionType() ||
        a.getApplications().size() != b.getApplications().size())
        return false;
    for (size_t i = 0; i < a.getApplications().size(); ++i) {
        const auto& x = a.getApplications()[i];
        const auto& y = b.getApplications()[i];
        if (!x.sameAs(y) || x.comment != y.comment)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const SupportAccessPolicy policy =
        SupportAccessPolicy::parse(std::string(reinterpret_cast<const char*>(data), size));
    const auto& apps = policy.getApplications();
    for (size_t i = 0; i < apps.size(); ++i) {
        check(apps[i].isValid());
        for (size_t j = 0; j < i; ++j)
            check(!apps[i].sameAs(apps[j]));
    }
    check(policy.isRestricted() == (policy.getRestrictionType() != 0));
    StringMap inner;
    for (size_t i = 0; i < apps.size(); ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "a%020zu", i);
        inner[key] = mapToEscapedString({{"identifier", apps[i].identifier},
                                         {"identifier_type", std::to_string(apps[i].identifierType)},
                                         {"comment", apps[i].comment}});
    }
    const std::string text = mapToEscapedString({{"support_access_policy_id", std::to_string(policy.getPolicyId())},
                                                 {"restricton_type", std::to_string(policy.getRestrictionType())},
                                                 {"applications", mapToEscapedString(inner)}});
    check(same(SupportAccessPolicy::parse(text), policy));
    SupportAccessPolicy merged = policy;
    check(merged.merge(policy) == policy.isRestricted());
    check(same(merged, policy));
    return 0;
}
