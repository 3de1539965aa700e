// Run-time descriptions of records: meta classes, meta attributes, the
// process-wide class registry and the object model's diagnostic sink.
#pragma once

#include <boost/any.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace dato {

namespace detail {
class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};
} // namespace detail

class LogStreamInterface {
public:
    virtual ~LogStreamInterface() = default;
    virtual bool isEnabled(int level, int reserved) const = 0;
    virtual void write(int level, int reserved, const std::string& line) = 0;
};

class DummyLogStream : public LogStreamInterface {
public:
    bool isEnabled(int, int) const override { return false; }
    void write(int, int, const std::string&) override {}
};

// The process-wide sink (a DummyLogStream unless replaced).
LogStreamInterface& logStream();
// Replaces the sink; nullptr restores the null sink. Not owned.
void setLogStream(LogStreamInterface* sink);
// The per-thread text buffer diagnostics are composed in.
std::string& logBuffer();
// Hands the buffer to the sink at `level` and clears it.
void flushLogBuffer(int level);

namespace ar {
class Archiver;
class Unarchiver;
} // namespace ar

namespace mo {

class AttributeBase;
class AttributeSetBase;
class AttributeValidatorBase;
class ObjectValidatorBase;
class MetaClassBase;

inline constexpr uint32_t kNoClassId = 0xFFFFFFFFu;

// Readable name of a mangled type name: demangled, blanks and "__cxx11::"
// removed, the standard string spelt "std::string".
std::string prettyTypeName(const char* mangled);

class MetaAttributeBase : private detail::noncopyable {
public:
    // Reaches the attribute member inside a record object.
    using Accessor = AttributeBase* (*)(void* record);

    // Adds itself to `metaClass`; takes ownership of `validator`.
    MetaAttributeBase(MetaClassBase* metaClass, const std::type_info& valueType, std::string name,
                      uint32_t attributeId, uint32_t ordinal, AttributeValidatorBase* validator, Accessor accessor,
                      std::string description);
    virtual ~MetaAttributeBase();

    virtual void archiveAny(ar::Archiver& archiver, const boost::any& value) const = 0;
    virtual boost::any unarchiveAny(ar::Unarchiver& unarchiver) const = 0;

    const MetaClassBase* metaClass() const { return metaClass_; }
    const std::type_info& valueType() const { return *valueType_; }
    const std::string& valueTypeName() const { return valueTypeName_; }
    const std::string& name() const { return name_; }
    uint32_t attributeId() const { return id_; }
    uint32_t ordinal() const { return ordinal_; }
    const AttributeValidatorBase* validator() const { return validator_.get(); }
    const std::string& description() const { return description_; }

    AttributeBase* attributeOf(void* record) const { return accessor_(record); }
    const AttributeBase* attributeOf(const void* record) const { return accessor_(const_cast<void*>(record)); }

private:
    MetaClassBase* metaClass_;
    const std::type_info* valueType_;
    std::string valueTypeName_;
    std::string name_;
    uint32_t id_;
    uint32_t ordinal_;
    std::unique_ptr<AttributeValidatorBase> validator_;
    Accessor accessor_;
    std::string description_;
};

class MetaClassBase : private detail::noncopyable {
public:
    explicit MetaClassBase(const std::type_info& type);
    virtual ~MetaClassBase();

    // A new default record of the class, as an untyped pointer, and its deletion.
    virtual void* createObjectUntyped() const = 0;
    virtual void destroyObjectUntyped(void* record) const = 0;

    const std::type_info& type() const { return *type_; }
    const std::string& name() const { return name_; }
    uint32_t classId() const { return classId_; }
    // Stores the id and registers the meta class under it.
    void setClassId(uint32_t id);
    const MetaClassBase* baseMetaClass() const { return base_; }
    void setBaseMetaClass(const MetaClassBase* base) { base_ = base; }
    bool isRegistered() const { return registered_; }
    void setRegistered(bool r) { registered_ = r; }

    // Called by MetaAttributeBase; aborts on a duplicate id within the class.
    void addAttribute(MetaAttributeBase* attribute);

    const std::vector<std::unique_ptr<MetaAttributeBase>>& attributes() const { return attributes_; }
    const MetaAttributeBase* findAttributeById(uint32_t id) const;
    const MetaAttributeBase* findAttributeByOrd(uint32_t ordinal) const;
    const MetaAttributeBase* findAttributeByName(const std::string& name) const;
    // This class or the first base with the id.
    const MetaClassBase* findClassById(uint32_t classId) const;
    // The attribute with the ordinal anywhere on the chain.
    const MetaAttributeBase* findAttributeOnChain(uint32_t ordinal) const;
    // Attributes of the whole chain.
    uint32_t attributeCount() const;
    // Whether `other` is this class or one of its bases.
    bool chainContains(const MetaClassBase* other) const;

    const ObjectValidatorBase* objectValidator() const { return objectValidator_.get(); }
    void setObjectValidator(ObjectValidatorBase* validator);
    // Runs the object validator (true without one).
    bool validateObject(const void* record, std::string* text) const;

    // Object archives: a section per class (name, id, set attributes, tab).
    static void writeToArchive(const MetaClassBase& metaClass, const void* record, ar::Archiver& archiver,
                               const AttributeSetBase* mask = nullptr);
    static void readFromArchive(const MetaClassBase& metaClass, void* record, ar::Unarchiver& unarchiver);

    static void collectSetAttributes(const MetaClassBase& metaClass, const void* record, AttributeSetBase& mask);
    static void copyMaskedAttributes(const MetaClassBase& metaClass, void* target, const void* source,
                                     const AttributeSetBase& mask, bool useDefault);

private:
    const std::type_info* type_;
    std::string name_;
    uint32_t classId_ = kNoClassId;
    const MetaClassBase* base_ = nullptr;
    std::vector<std::unique_ptr<MetaAttributeBase>> attributes_;
    std::map<uint32_t, MetaAttributeBase*> byId_;
    std::map<uint32_t, MetaAttributeBase*> byOrdinal_;
    std::map<std::string, MetaAttributeBase*> byName_;
    std::unique_ptr<ObjectValidatorBase> objectValidator_;
    bool registered_ = false;
};

template <class T>
class MetaClass : public MetaClassBase {
public:
    MetaClass()
        : MetaClassBase(typeid(T))
    {
    }
    T* createObject() const { return new T(); }
    void destroyObject(T* record) const { delete record; }
    void* createObjectUntyped() const override { return createObject(); }
    void destroyObjectUntyped(void* record) const override { destroyObject(static_cast<T*>(record)); }
};

// Class id to meta class. Meta classes are built once and stay for the whole
// process, exit included, so statics that run late may still archive records.
class MetaClassRegistry : private detail::noncopyable {
public:
    static MetaClassRegistry& instance();

    void registerClass(MetaClassBase* metaClass);
    void unregisterClass(MetaClassBase* metaClass);
    MetaClassBase* findClass(uint32_t classId) const;
    size_t size() const;

private:
    MetaClassRegistry() = default;
    ~MetaClassRegistry() = default;

    mutable std::recursive_mutex mutex_;
    std::unordered_map<uint32_t, MetaClassBase*> classes_;
};

} // namespace mo
} // namespace dato
