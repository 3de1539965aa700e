#include "conference/ConferenceRecords.h"

#include <algorithm>
#include <string_view>

#include "logging/blog.h"
#include "misc/util/compressed_string.h"
#include "misc/util/string_utils.h"

namespace {

const std::string kEmpty;
const std::string kZero = "0";

const std::string& valueOf(const StringMap& map, const std::string& key) { return getValueOrDefault(map, key, kEmpty); }

// The length a compressed envelope says it inflates to; 0 for any other text.
size_t statedLength(const std::string& envelope)
{
    if (envelope.size() < 5 || static_cast<unsigned char>(envelope[0]) != compressed_string::kCompressedMarker)
        return 0;
    uint32_t length = 0;
    for (int i = 4; i >= 1; --i)
        length = (length << 8) | static_cast<unsigned char>(envelope[static_cast<size_t>(i)]);
    return length;
}

}  // namespace

const std::string& getValueOrDefault(const StringMap& map, const std::string& key, const std::string& defaultValue)
{
    const auto it = map.find(key);
    return it == map.end() ? defaultValue : it->second;
}

void setIfNotEmpty(StringMap& map, const std::string& key, const std::string& value)
{
    if (!value.empty())
        map[key] = value;
}

// ---- prompt ---------------------------------------------------------------------

void ShowPrompt::PromptElement::OnClick::writeTo(std::string& text) const
{
    StringMap map;
    if (responseAddress.routerID != 0 && responseAddress.handlerID != 0)
        map["responseAddress"] = responseAddress.toString();
    setIfNotEmpty(map, "response", response);
    setIfNotEmpty(map, "userData", userData);
    if (defaultSeconds != 0)
        map["default"] = std::to_string(defaultSeconds);
    if (noDisable)
        map["noDisable"] = "1";
    text = mapToEscapedString(map);
}

bool ShowPrompt::PromptElement::OnClick::readFrom(const std::string& text, OnClick& onClick)
{
    const StringMap map = escapedStringToMap(text);
    onClick.responseAddress = mrs::RAddress(valueOf(map, "responseAddress"));
    onClick.response = valueOf(map, "response");
    onClick.userData = valueOf(map, "userData");
    if (const auto it = map.find("default"); it != map.end())
        onClick.setDefaultSeconds(conference::readNumber(it->second));
    if (const auto it = map.find("close"); it != map.end())
        onClick.close = conference::readNumber(it->second) != 0;
    onClick.noDisable = valueOf(map, "noDisable") == "1";
    return true;
}

void ShowPrompt::PromptElement::writeTo(std::string& text) const
{
    StringMap map;
    if (text_.size() > kPlainTextLimit) {
        map["compressed"] = "1";
        map["text"] = compressString(text_, 2);
    } else {
        map["text"] = text_;
    }
    if (hasAlt_)
        setIfNotEmpty(map, "alt", alt_);
    if (onClick_) {
        std::string onClickText;
        onClick_->writeTo(onClickText);
        map["onclick"] = onClickText;
    }
    text = mapToEscapedString(map);
}

bool ShowPrompt::PromptElement::readFrom(const std::string& text, PromptElement& element)
{
    size_t budget = kMaxPromptText;
    return readFrom(text, element, budget);
}

bool ShowPrompt::PromptElement::readFrom(const std::string& text, PromptElement& element, size_t& budget)
{
    const StringMap map = escapedStringToMap(text);
    const std::string& stored = valueOf(map, "text");
    if (valueOf(map, "compressed") == "1") {
        const size_t length = statedLength(stored);
        if (length > kMaxElementText || length > budget) {
            BLOG_PRINTF(BC_CORE, BL_WARNING,
                        "prompt element text of %zu bytes is beyond the bound (%zu an element, %zu left in the "
                        "prompt) -- read as empty\n",
                        length, kMaxElementText, budget);
            element.text_.clear();
        } else {
            element.text_ = decompressString(stored);
            budget -= std::min(budget, element.text_.size());
        }
    } else {
        element.text_ = stored;
    }
    if (const auto it = map.find("alt"); it != map.end())
        element.setAlt(it->second);
    if (const auto it = map.find("onclick"); it != map.end()) {
        OnClick onClick;
        OnClick::readFrom(it->second, onClick);
        element.setOnClick(onClick);
    } else {
        element.clearOnClick();
    }
    return true;
}

void ShowPrompt::writeTo(StringMap& message) const
{
    message["action"] = "ShowPrompt";
    message["requestAction"] = requestAction_;
    message["gskey"] = gskey_;
    setIfNotEmpty(message, "notifyMsg", notifyMsg_);
    setIfNotEmpty(message, "notifyTitle", notifyTitle_);
    message["priority"] = std::to_string(priority_);
    message["decisionLevel"] = decisionLevel_ == Critical ? "critical" : "normal";
    if (!ckey_.isNull() && !ckey_.value().empty())
        message["ckey"] = ckey_.value();
    if (!gsnumber_.isNull())
        message["gsnumber"] = std::to_string(gsnumber_.value());
    setIfNotEmpty(message, "title", title_);
    setIfNotEmpty(message, "id", id_);
    message["elementCount"] = std::to_string(elements_.size());
    for (size_t i = 0; i < elements_.size(); ++i)
        elements_[i].writeTo(message["element" + std::to_string(i)]);
}

bool ShowPrompt::readFrom(const StringMap& message, ShowPrompt& prompt)
{
    prompt.requestAction_ = valueOf(message, "requestAction");
    prompt.gskey_ = valueOf(message, "gskey");
    prompt.notifyMsg_ = valueOf(message, "notifyMsg");
    prompt.notifyTitle_ = valueOf(message, "notifyTitle");
    prompt.priority_ = conference::readNumber(getValueOrDefault(message, "priority", kZero));
    const std::string& level = valueOf(message, "decisionLevel");
    prompt.decisionLevel_ = level == "critical" ? Critical : level == "confirm" ? Confirm : Normal;
    prompt.ckey_ = ConferenceKey(valueOf(message, "ckey"));
    prompt.gsnumber_ = conference::readClientId(valueOf(message, "gsnumber"));
    prompt.title_ = valueOf(message, "title");
    prompt.id_ = valueOf(message, "id");
    prompt.elements_.clear();
    // A forged count costs no more elements than the message has entries.
    const size_t count = conference::boundedCount(message, "elementCount");
    prompt.elements_.reserve(count);
    size_t budget = kMaxPromptText;
    for (size_t i = 0; i < count; ++i) {
        PromptElement element;
        PromptElement::readFrom(valueOf(message, "element" + std::to_string(i)), element, budget);
        prompt.elements_.push_back(std::move(element));
    }
    return true;
}

// ---- chat line ------------------------------------------------------------------

void ChatMessageFromConference::writeTo(StringMap& message) const
{
    message["action"] = "MessageFromConference";
    message["ckey"] = ckey_.isNull() ? std::string() : ckey_.value();
    message["timestamp"] = std::to_string(timestamp_);
    if (!from_.isNull())
        message["from_gsnumber"] = std::to_string(from_.value());
    setIfNotEmpty(message, "from_publicName", fromPublicName_);
    setIfNotEmpty(message, "from_privateName", fromPrivateName_);
    filter_.writeTo(message);
    setIfNotEmpty(message, "body", body_);
    message["renderAsStatus"] = renderAsStatus_ ? "1" : "0";
    message["statusType"] = std::to_string(statusType_);
    message["replaying"] = replaying_ ? "1" : "0";
    if (isTyping_ > 0)
        message["isTyping"] = std::to_string(isTyping_);
}

bool ChatMessageFromConference::readFrom(const StringMap& message, ChatMessageFromConference& record)
{
    // One pass over the message rather than a lookup per key: every member
    // reads every line of the conversation.
    const std::string* ckey = &kEmpty;
    const std::string* timestamp = &kZero;
    const std::string* from = &kEmpty;
    const std::string* publicName = &kEmpty;
    const std::string* privateName = &kEmpty;
    const std::string* body = &kEmpty;
    const std::string* renderAsStatus = &kEmpty;
    const std::string* statusType = &kZero;
    const std::string* replaying = &kEmpty;
    const std::string* isTyping = &kZero;
    for (const auto& [key, value] : message) {
        const std::string_view k(key);
        if (k == "ckey")
            ckey = &value;
        else if (k == "timestamp")
            timestamp = &value;
        else if (k == "from_gsnumber")
            from = &value;
        else if (k == "from_publicName")
            publicName = &value;
        else if (k == "from_privateName")
            privateName = &value;
        else if (k == "body")
            body = &value;
        else if (k == "renderAsStatus")
            renderAsStatus = &value;
        else if (k == "statusType")
            statusType = &value;
        else if (k == "replaying")
            replaying = &value;
        else if (k == "isTyping")
            isTyping = &value;
    }
    record.ckey_ = ConferenceKey(*ckey);
    record.timestamp_ = stringToLong(*timestamp);
    record.from_ = conference::readClientId(*from);
    record.fromPublicName_ = *publicName;
    record.fromPrivateName_ = *privateName;
    record.filter_ = ConferenceMessageFilter::parse(message);
    record.body_ = *body;
    record.renderAsStatus_ = *renderAsStatus == "1";
    record.statusType_ = conference::readNumber(*statusType);
    record.replaying_ = *replaying == "1";
    record.isTyping_ = conference::readNumber(*isTyping);
    return true;
}

// ---- file offer -----------------------------------------------------------------

void FileOffer::writeTo(StringMap& message) const
{
    message["action"] = "FilesOffered";
    message["ckey"] = ckey_.isNull() ? std::string() : ckey_.value();
    message["gsnumber"] = gsnumber_.isNull() ? std::string() : std::to_string(gsnumber_.value());
    filter_.writeTo(message);
    message["pathCount"] = std::to_string(paths_.size());
    for (size_t i = 0; i < paths_.size(); ++i) {
        const FileOfferPath& path = paths_[i];
        message["path" + std::to_string(i)] = mapToEscapedString(
            {{"name", path.name}, {"size", std::to_string(path.size)}, {"type", path.type == 1 ? "dir" : "file"}});
    }
    message["singleFileToTransfer"] = singleFileToTransfer_ ? "1" : "0";
    message["serverAddress"] = serverAddress_.toString();
    message["downloadToken"] = downloadToken_;
}

bool FileOffer::readFrom(const StringMap& message, FileOffer& offer)
{
    offer.ckey_ = ConferenceKey(valueOf(message, "ckey"));
    offer.gsnumber_ = conference::readClientId(valueOf(message, "gsnumber"));
    offer.filter_ = ConferenceMessageFilter::parse(message);
    const int32_t count = std::min(conference::readNumber(getValueOrDefault(message, "pathCount", kZero)), kMaxPaths);
    std::vector<FileOfferPath> paths;
    for (int32_t i = 0; i < count; ++i) {
        const std::string& text = valueOf(message, "path" + std::to_string(i));
        if (text.empty())
            continue;
        const StringMap fields = escapedStringToMap(text);
        FileOfferPath path;
        path.name = valueOf(fields, "name");
        path.size = stringToLong(valueOf(fields, "size"));
        path.type = valueOf(fields, "type") == "dir" ? 1 : 0;
        paths.push_back(std::move(path));
    }
    offer.paths_ = std::move(paths);
    offer.singleFileToTransfer_ = valueOf(message, "singleFileToTransfer") == "1";
    offer.serverAddress_ = mrs::RAddress(valueOf(message, "serverAddress"));
    offer.downloadToken_ = valueOf(message, "downloadToken");
    return true;
}
