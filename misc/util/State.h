// Observable states: a value with a validity flag, a name and a reason text,
// announcing every change through signals. A state graph lives on one thread.
#pragma once

#include "logging/blog.h"
#include "misc/util/sigslot.h"
#include "misc/util/stack_trace.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

// Compared as a number; 0 counts as false, a true boolean maps to 3.
enum Availability : int32_t {
    AvailabilityNone = 0,
    AvailabilityDisabled = 1,
    AvailabilityPartial = 2,
    AvailabilityFull = 3,
};

enum CombineOp : int32_t {
    CombineAnd = 0,
    CombineOr = 1,
    CombineMin = 2,
    CombineMax = 3,
    CombineSum = 4,
};

const char* combineOpName(int op);

namespace statedetail {

template <class T>
void writeValue(std::ostream& os, const T& v)
{
    if constexpr (requires { os << v; })
        os << v;
    else
        os << "?";
}

template <class T>
std::string typeName()
{
    return demangleTypeName(typeid(T).name());
}

// "[tag] \"name\" = (type)value suffix"
template <class T>
void printLine(std::ostream& os, const char* tag, const std::string& name, const T& v, const std::string& suffix)
{
    os << tag << " \"" << name << "\" = (" << typeName<T>() << ")";
    writeValue(os, v);
    os << " " << suffix;
}

inline bool printEnabled() { return blogEnabled(BC_TEST, BL_DBG1); }

} // namespace statedetail

class ResettableState {
public:
    virtual ~ResettableState() = default;
    virtual void reset() = 0;
};

template <class T>
class StateBase {
public:
    struct Change {
        const StateBase* state;
        bool valueChanged;
        T oldValue;
        T newValue;
        bool reasonChanged;
        std::string oldReason;
        std::string newReason;
    };

    explicit StateBase(std::string name)
        : name_(std::move(name))
    {
    }
    StateBase(const StateBase&) = delete;
    StateBase& operator=(const StateBase&) = delete;
    // Observers hear destroyedSignal after the derived parts are gone: they
    // may use the address only.
    virtual ~StateBase() { destroyedSignal.emit(this); }

    virtual T value(bool* valid = nullptr) const = 0;
    virtual std::string reason() const = 0;
    virtual bool isObserved() const { return changeSignal.connection_count() > 0 || valueSignal.connection_count() > 0; }
    virtual std::string name() const { return name_; }
    virtual void print(const std::string& prefix, const std::string& suffix) const
    {
        if (!statedetail::printEnabled())
            return;
        blogpp_ostream os(BC_TEST, BL_DBG1);
        os << prefix;
        statedetail::printLine(os, "[state-unknown  ]", name(), value(nullptr), suffix);
    }

    // The owning object may rename its state.
    void setName(std::string name) { name_ = std::move(name); }

    sigslot::signal<Change> changeSignal;
    sigslot::signal<T> valueSignal;
    sigslot::signal<const StateBase<T>*> destroyedSignal;

protected:
    void emitChange(const T& oldValue, const T& newValue, const std::string& oldReason, const std::string& newReason)
    {
        const bool valueChanged = !(oldValue == newValue);
        const bool reasonChanged = oldReason != newReason;
        if (!valueChanged && !reasonChanged)
            return;
        if (valueChanged)
            valueSignal.emit(newValue);
        changeSignal.emit(Change{this, valueChanged, oldValue, newValue, reasonChanged, oldReason, newReason});
    }

private:
    std::string name_;
};

template <class T>
class SettableStateBase : public StateBase<T>, public ResettableState {
public:
    SettableStateBase(const T& initialValue, std::string name)
        : StateBase<T>(std::move(name))
        , initialValue_(initialValue)
    {
    }
    virtual void setValue(const T& value) = 0;
    void reset() override { setValue(initialValue_); }
    const T& initialValue() const { return initialValue_; }

protected:
    T initialValue_;
};

template <class T>
class StateSimple : public SettableStateBase<T> {
public:
    StateSimple(const T& initialValue, std::string name)
        : SettableStateBase<T>(initialValue, std::move(name))
        , currentValue_(initialValue)
    {
    }

    T value(bool* valid = nullptr) const override
    {
        if (valid)
            *valid = true;
        return currentValue_;
    }

    // The explicit reason, else the text of the range holding the value.
    std::string reason() const override
    {
        if (!explicitReason_.empty())
            return explicitReason_;
        for (const auto& [start, range] : reasonRanges_) {
            if (!(currentValue_ < start) && !(range.first < currentValue_))
                return range.second;
        }
        return std::string();
    }

    void setValue(const T& value) override
    {
        const T oldValue = currentValue_;
        const std::string oldReason = reason();
        currentValue_ = value;
        this->emitChange(oldValue, currentValue_, oldReason, reason());
    }

    void reset() override
    {
        const T oldValue = currentValue_;
        const std::string oldReason = reason();
        currentValue_ = this->initialValue_;
        explicitReason_.clear();
        this->emitChange(oldValue, currentValue_, oldReason, reason());
    }

    void setReason(const std::string& text)
    {
        const std::string oldReason = reason();
        explicitReason_ = text;
        this->emitChange(currentValue_, currentValue_, oldReason, reason());
    }

    // The default reason for every value in [start, end].
    void setReason(const T& start, const T& end, const std::string& text)
    {
        if (end < start) {
            refuse([&](std::ostream& os) {
                os << "ignoring setReason because [";
                statedetail::writeValue(os, start);
                os << "] > [";
                statedetail::writeValue(os, end);
                os << "]  [" << this->name() << "]";
            });
            return;
        }
        for (const auto& [s, range] : reasonRanges_) {
            if (!(start < s) && !(range.first < start)) {
                refuse([&](std::ostream& os) {
                    os << "ignoring setReason because min [";
                    statedetail::writeValue(os, start);
                    os << "] already exists in some range [" << this->name() << "]";
                });
                return;
            }
        }
        for (const auto& [s, range] : reasonRanges_) {
            if (!(end < s) && !(range.first < end)) {
                refuse([&](std::ostream& os) {
                    os << "ignoring setReason because max [";
                    statedetail::writeValue(os, end);
                    os << "] already exists in some range [" << this->name() << "]";
                });
                return;
            }
        }
        for (const auto& [s, range] : reasonRanges_) {
            if (!(s < start) && !(end < range.first)) {
                refuse([&](std::ostream& os) {
                    os << "ignoring setReason because the range [";
                    statedetail::writeValue(os, start);
                    os << ", ";
                    statedetail::writeValue(os, end);
                    os << "] stratles another range [" << this->name() << "]";
                });
                return;
            }
        }
        const std::string oldReason = reason();
        reasonRanges_.emplace(start, std::make_pair(end, text));
        if (!(currentValue_ < start) && !(end < currentValue_))
            this->emitChange(currentValue_, currentValue_, oldReason, reason());
    }

    void print(const std::string& prefix, const std::string& suffix) const override
    {
        if (!statedetail::printEnabled())
            return;
        blogpp_ostream os(BC_TEST, BL_DBG1);
        os << prefix;
        statedetail::printLine(os, "[state-simple   ]", this->name(), currentValue_, suffix);
    }

private:
    template <class F>
    void refuse(F&& write) const
    {
        if (!blogEnabled(BC_NONE, BL_WARNING))
            return;
        std::ostringstream os;
        write(os);
        blogPrintf(BC_NONE, BL_WARNING, "%s\n", os.str().c_str());
    }

    T currentValue_;
    std::map<T, std::pair<T, std::string>> reasonRanges_;
    std::string explicitReason_;
};

template <class T>
class StateConstant : public StateBase<T>, public ResettableState {
public:
    StateConstant(const T& value, std::string name, std::string reason = std::string())
        : StateBase<T>(std::move(name))
        , value_(value)
        , reason_(std::move(reason))
    {
    }
    T value(bool* valid = nullptr) const override
    {
        if (valid)
            *valid = true;
        return value_;
    }
    std::string reason() const override { return reason_; }
    void setValue(const T&) {}
    void reset() override {}
    void print(const std::string& prefix, const std::string& suffix) const override
    {
        if (!statedetail::printEnabled())
            return;
        blogpp_ostream os(BC_TEST, BL_DBG1);
        os << prefix;
        statedetail::printLine(os, "[state-constant ]", this->name(), value_, suffix);
    }

private:
    const T value_;
    const std::string reason_;
};

// The two process-wide constants "const false" and "const true".
extern StateConstant<bool> stateConstFalse;
extern StateConstant<bool> stateConstTrue;

// Maps a state of S into a state of T through a table.
template <class S, class T>
class StateAdapter : public StateBase<T>, public sigslot::has_slots<StateAdapter<S, T>> {
public:
    StateAdapter(const StateBase<S>* source, bool ownsSource, T fallback, std::map<S, T> table, std::string name)
        : StateBase<T>(std::move(name))
        , source_(source)
        , ownsSource_(ownsSource)
        , mapping_([table = std::move(table)](const S& s) {
            auto it = table.find(s);
            return it == table.end() ? T{} : it->second;
        })
        , fallback_(fallback)
        , currentValue_(fallback)
    {
        if (source_) {
            bool valid = false;
            currentValue_ = mapping_(source_->value(&valid));
            sourceValid_ = valid;
            currentReason_ = source_->reason();
            auto* src = const_cast<StateBase<S>*>(source_);
            src->changeSignal.connect(this, &StateAdapter::onSourceChange);
            src->destroyedSignal.connect(this, &StateAdapter::onSourceDestroyed);
        }
    }
    ~StateAdapter() override
    {
        if (source_) {
            auto* src = const_cast<StateBase<S>*>(source_);
            src->changeSignal.disconnect(this);
            src->destroyedSignal.disconnect(this);
            if (ownsSource_)
                delete source_;
            source_ = nullptr;
        }
    }

    T value(bool* valid = nullptr) const override
    {
        if (valid)
            *valid = sourceValid_;
        return currentValue_;
    }
    std::string reason() const override { return currentReason_; }
    std::string name() const override
    {
        return StateBase<T>::name() + " (adapted from " + (source_ ? source_->name() : std::string("<null>")) + ")";
    }
    const StateBase<S>* source() const { return source_; }

    void print(const std::string& prefix, const std::string& suffix) const override
    {
        if (statedetail::printEnabled()) {
            blogpp_ostream os(BC_TEST, BL_DBG1);
            os << prefix << "[state-adapter  ] \"" << name() << "\" ((" << statedetail::typeName<S>() << ")";
            if (source_)
                statedetail::writeValue(os, source_->value(nullptr));
            else
                os << 0 << "<null source>";
            os << ") -> (" << statedetail::typeName<T>() << ")";
            statedetail::writeValue(os, currentValue_);
            os << " " << suffix;
        }
        if (source_)
            source_->print("    " + prefix, ownsSource_ ? "(owned)" : "");
    }

    void update()
    {
        const T oldValue = currentValue_;
        const std::string oldReason = currentReason_;
        sourceValid_ = false;
        if (source_) {
            bool valid = false;
            currentValue_ = mapping_(source_->value(&valid));
            sourceValid_ = valid;
            currentReason_ = source_->reason();
        } else {
            currentValue_ = fallback_;
            currentReason_.clear();
        }
        this->emitChange(oldValue, currentValue_, oldReason, currentReason_);
    }

private:
    void onSourceChange(typename StateBase<S>::Change) { update(); }
    void onSourceDestroyed(const StateBase<S>* dying)
    {
        if (dying != source_)
            return;
        auto* src = const_cast<StateBase<S>*>(source_);
        src->changeSignal.disconnect(this);
        src->destroyedSignal.disconnect(this);
        source_ = nullptr;
        update();
    }

    const StateBase<S>* source_;
    bool ownsSource_;
    std::function<T(const S&)> mapping_;
    T fallback_;
    bool sourceValid_ = false;
    T currentValue_;
    std::string currentReason_;
};

// Combines child states into one value.
template <class T>
class StateComposite : public StateBase<T>, public sigslot::has_slots<StateComposite<T>> {
public:
    StateComposite(CombineOp op, T emptyValue, std::string name,
                   const sigslot::detail::NonDelegatingConnectionType& connectionType = sigslot::defaultConnectionType)
        : StateBase<T>(std::move(name))
        , op_(op)
        , emptyValue_(emptyValue)
        , currentValue_(emptyValue)
    {
        updateSignal.connect(
            static_cast<sigslot::detail::has_slots*>(this),
            [this](const T& value, const std::string& reason) {
                const T oldValue = currentValue_;
                const std::string oldReason = currentReason_;
                currentValue_ = value;
                currentReason_ = reason;
                this->emitChange(oldValue, currentValue_, oldReason, currentReason_);
            },
            connectionType);
    }
    ~StateComposite() override
    {
        for (const Child& c : children_) {
            c.child->changeSignal.disconnect(this);
            c.child->destroyedSignal.disconnect(this);
        }
        this->disconnect_all();
        std::vector<Child> children;
        children.swap(children_);
        for (const Child& c : children) {
            if (c.owned)
                delete c.child;
        }
    }

    T value(bool* valid = nullptr) const override
    {
        if (valid)
            *valid = true;
        return currentValue_;
    }
    std::string reason() const override { return currentReason_; }
    CombineOp op() const { return op_; }
    size_t childCount() const { return children_.size(); }

    void addChild(StateBase<T>* child, bool owned)
    {
        children_.push_back(Child{child, owned});
        child->destroyedSignal.connect(this, &StateComposite::onChildDestroyed);
        child->changeSignal.connect(this, &StateComposite::onChildChange);
        recompute();
    }

    // Takes out the first entry for child, which stays alive; an input that
    // is listed twice keeps following the child through its other entry.
    // A state that is no input changes nothing but the recompute.
    void removeChild(const StateBase<T>* child)
    {
        auto it = std::find_if(children_.begin(), children_.end(), [child](const Child& c) { return c.child == child; });
        if (it != children_.end()) {
            StateBase<T>* state = it->child;
            children_.erase(it);
            if (!hasChild(state)) {
                state->changeSignal.disconnect(this);
                state->destroyedSignal.disconnect(this);
            }
        }
        recompute();
    }

    // A false source maps to falseValue, a true one to 3.
    StateComposite& addBoolChild(const StateBase<bool>* source, bool ownsSource, T falseValue)
    {
        std::map<bool, T> table{{false, falseValue}, {true, static_cast<T>(3)}};
        auto* adapter = new StateAdapter<bool, T>(source, ownsSource, falseValue, std::move(table),
                                                  source ? source->name() : std::string());
        addChild(adapter, true);
        return *this;
    }

    void print(const std::string& prefix, const std::string& suffix) const override
    {
        if (statedetail::printEnabled()) {
            blogpp_ostream os(BC_TEST, BL_DBG1);
            os << prefix << "[state-composite] \"" << this->name() << "\" {" << combineOpName(op_)
               << " operation} = (" << statedetail::typeName<T>() << ")";
            statedetail::writeValue(os, currentValue_);
            os << " " << suffix;
        }
        for (const Child& c : children_)
            c.child->print("    " + prefix, c.owned ? "(owned)" : "");
    }

    void recompute()
    {
        if (children_.empty()) {
            updateSignal.emit(emptyValue_, std::string());
            return;
        }
        T v = children_.front().child->value(nullptr);
        std::string r = children_.front().child->reason();
        // The sum runs wide and is clamped, so it cannot wrap.
        int64_t sum = static_cast<int64_t>(v);
        for (size_t i = 1; i < children_.size(); ++i) {
            const T c = children_[i].child->value(nullptr);
            const std::string cr = children_[i].child->reason();
            switch (op_) {
            case CombineMin:
                if (c < v) {
                    v = c;
                    r = cr;
                } else if (c == v && !cr.empty()) {
                    r += ";" + cr;
                }
                break;
            case CombineMax:
                if (c > v) {
                    v = c;
                    r = cr;
                } else if (c == v && !cr.empty()) {
                    r += ";" + cr;
                }
                break;
            case CombineAnd:
                if (v != 0 && c == 0)
                    r = cr;
                else if (v == 0 && c != 0) {
                } else if (!cr.empty())
                    r += ";" + cr;
                v = std::min(v, c);
                break;
            case CombineOr:
                if (v == 0 && c != 0)
                    r = cr;
                else if (v != 0 && c == 0) {
                } else if (!cr.empty())
                    r += ";" + cr;
                v = std::max(v, c);
                break;
            case CombineSum:
                sum += static_cast<int64_t>(c);
                sum = std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX);
                v = static_cast<T>(sum);
                if (!cr.empty())
                    r += ";" + cr;
                break;
            default:
                break;
            }
        }
        updateSignal.emit(v, r);
    }

private:
    struct Child {
        StateBase<T>* child;
        bool owned;
    };

    bool hasChild(const StateBase<T>* state) const
    {
        return std::any_of(children_.begin(), children_.end(), [state](const Child& c) { return c.child == state; });
    }

    void onChildChange(typename StateBase<T>::Change) { recompute(); }
    // A destroyed state leaves every entry it had: none may point at it.
    void onChildDestroyed(const StateBase<T>* dying)
    {
        auto it = std::find_if(children_.begin(), children_.end(), [dying](const Child& c) { return c.child == dying; });
        if (it == children_.end())
            return;
        StateBase<T>* child = it->child;
        children_.erase(std::remove_if(children_.begin(), children_.end(),
                                       [dying](const Child& c) { return c.child == dying; }),
                        children_.end());
        child->changeSignal.disconnect(this);
        child->destroyedSignal.disconnect(this);
        recompute();
    }

    CombineOp op_;
    T emptyValue_;
    std::vector<Child> children_;
    T currentValue_;
    std::string currentReason_;
    sigslot::signal<T, std::string> updateSignal;
};

class AvailabilityStateComposite : public StateComposite<Availability> {
public:
    using StateComposite<Availability>::StateComposite;
};
