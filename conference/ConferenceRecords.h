// The records of conference messages: prompts ("ShowPrompt"), chat lines
// ("MessageFromConference") and file offers ("FilesOffered"). Each reads
// itself from a received string map and writes itself into an outgoing one;
// readers give defaults for absent keys and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conference/Conference.h"
#include "conference/ConferenceFilters.h"
#include "conference/ConferenceMember.h"
#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

// The value under the key, even an empty one; the default when absent.
const std::string& getValueOrDefault(const StringMap& map, const std::string& key, const std::string& defaultValue);
// Stores a non-empty value (inserting or replacing); an empty one leaves the map alone.
void setIfNotEmpty(StringMap& map, const std::string& key, const std::string& value);

class WireMessage {
public:
    virtual void writeTo(StringMap& message) const = 0;
    virtual ~WireMessage() = default;
};

// ---- prompt ---------------------------------------------------------------------

class ShowPrompt : public WireMessage {
public:
    enum DecisionLevel : int32_t { Normal = 0, Critical = 1, Confirm = 2 };

    // Texts longer than this travel compressed.
    static constexpr size_t kPlainTextLimit = 1024;
    // Bounds of what one received element and one received prompt may
    // inflate to; an element past either reads as empty text.
    static constexpr size_t kMaxElementText = 1024 * 1024;
    static constexpr size_t kMaxPromptText = 4 * 1024 * 1024;

    class PromptElement {
    public:
        struct OnClick {
            mrs::RAddress responseAddress;
            std::string response;
            std::string userData;
            int32_t defaultSeconds = 0;
            bool hasDefault = false;
            bool close = false;
            bool noDisable = false;

            void setDefaultSeconds(int32_t seconds)
            {
                defaultSeconds = seconds;
                hasDefault = true;
            }
            void reset() { *this = OnClick(); }
            // Replaces `text` with the escaped map text; "close" is not written.
            void writeTo(std::string& text) const;
            static bool readFrom(const std::string& text, OnClick& onClick);
        };

        PromptElement() = default;
        PromptElement(const PromptElement&) = default;
        PromptElement& operator=(const PromptElement&) = default;
        virtual ~PromptElement() = default;

        const std::string& getText() const { return text_; }
        void setText(const std::string& text) { text_ = text; }
        void setText(std::string&& text) { text_ = std::move(text); }
        const std::string& getAlt() const { return alt_; }
        void setAlt(const std::string& alt)
        {
            alt_ = alt;
            hasAlt_ = true;
        }
        bool hasAlt() const { return hasAlt_; }
        bool hasOnClick() const { return static_cast<bool>(onClick_); }
        const std::shared_ptr<const OnClick>& getOnClick() const { return onClick_; }
        void setOnClick(const OnClick& onClick) { onClick_ = std::make_shared<const OnClick>(onClick); }
        void clearOnClick() { onClick_.reset(); }

        // Replaces `text` with the element's escaped map text.
        void writeTo(std::string& text) const;
        static bool readFrom(const std::string& text, PromptElement& element);
        // The same, inflating at most `budget` bytes of compressed text
        // (lowered by what was inflated); an element past its bound reads as
        // empty text.
        static bool readFrom(const std::string& text, PromptElement& element, size_t& budget);

    private:
        std::string text_;
        std::string alt_;
        bool hasAlt_ = false;
        std::shared_ptr<const OnClick> onClick_;
    };

    void writeTo(StringMap& message) const override;
    static bool readFrom(const StringMap& message, ShowPrompt& prompt);

    const std::string& getRequestAction() const { return requestAction_; }
    void setRequestAction(const std::string& v) { requestAction_ = v; }
    const std::string& getGsKey() const { return gskey_; }
    void setGsKey(const std::string& v) { gskey_ = v; }
    const std::string& getNotifyMsg() const { return notifyMsg_; }
    void setNotifyMsg(const std::string& v) { notifyMsg_ = v; }
    const std::string& getNotifyTitle() const { return notifyTitle_; }
    void setNotifyTitle(const std::string& v) { notifyTitle_ = v; }
    int32_t getPriority() const { return priority_; }
    void setPriority(int32_t v) { priority_ = v; }
    DecisionLevel getDecisionLevel() const { return decisionLevel_; }
    void setDecisionLevel(DecisionLevel v) { decisionLevel_ = v; }
    const ConferenceKey& getConferenceKey() const { return ckey_; }
    void setConferenceKey(const ConferenceKey& v) { ckey_ = v; }
    const ClientId& getGsNumber() const { return gsnumber_; }
    void setGsNumber(const ClientId& v) { gsnumber_ = v; }
    const std::string& getTitle() const { return title_; }
    void setTitle(const std::string& v) { title_ = v; }
    const std::string& getId() const { return id_; }
    void setId(const std::string& v) { id_ = v; }
    const std::vector<PromptElement>& getElements() const { return elements_; }
    void setElements(const std::vector<PromptElement>& v) { elements_ = v; }
    void setElements(std::vector<PromptElement>&& v) { elements_ = std::move(v); }
    // The elements handed over, leaving none.
    std::vector<PromptElement> takeElements() { return std::move(elements_); }
    void addElement(const PromptElement& element) { elements_.push_back(element); }

private:
    std::string requestAction_;
    std::string gskey_;
    std::string notifyMsg_;
    std::string notifyTitle_;
    int32_t priority_ = 0;
    DecisionLevel decisionLevel_ = Normal;
    ConferenceKey ckey_;
    ClientId gsnumber_;
    std::string title_;
    std::string id_;
    std::vector<PromptElement> elements_;
};

// ---- chat line ------------------------------------------------------------------

class ChatMessageFromConference : public WireMessage {
public:
    void writeTo(StringMap& message) const override;
    static bool readFrom(const StringMap& message, ChatMessageFromConference& record);

    int64_t getTimestamp() const { return timestamp_; }
    void setTimestamp(int64_t v) { timestamp_ = v; }
    const ConferenceKey& getConferenceKey() const { return ckey_; }
    void setConferenceKey(const ConferenceKey& v) { ckey_ = v; }
    const ClientId& getFromGsNumber() const { return from_; }
    void setFromGsNumber(const ClientId& v) { from_ = v; }
    const std::string& getFromPublicName() const { return fromPublicName_; }
    void setFromPublicName(const std::string& v) { fromPublicName_ = v; }
    const std::string& getFromPrivateName() const { return fromPrivateName_; }
    void setFromPrivateName(const std::string& v) { fromPrivateName_ = v; }
    const ConferenceMessageFilter& getFilter() const { return filter_; }
    void setFilter(const ConferenceMessageFilter& v) { filter_ = v; }
    const std::string& getBody() const { return body_; }
    void setBody(const std::string& v) { body_ = v; }
    void setBody(std::string&& v) { body_ = std::move(v); }
    bool getRenderAsStatus() const { return renderAsStatus_; }
    void setRenderAsStatus(bool v) { renderAsStatus_ = v; }
    bool getReplaying() const { return replaying_; }
    void setReplaying(bool v) { replaying_ = v; }
    int32_t getIsTyping() const { return isTyping_; }
    void setIsTyping(int32_t v) { isTyping_ = v; }
    bool isTypingNotice() const { return isTyping_ > 0; }
    int32_t getStatusType() const { return statusType_; }
    void setStatusType(int32_t v) { statusType_ = v; }

private:
    int64_t timestamp_ = 0;
    ConferenceKey ckey_;
    ClientId from_;
    std::string fromPublicName_;
    std::string fromPrivateName_;
    ConferenceMessageFilter filter_;
    std::string body_;
    bool renderAsStatus_ = false;
    bool replaying_ = false;
    int32_t isTyping_ = 0;
    int32_t statusType_ = 0;
};

// ---- file offer -----------------------------------------------------------------

struct FileOfferPath {
    std::string name;  // the last component only
    int64_t size = 0;
    int32_t type = 0;  // 1 directory, 0 file

    friend bool operator==(const FileOfferPath&, const FileOfferPath&) = default;
};

class FileOffer : public WireMessage {
public:
    // Keys path0 to path9999 at most.
    static constexpr int32_t kMaxPaths = 10000;

    void writeTo(StringMap& message) const override;
    static bool readFrom(const StringMap& message, FileOffer& offer);

    const ConferenceKey& getConferenceKey() const { return ckey_; }
    void setConferenceKey(const ConferenceKey& v) { ckey_ = v; }
    const ClientId& getGsNumber() const { return gsnumber_; }
    void setGsNumber(const ClientId& v) { gsnumber_ = v; }
    const ConferenceMessageFilter& getFilter() const { return filter_; }
    void setFilter(const ConferenceMessageFilter& v) { filter_ = v; }
    const std::vector<FileOfferPath>& getPaths() const { return paths_; }
    void setPaths(const std::vector<FileOfferPath>& v) { paths_ = v; }
    void setPaths(std::vector<FileOfferPath>&& v) { paths_ = std::move(v); }
    bool getSingleFileToTransfer() const { return singleFileToTransfer_; }
    void setSingleFileToTransfer(bool v) { singleFileToTransfer_ = v; }
    const mrs::RAddress& getServerAddress() const { return serverAddress_; }
    void setServerAddress(const mrs::RAddress& v) { serverAddress_ = v; }
    const std::string& getDownloadToken() const { return downloadToken_; }
    void setDownloadToken(const std::string& v) { downloadToken_ = v; }

private:
    ConferenceKey ckey_;
    ClientId gsnumber_;
    ConferenceMessageFilter filter_;
    std::vector<FileOfferPath> paths_;
    bool singleFileToTransfer_ = true;
    mrs::RAddress serverAddress_;
    std::string downloadToken_;
};
