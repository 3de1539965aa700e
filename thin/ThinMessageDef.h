// Typed thin messages. A definition carries a message id and the ordered
// kinds of its fields and knows how to pack values into a payload and unpack
// them again; a builder sends a message when invoked with the values; a
// signal emits the values of each received message of its id; a group
// receiver routes received messages to its signals by exact id.
#pragma once

#include "logging/blog.h"
#include "misc/util/sigslot.h"
#include "thin/ThinFields.h"
#include "thin/ThinProtocol.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class ThinProtocolMessageDefBase {
public:
    ThinProtocolMessageDefBase(ThinProtocol& protocol, ThinProtocolMsg id)
        : protocol_(protocol)
        , id_(id)
    {
    }
    virtual ~ThinProtocolMessageDefBase() = default;

    ThinProtocol& protocol() const { return protocol_; }
    ThinProtocolMsg id() const { return id_; }

protected:
    ThinProtocol& protocol_;
    ThinProtocolMsg id_;
};

namespace thin_detail {

// " with 1 field: ", " with 3 fields: "
inline std::string countPart(size_t n)
{
    return n == 1 ? std::string(" with 1 field: ") : " with " + std::to_string(n) + " fields: ";
}

} // namespace thin_detail

template <ThinProtocolMsg Id, class... Ks>
class ThinProtocolMessageDefV : public sigslot::has_slots<ThinProtocolMessageDefV<Id, Ks...>>,
                                public ThinProtocolMessageDefBase {
public:
    static constexpr ThinProtocolMsg kId = Id;
    static constexpr size_t kFieldCount = sizeof...(Ks);
    using Signal = sigslot::signal<const typename Ks::value_type&...>;
    using Values = std::tuple<typename Ks::value_type...>;

    explicit ThinProtocolMessageDefV(ThinProtocol& protocol)
        : ThinProtocolMessageDefBase(protocol, Id)
    {
    }

    std::shared_ptr<ThinProtocolMessage> pack(const typename Ks::value_type&... values, uint32_t requestId,
                                              uint32_t responseValue)
    {
        WireProtocol w;
        bool ok = true;
        ((ok = ok && Ks::write(w, values)), ...);
        if (!ok) {
            BLOG_PRINTF(BC_THIN, BL_ERROR, "Failed to write message of type %d (%d)\n", static_cast<int>(Id),
                        static_cast<int>(kFieldCount));
            return nullptr;
        }
        auto message = std::make_shared<ThinProtocolMessage>(Id, requestId, responseValue, w.toString());
        if (blogEnabled(BC_THIN, BL_DBG1)) {
            std::string line = std::string("Packed message of type ") + thinMessageTypeName(Id)
                               + thin_detail::countPart(kFieldCount);
            size_t i = 0;
            ((line += " |" + std::to_string(++i) + "| ", Ks::log(line, values)), ...);
            (void)i;
            blogpp_ostream(BC_THIN, BL_DBG1) << line;
        }
        return message;
    }

    void onBuild(const typename Ks::value_type&... values) { packed.emit(pack(values..., 0, 0)); }

    void unpack(const ThinProtocolMessage& message)
    {
        const std::string& payload = message.getPayload();
        WireProtocol r(payload.data(), payload.size());
        WireProtocol::Cursor c = nullptr;
        Values values;
        bool ok = true;
        std::apply([&](auto&... v) { ((ok = ok && Ks::read(r, c, v)), ...); }, values);
        (void)r;
        (void)c;
        if (!ok) {
            if (blogEnabled(BC_THIN, BL_ERROR))
                blogpp_ostream(BC_THIN, BL_ERROR) << "Failed to read message of type " << message.getTypeName()
                                                  << " (" << kFieldCount << ")";
            return;
        }
        if (blogEnabled(BC_THIN, BL_DBG1)) {
            std::string line = std::string("Unpacked message of type ") + message.getTypeName();
            if (kFieldCount == 0) {
                line += " with 0 fields.";
            } else {
                line += thin_detail::countPart(kFieldCount);
                size_t i = 0;
                std::apply([&](const auto&... v) { ((line += " |" + std::to_string(++i) + "| ", Ks::log(line, v)), ...); },
                           values);
                (void)i;
            }
            blogpp_ostream(BC_THIN, BL_DBG1) << line;
        }
        std::apply([this](const auto&... v) { unpacked.emit(v...); }, values);
    }

    Signal unpacked;
    sigslot::signal<std::shared_ptr<ThinProtocolMessage>> packed;
};

// One name per field count, as the groups spell their definitions.
template <ThinProtocolMsg Id>
using ThinProtocolMessageDef0 = ThinProtocolMessageDefV<Id>;
template <ThinProtocolMsg Id, class K1>
using ThinProtocolMessageDef1 = ThinProtocolMessageDefV<Id, K1>;
template <ThinProtocolMsg Id, class K1, class K2>
using ThinProtocolMessageDef2 = ThinProtocolMessageDefV<Id, K1, K2>;
template <ThinProtocolMsg Id, class K1, class K2, class K3>
using ThinProtocolMessageDef3 = ThinProtocolMessageDefV<Id, K1, K2, K3>;
template <ThinProtocolMsg Id, class K1, class K2, class K3, class K4>
using ThinProtocolMessageDef4 = ThinProtocolMessageDefV<Id, K1, K2, K3, K4>;
template <ThinProtocolMsg Id, class K1, class K2, class K3, class K4, class K5>
using ThinProtocolMessageDef5 = ThinProtocolMessageDefV<Id, K1, K2, K3, K4, K5>;
template <ThinProtocolMsg Id, class K1, class K2, class K3, class K4, class K5, class K6>
using ThinProtocolMessageDef6 = ThinProtocolMessageDefV<Id, K1, K2, K3, K4, K5, K6>;
template <ThinProtocolMsg Id, class K1, class K2, class K3, class K4, class K5, class K6, class K7>
using ThinProtocolMessageDef7 = ThinProtocolMessageDefV<Id, K1, K2, K3, K4, K5, K6, K7>;
template <ThinProtocolMsg Id, class K1, class K2, class K3, class K4, class K5, class K6, class K7, class K8>
using ThinProtocolMessageDef8 = ThinProtocolMessageDefV<Id, K1, K2, K3, K4, K5, K6, K7, K8>;

// Invoked with the field values, packs them and sends the message.
template <class Def>
class ThinProtocolMessageBuilder : public Def::Signal {
public:
    explicit ThinProtocolMessageBuilder(ThinProtocol& protocol)
        : def_(protocol)
        , protocol_(protocol)
    {
        this->connect(&def_, &Def::onBuild);
        def_.packed.connect(this, &ThinProtocolMessageBuilder::sendPacked);
    }
    ~ThinProtocolMessageBuilder() override { this->disconnect_all(); }

    void sendPacked(const std::shared_ptr<ThinProtocolMessage>& message)
    {
        if (message)
            protocol_.send(ThinProtocolMessagePtr(message));
    }

    Def& definition() { return def_; }

private:
    Def def_;
    ThinProtocol& protocol_;
};

// What a group receiver knows of a signal.
class ThinProtocolMessageSignalBase {
public:
    explicit ThinProtocolMessageSignalBase(ThinProtocol& protocol)
        : protocol_(protocol)
    {
    }
    virtual void handleMessage(const ThinProtocolMessage& message) = 0;
    virtual uint32_t messageType() const = 0;

protected:
    ~ThinProtocolMessageSignalBase() = default;
    ThinProtocol& protocol_;
};

// Emits the values of every received message of its definition's id.
template <class Def>
class ThinProtocolMessageSignal : public Def::Signal, public ThinProtocolMessageSignalBase {
public:
    explicit ThinProtocolMessageSignal(ThinProtocol& protocol)
        : ThinProtocolMessageSignalBase(protocol)
        , def_(protocol)
    {
        def_.unpacked.connect(this, &Def::Signal::emit);
    }
    ~ThinProtocolMessageSignal() override = default;

    void handleMessage(const ThinProtocolMessage& message) override
    {
        if (message.getType() != Def::kId)
            return;
        if (blogEnabled(BC_THIN, BL_DBG3))
            blogpp_ostream(BC_THIN, BL_DBG3) << "About to read message of type " << message.getTypeName();
        def_.unpack(message);
    }
    uint32_t messageType() const override { return Def::kId; }

private:
    Def def_;
};

// Base of every service client: takes the protocol's unconsumed messages
// and hands each to the signal registered for its exact id.
class ThinProtocolMessageGroupReceiver : public sigslot::has_slots<ThinProtocolMessageGroupReceiver> {
public:
    explicit ThinProtocolMessageGroupReceiver(ThinProtocol& protocol);
    ~ThinProtocolMessageGroupReceiver() override;

    // A second registration of the same id replaces the first.
    void registerSignal(ThinProtocolMessageSignalBase& signal);
    void onProtocolMessage(const ThinProtocolMessage& message, bool* handled);
    // The registered ids, in ascending order.
    std::vector<uint32_t> registeredTypes() const
    {
        std::vector<uint32_t> out;
        for (const auto& entry : signals_)
            out.push_back(entry.first);
        return out;
    }

protected:
    ThinProtocol& protocol_;

private:
    std::map<uint32_t, ThinProtocolMessageSignalBase*> signals_;
};
