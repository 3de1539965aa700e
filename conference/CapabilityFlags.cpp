/*
 * Keeps a member's named capabilities current: for every flag an availability and a translated
 * note, both derived from the member's values. A set listens to the reader once, looks the changed
 * key up in a map and has the flag it finds recompute itself. A flag that gets a reader through
 * setReader connects to it directly and leaves that route. Both ways end in recompute, which reads
 * value and note afresh and then reports old and new together. The writer is stored and handed
 * down, but not used here.
 */
#include "conference/CapabilityFlags.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"

// The base copies flagName before it is moved from, and the keys are built from flagName_, which
// is declared ahead of them. For "pin" they are "cap_pin" and "capnote_pin".
CapabilityFlag::CapabilityFlag(std::string flagName, ConferenceMemberValuesReaderInterface* reader,
                               ConferenceMemberValuesWriterInterface* writer)
    : StateBase<Availability>(flagName + kStateSuffix)
    , flagName_(std::move(flagName))
    , valueKey_("cap_" + flagName_)
    , noteKey_("capnote_" + flagName_)
{
    // Connects and computes the first value. A null reader equals the initial reader_, so
    // setReader returns early and the defaults stay.
    setReader(reader);
    setWriter(writer);
}

CapabilityFlag::CapabilityFlag(std::string flagName, ConferenceMemberValuesReaderInterface* reader,
                               ConferenceMemberValuesWriterInterface* writer, RoutedBySet)
    : StateBase<Availability>(flagName + kStateSuffix)
    , flagName_(std::move(flagName))
    , valueKey_("cap_" + flagName_)
    , noteKey_("capnote_" + flagName_)
    , reader_(reader)
    , routed_(reader != nullptr)
{
    // The reader is stored without connecting, so the first value has to be fetched here; later
    // changes come through the set's onOwnKeyChanged.
    recompute();
    setWriter(writer);
}

CapabilityFlag::~CapabilityFlag() { disconnect_all(); }

Availability CapabilityFlag::value(bool* known) const
{
    // Tells about the last computation, not about what the reader would answer now.
    if (known != nullptr)
        *known = valueFromMember_;
    return currentValue_;
}

void CapabilityFlag::print(const std::string& indent, const std::string& suffix) const
{
    if (!blogEnabled(BC_TEST, BL_DBG1))
        return;
    blogpp_ostream os(BC_TEST, BL_DBG1);
    os << indent << "[CapabilityFlag ] \"" << name() << "\" = (Availability)" << static_cast<int>(currentValue_) << " "
       << suffix;
}

Availability CapabilityFlag::parseAvailability(const std::string& text, const std::string& flagName)
{
    // The length is tested first, so an empty text never has its first character read and "03" is
    // refused.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '3')
        return static_cast<Availability>(text[0] - '0');
    BLOG_PRINTF(BC_NONE, BL_ERROR, "returning eHidden for bad value [%s] for capability flag [%s%s]\n",
                escapeControlBytes(text).c_str(), "cap_", flagName.c_str());
    return AvailabilityNone;
}

void CapabilityFlag::computeValue()
{
    valueFromMember_ = false;
    // Without a readable, non-empty value the last reported text decides. If that stood for
    // anything but AvailabilityNone, the flag becomes AvailabilityDisabled. A bad text is
    // remembered too: after "7" the flag is AvailabilityNone and remains so once the member stops
    // reporting.
    std::string text = lastValueText_;
    if (reader_ != nullptr && reader_->canReadState()->value()) {
        const std::string& fromMember = reader_->getValue(valueKey_);
        if (!fromMember.empty()) {
            valueFromMember_ = true;
            lastValueText_ = fromMember;
            text = fromMember;
        }
    }
    const Availability parsed = parseAvailability(text, flagName_);
    // A capability the member no longer reports is shown, but not usable.
    if (valueFromMember_ || parsed == AvailabilityNone)
        currentValue_ = parsed;
    else
        currentValue_ = AvailabilityDisabled;
}

std::string CapabilityFlag::computeNote() const
{
    if (reader_ == nullptr) {
        BLOG_PRINTF(BC_NONE, BL_DBG3, "returning empty note for capability flag [%s%s] since no reader was supplied\n",
                    "cap_", flagName_.c_str());
        return std::string();
    }
    if (!reader_->canReadState()->value()) {
        BLOG_PRINTF(BC_NONE, BL_DBG3, "returning empty note for capability flag [%s%s] for non-readable reader\n",
                    "cap_", flagName_.c_str());
        return std::string();
    }
    const std::string& packed = reader_->getValue(noteKey_);
    if (packed.empty())
        return std::string();
    // Translated at this moment and stored as plain text, so a change of translator shows at the
    // next recompute.
    return unpack_ex_tr(currentTranslator(), packed);
}

void CapabilityFlag::recompute()
{
    // The old pair is saved before it is overwritten, and both new parts are in place before
    // emitChange, so a listener that asks value() and reason() gets a matching pair.
    const Availability oldValue = currentValue_;
    std::string oldNote = note_;
    computeValue();
    note_ = computeNote();
    emitChange(oldValue, currentValue_, oldNote, note_);
}

void CapabilityFlag::setReader(ConferenceMemberValuesReaderInterface* reader)
{
    // The same reader again changes nothing: a routed flag stays routed and no recompute happens.
    if (reader == reader_)
        return;
    if (reader_ != nullptr)
        disconnect_all();
    // From now on the flag hears its reader itself.
    routed_ = false;
    reader_ = reader;
    if (reader_ != nullptr)
        reader_->valueChanged.connect(this, &CapabilityFlag::onReaderValueChanged);
    recompute();
}

void CapabilityFlag::onReaderValueChanged(ConferenceMemberValuesReaderInterface*, const std::string& key,
                                          const std::string&)
{
    // Every value change of the member reaches every flag: the length test
    // turns most keys away cheaply.
    if (key.size() != valueKey_.size() && key.size() != noteKey_.size())
        return;
    if (key != valueKey_ && key != noteKey_)
        return;
    recompute();
}

// ---- sets ----------------------------------------------------------------------

CapabilityFlagsCommon::CapabilityFlagsCommon(ConferenceMemberValuesReaderInterface* reader,
                                             ConferenceMemberValuesWriterInterface* writer)
    : common_(capflags::kCommonNames, reader, writer)
    , reader_(reader)
    , writer_(writer)
{
    // Room for a customer set's 5 + 32 = 37 flags, so the derived constructor appends without
    // reallocating.
    flags_.reserve(capflags::kCommonNames.size() + capflags::kCustomerNames.size());
    for (CapabilityFlag& flag : common_.flags)
        appendFlag(&flag);
    if (reader_ != nullptr)
        reader_->valueChanged.connect(this, &CapabilityFlagsCommon::onReaderValueChanged);
}

CapabilityFlagsCommon::~CapabilityFlagsCommon()
{
    disconnect_all();
    flags_.clear();
}

// The set keeps a bare pointer, so the flag must stay at its address. Both keys lead to the same
// flag; if a key is already present, emplace keeps the earlier flag.
void CapabilityFlagsCommon::appendFlag(CapabilityFlag* flag)
{
    flags_.push_back(flag);
    byKey_.emplace(flag->getValueKey(), flag);
    byKey_.emplace(flag->getNoteKey(), flag);
}

void CapabilityFlagsCommon::onReaderValueChanged(ConferenceMemberValuesReaderInterface* reader, const std::string& key,
                                                 const std::string&)
{
    // Every value change of the member comes here; most keys are no flag's.
    if (key.compare(0, 4, "cap_") != 0 && key.compare(0, 8, "capnote_") != 0)
        return;
    // The two prefixes needed separate tests, as "capnote_" has an "n" where "cap_" has its
    // underscore. A member may also report capabilities this set has no flag for.
    const auto it = byKey_.find(key);
    if (it == byKey_.end())
        return;
    CapabilityFlag* flag = it->second;
    // A flag moved to another reader by setReader hears that one itself and must not be recomputed
    // for this one.
    if (flag->isRoutedBySet() && flag->getReader() == reader)
        flag->onOwnKeyChanged();
}

void CapabilityFlagsCommon::setWriter(ConferenceMemberValuesWriterInterface* writer)
{
    // With an unchanged writer the flags are not visited, so one that was given its own writer
    // keeps it.
    if (writer == writer_)
        return;
    writer_ = writer;
    for (CapabilityFlag* flag : flags_)
        flag->setWriter(writer);
}

CapabilityFlag* CapabilityFlagsCommon::find(const std::string& name) const
{
    for (CapabilityFlag* flag : flags_)
        if (flag->getFlagName() == name)
            return flag;
    return nullptr;
}

VODCapabilityFlags::VODCapabilityFlags(ConferenceMemberValuesReaderInterface* reader,
                                       ConferenceMemberValuesWriterInterface* writer)
    : CapabilityFlagsCommon(reader, writer)
    , customer_(capflags::kCustomerNames, reader, writer)
{
    // These flags read their first values while customer_ was built; appending adds them to the
    // routing. They follow the common five, so getFlags()[5] is "web_elevate".
    for (CapabilityFlag& flag : customer_.flags)
        appendFlag(&flag);
}

VODCapabilityFlags::~VODCapabilityFlags() = default;
