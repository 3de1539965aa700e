#include "objectmodel/MetaClass.h"

#include "objectmodel/Archive.h"
#include "objectmodel/Attribute.h"
#include "objectmodel/AttributeSet.h"
#include "objectmodel/Validation.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace dato {

namespace {
DummyLogStream gDummyLogStream;
std::atomic<LogStreamInterface*> gLogStream{nullptr};
} // namespace

LogStreamInterface& logStream()
{
    LogStreamInterface* s = gLogStream.load(std::memory_order_acquire);
    return s ? *s : gDummyLogStream;
}

void setLogStream(LogStreamInterface* sink) { gLogStream.store(sink, std::memory_order_release); }

std::string& logBuffer()
{
    thread_local std::string buffer;
    return buffer;
}

void flushLogBuffer(int level)
{
    std::string& b = logBuffer();
    logStream().write(level, 0, b);
    b.clear();
}

namespace mo {

namespace {
void eraseAll(std::string& s, const std::string& what)
{
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p))
        s.erase(p, what.size());
}
void replaceAll(std::string& s, const std::string& what, const std::string& with)
{
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
}
} // namespace

std::string prettyTypeName(const char* mangled)
{
    if (!mangled)
        return std::string();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    eraseAll(name, " ");
    eraseAll(name, "__cxx11::");
    replaceAll(name, "std::basic_string<char,std::char_traits<char>,std::allocator<char>>", "std::string");
    return name;
}

MetaAttributeBase::MetaAttributeBase(MetaClassBase* metaClass, const std::type_info& valueType, std::string name,
                                     uint32_t attributeId, uint32_t ordinal, AttributeValidatorBase* validator,
                                     Accessor accessor, std::string description)
    : metaClass_(metaClass)
    , valueType_(&valueType)
    , valueTypeName_(prettyTypeName(valueType.name()))
    , name_(std::move(name))
    , id_(attributeId)
    , ordinal_(ordinal)
    , validator_(validator)
    , accessor_(accessor)
    , description_(std::move(description))
{
    metaClass_->addAttribute(this);
}

MetaAttributeBase::~MetaAttributeBase() = default;

MetaClassBase::MetaClassBase(const std::type_info& type)
    : type_(&type)
{
    const char* mangled = type.name();
    if (mangled && *mangled == '*')
        ++mangled;
    name_ = prettyTypeName(mangled);
}

MetaClassBase::~MetaClassBase()
{
    if (registered_)
        MetaClassRegistry::instance().unregisterClass(this);
}

void MetaClassBase::setClassId(uint32_t id)
{
    classId_ = id;
    MetaClassRegistry::instance().registerClass(this);
}

void MetaClassBase::addAttribute(MetaAttributeBase* attribute)
{
    if (byId_.count(attribute->attributeId())) {
        std::fprintf(stderr, "ERROR: Attribute '%s' with attributeId %u is a duplicate attributeId within class '%s'.\n",
                     attribute->name().c_str(), attribute->attributeId(), name_.c_str());
        std::fflush(stderr);
        std::abort();
    }
    attributes_.emplace_back(attribute);
    byId_[attribute->attributeId()] = attribute;
    byOrdinal_[attribute->ordinal()] = attribute;
    byName_[attribute->name()] = attribute;
}

const MetaAttributeBase* MetaClassBase::findAttributeById(uint32_t id) const
{
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

const MetaAttributeBase* MetaClassBase::findAttributeByOrd(uint32_t ordinal) const
{
    auto it = byOrdinal_.find(ordinal);
    return it == byOrdinal_.end() ? nullptr : it->second;
}

const MetaAttributeBase* MetaClassBase::findAttributeByName(const std::string& name) const
{
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

const MetaClassBase* MetaClassBase::findClassById(uint32_t classId) const
{
    for (const MetaClassBase* k = this; k; k = k->base_)
        if (k->classId_ == classId)
            return k;
    return nullptr;
}

const MetaAttributeBase* MetaClassBase::findAttributeOnChain(uint32_t ordinal) const
{
    for (const MetaClassBase* k = this; k; k = k->base_)
        if (const MetaAttributeBase* a = k->findAttributeByOrd(ordinal))
            return a;
    return nullptr;
}

uint32_t MetaClassBase::attributeCount() const
{
    uint32_t n = 0;
    for (const MetaClassBase* k = this; k; k = k->base_)
        n += static_cast<uint32_t>(k->attributes_.size());
    return n;
}

bool MetaClassBase::chainContains(const MetaClassBase* other) const
{
    for (const MetaClassBase* k = this; k; k = k->base_)
        if (k == other)
            return true;
    return false;
}

void MetaClassBase::setObjectValidator(ObjectValidatorBase* validator) { objectValidator_.reset(validator); }

bool MetaClassBase::validateObject(const void* record, std::string* text) const
{
    if (!objectValidator_) {
        if (text)
            text->clear();
        return true;
    }
    return objectValidator_->validate(record, text);
}

void MetaClassBase::collectSetAttributes(const MetaClassBase& metaClass, const void* record, AttributeSetBase& mask)
{
    const uint32_t n = metaClass.attributeCount();
    for (uint32_t i = 0; i < n; ++i) {
        const MetaAttributeBase* m = metaClass.findAttributeOnChain(i);
        if (m && m->attributeOf(record)->isSet())
            mask.set(i);
    }
}

void MetaClassBase::copyMaskedAttributes(const MetaClassBase& metaClass, void* target, const void* source,
                                         const AttributeSetBase& mask, bool useDefault)
{
    const uint32_t n = metaClass.attributeCount();
    for (uint32_t i = 0; i < n; ++i) {
        if (!mask.test(i))
            continue;
        const MetaAttributeBase* m = metaClass.findAttributeOnChain(i);
        if (m)
            m->attributeOf(target)->copyFrom(*m->attributeOf(source), useDefault);
    }
}

namespace detail {
extern const void* const gRecordAnchors[];
}

MetaClassRegistry& MetaClassRegistry::instance()
{
    // Keeps the records' units linked in, so their classes are registered.
    static const void* const volatile anchor = detail::gRecordAnchors;
    (void)anchor;
    // Never destroyed: records may be archived by statics during exit.
    static MetaClassRegistry* registry = new MetaClassRegistry();
    return *registry;
}

void MetaClassRegistry::registerClass(MetaClassBase* metaClass)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto [it, inserted] = classes_.emplace(metaClass->classId(), metaClass);
    if (!inserted) {
        if (it->second != metaClass)
            it->second->setRegistered(false);
        it->second = metaClass;
    }
    metaClass->setRegistered(true);
}

void MetaClassRegistry::unregisterClass(MetaClassBase* metaClass)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    classes_.erase(metaClass->classId());
    metaClass->setRegistered(false);
}

MetaClassBase* MetaClassRegistry::findClass(uint32_t classId) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = classes_.find(classId);
    return it == classes_.end() ? nullptr : it->second;
}

size_t MetaClassRegistry::size() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return classes_.size();
}

} // namespace mo
} // namespace dato
