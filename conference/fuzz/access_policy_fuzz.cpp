// Any "application_restrictions" text: parsed into valid, distinct
// applications; written again and parsed to the same policy; merged with
// itself it keeps its list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "conference/SupportAccessPolicy.h"
#include "misc/util/escaped_map.h"

namespace {

void check(bool ok)
{
    // Unlike assert, this still stops the run in a build with NDEBUG.
    if (!ok)
        std::abort();
}

// Position counts: the same applications in another order are not the same policy. Comments are
// compared on their own, beside sameAs.
bool same(const SupportAccessPolicy& a, const SupportAccessPolicy& b)
{
    // The sizes must match before the loop, which uses one index for both lists.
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

bool listed(const std::vector<SupportAccessApplication>& list, const SupportAccessApplication& app)
{
    for (const auto& a : list)
        if (a.sameAs(app))
            return true;
    return false;
}

// The merge table, written out plainly.
std::vector<SupportAccessApplication> naiveMerge(const SupportAccessPolicy& a, const SupportAccessPolicy& b)
{
    const auto& x = a.getApplications();
    const auto& y = b.getApplications();
    std::vector<SupportAccessApplication> out;
    // Type 1 on both sides gives the common entries, on one side that side's list less the
    // other's, and on neither the union. The caller comes here only when both policies are
    // restricted.
    const int ta = a.getRestrictionType();
    const int tb = b.getRestrictionType();
    if (ta == 1 && tb == 1) {
        // The order is b's but the entries, with their comments, are a's: [A, B] with [B, A] gives
        // [B, A], each with a's comment.
        for (const auto& app : y)
            for (const auto& mine : x)
                if (mine.sameAs(app)) {
                    out.push_back(mine);
                    break;
                }
    } else if (ta == 1) {
        // [A, B] less [B, C] gives [A]; C has no effect.
        for (const auto& app : x)
            if (!listed(y, app))
                out.push_back(app);
    } else if (tb == 1) {
        // The mirror case: entries, order and comments all come from b.
        for (const auto& app : y)
            if (!listed(x, app))
                out.push_back(app);
    } else {
        // a's list stays whole and b adds only what is new: [A, B] with [B, C] gives [A, B, C],
        // where B keeps a's comment.
        out = x;
        for (const auto& app : y)
            if (!listed(x, app))
                out.push_back(app);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const SupportAccessPolicy policy =
        SupportAccessPolicy::parse(std::string(reinterpret_cast<const char*>(data), size));
    const auto& apps = policy.getApplications();
    for (size_t i = 0; i < apps.size(); ++i) {
        check(apps[i].isValid());
        // Comparing with earlier entries only covers each pair once and never an entry with
        // itself.
        for (size_t j = 0; j < i; ++j)
            check(!apps[i].sameAs(apps[j]));
    }
    check(policy.isRestricted() == (policy.getRestrictionType() != 0));
    StringMap inner;
    for (size_t i = 0; i < apps.size(); ++i) {
        char key[32];
        // Zero padding makes text order follow list order, which same() relies on; unpadded, a10
        // would sort before a2. Twenty digits hold any 64-bit index, and with the letter and the
        // terminator fill 22 of the 32 bytes.
        std::snprintf(key, sizeof key, "a%020zu", i);
        inner[key] = mapToEscapedString({{"identifier", apps[i].identifier},
                                         {"identifier_type", std::to_string(apps[i].identifierType)},
                                         {"comment", apps[i].comment}});
    }
    // Each application is an escaped map inside the escaped applications map, itself a value here,
    // so the nesting has to match what parse takes apart.
    const std::string text = mapToEscapedString({{"support_access_policy_id", std::to_string(policy.getPolicyId())},
                                                 {"restricton_type", std::to_string(policy.getRestrictionType())},
                                                 {"applications", mapToEscapedString(inner)}});
    check(same(SupportAccessPolicy::parse(text), policy));
    SupportAccessPolicy merged = policy;
    // merge returns true only when both sides are restricted, here the same policy twice. As the
    // entries are distinct, both the common part and the union give back the same list.
    check(merged.merge(policy) == policy.isRestricted());
    check(same(merged, policy));
    // The input's halves as two policies, merged both ways.
    const std::string input(reinterpret_cast<const char*>(data), size);
    // An odd size gives the second half the extra byte: 7 bytes split into 3 and 4.
    const SupportAccessPolicy a = SupportAccessPolicy::parse(input.substr(0, size / 2));
    const SupportAccessPolicy b = SupportAccessPolicy::parse(input.substr(size / 2));
    // Both directions are needed because order, comments and policy id depend on which side is
    // merged into.
    for (const auto& [first, second] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        // merge changes its own object, so it works on a copy and *first stays as the reference.
        SupportAccessPolicy result = *first;
        const bool both = first->isRestricted() && second->isRestricted();
        check(result.merge(*second) == both);
        check(result.getPolicyId() == first->getPolicyId());
        // With an unrestricted side, merge must return false and leave the policy untouched,
        // comments included.
        if (!both) {
            check(same(result, *first));
            continue;
        }
        const auto expected = naiveMerge(*first, *second);
        check(result.getApplications().size() == expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            check(result.getApplications()[i].sameAs(expected[i]) &&
                  result.getApplications()[i].comment == expected[i].comment);
        // Only two lists of type 2 stay type 2. Types 1 and 2 give type 1, even when the
        // subtraction leaves the list empty.
        const bool deny = first->getRestrictionType() == 2 && second->getRestrictionType() == 2;
        check(result.getRestrictionType() == (deny ? 2 : 1));
    }
    return 0;
}
