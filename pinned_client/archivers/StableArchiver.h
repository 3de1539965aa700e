// Records as flat maps of short stable keys to value texts. A record
// archiver owns four signals; each archived attribute has an attribute
// archiver that connects to them, so one emission runs an operation for
// every archived attribute, in the order the archivers were built.
#pragma once

#include "misc/util/sigslot.h"
#include "objectmodel/Attribute.h"
#include "objectmodel/AttributeSet.h"
#include "pinned_client/archivers/StableValueForms.h"

#include <map>
#include <set>
#include <string>
#include <typeinfo>

namespace pinned {

using StableKeyMap = std::map<std::string, std::string>;
using StableKeySet = std::set<std::string>;

template <class T>
class StableArchiver {
public:
    using Record = T;
    using Mask = dato::mo::AttributeSetBase;

    StableArchiver() = default;
    StableArchiver(const StableArchiver&) = delete;
    StableArchiver& operator=(const StableArchiver&) = delete;
    virtual ~StableArchiver() = default;

protected:
    // For the concrete archivers' destructors, before their attribute
    // archivers go: one pass over each list instead of one search per
    // attribute archiver. The attribute archivers then leave nothing behind.
    void releaseConnections()
    {
        store.disconnect_all();
        load.disconnect_all();
        collectKeys.disconnect_all();
        collectAttributes.disconnect_all();
    }

public:
    sigslot::signal<const T&, const Mask&, StableKeyMap&> store;
    sigslot::signal<const StableKeyMap&, const Mask&, T&> load;
    sigslot::signal<const Mask&, StableKeySet&> collectKeys;
    sigslot::signal<const StableKeySet&, Mask&> collectAttributes;
};

class StableAttributeArchiverBase {
public:
    explicit StableAttributeArchiverBase(const std::string& key)
        : key_(key)
    {
    }
    StableAttributeArchiverBase(const StableAttributeArchiverBase&) = delete;
    StableAttributeArchiverBase& operator=(const StableAttributeArchiverBase&) = delete;
    virtual ~StableAttributeArchiverBase() = default;

    const std::string& key() const { return key_; }

protected:
    const std::string key_;
};

// The attribute of A (its tag type, i_name) in a record of class T.
template <class A, class T>
dato::mo::Attribute<typename A::value_type>& stableAttributeOf(T& record)
{
    const dato::mo::MetaAttributeBase* meta = T::staticMetaClass()->findAttributeOnChain(A::ordinal);
    if (!meta)
        throw std::bad_cast();
    dato::mo::AttributeBase* base = meta->attributeOf(dynamic_cast<void*>(&record));
    return dynamic_cast<dato::mo::Attribute<typename A::value_type>&>(*base);
}

template <class A, class T>
const dato::mo::Attribute<typename A::value_type>& stableAttributeOf(const T& record)
{
    return stableAttributeOf<A>(const_cast<T&>(record));
}

template <class A>
class StableAttributeArchiver : public StableAttributeArchiverBase,
                                public sigslot::has_slots<StableAttributeArchiver<A>> {
public:
    using Value = typename A::value_type;
    static constexpr uint32_t kOrdinal = A::ordinal;

    template <class T>
    StableAttributeArchiver(StableArchiver<T>& archiver, const std::string& key)
        : StableAttributeArchiverBase(key)
    {
        const sigslot::detail::NonDelegatingConnectionType direct{false, sigslot::detail::kNoEmitThread};
        archiver.store.connect(this, &StableAttributeArchiver::template onStore<T>, direct);
        archiver.load.connect(this, &StableAttributeArchiver::template onLoad<T>, direct);
        archiver.collectKeys.connect(this, &StableAttributeArchiver::onCollectKeys, direct);
        archiver.collectAttributes.connect(this, &StableAttributeArchiver::onCollectAttributes, direct);
    }
    ~StableAttributeArchiver() override { this->disconnect_all(); }

    template <class T>
    void onStore(const T& record, const dato::mo::AttributeSetBase& attributes, StableKeyMap& map)
    {
        if (!attributes.test(kOrdinal))
            return;
        const auto& attribute = stableAttributeOf<A>(record);
        if (!attribute.isSet())
            return;
        if (map.find(key_) == map.end())
            map.emplace(key_, StableForm<Value>::store(attribute.get()));
    }

    template <class T>
    void onLoad(const StableKeyMap& map, const dato::mo::AttributeSetBase& attributes, T& record)
    {
        if (!attributes.test(kOrdinal))
            return;
        const auto it = map.find(key_);
        if (it == map.end())
            return;
        auto& attribute = stableAttributeOf<A>(record);
        StableForm<Value>::load(it->second, attribute.mutableValue());
    }

    void onCollectKeys(const dato::mo::AttributeSetBase& attributes, StableKeySet& keys)
    {
        if (attributes.test(kOrdinal))
            keys.insert(key_);
    }

    void onCollectAttributes(const StableKeySet& keys, dato::mo::AttributeSetBase& attributes)
    {
        if (keys.count(key_) != 0)
            attributes.set(kOrdinal);
    }
};

} // namespace pinned
