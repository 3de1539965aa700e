// The two sides of a conference member's values as the capability flags see
// them: a reader that announces every change, and a writer that publishes
// the client's own values to the conference.
#pragma once

#include <string>

#include "misc/util/State.h"
#include "misc/util/sigslot.h"

class ConferenceMemberValuesReaderInterface {
public:
    ConferenceMemberValuesReaderInterface() = default;
    ConferenceMemberValuesReaderInterface(const ConferenceMemberValuesReaderInterface&) = delete;
    ConferenceMemberValuesReaderInterface& operator=(const ConferenceMemberValuesReaderInterface&) = delete;

    virtual const StateBase<bool>* canReadState() const = 0;
    // The value, or the empty text when absent.
    virtual const std::string& getValue(const std::string& key) const = 0;

    // (reader, key, new value); an empty value means the key went.
    sigslot::signal<ConferenceMemberValuesReaderInterface*, const std::string, const std::string> valueChanged;
    sigslot::signal<ConferenceMemberValuesReaderInterface*> valuesChanged;

protected:
    // Never deleted through this interface.
    ~ConferenceMemberValuesReaderInterface() = default;
};

class ConferenceMemberValuesWriterInterface {
public:
    virtual const StateBase<bool>* canWriteState() const = 0;
    virtual void setValue(const std::string& key, const std::string& value) = 0;

protected:
    // Never deleted through this interface.
    ~ConferenceMemberValuesWriterInterface() = default;
};
