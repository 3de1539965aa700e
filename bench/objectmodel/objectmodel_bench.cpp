// Archiving a full pinned-client record against a JSON round trip of the
// same fields, and the varint codec against a plain loop of the same format
// with the same checks. Each pair's goal is written beside it as project /
// reference time.
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/QuavItem.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

using dato::mo::AttributeBase;
using dato::mo::MetaClassBase;
using nlohmann::json;

namespace {

// Builds the record that both sides of the comparison carry. Defaults go in first, over the whole
// attribute chain, and the values below then replace some of them; in the opposite order
// applyDefault could overwrite the chosen values.
wire::PinnedClient fullRecord()
{
    wire::PinnedClient pc;
    const MetaClassBase* mc = wire::PinnedClient::staticMetaClass();
    for (uint32_t i = 0; i < mc->attributeCount(); ++i)
        mc->findAttributeOnChain(i)->attributeOf(&pc)->applyDefault();
    pc.id.set("0b5a7c3e-item");
    pc.name.set("Reception desk");
    pc.computerName.set("reception-01");
    pc.comments.set("Front office machine, second floor");
    pc.sessionMembers.set({{"1", "alice"}, {"2", "bob"}});
    pc.omniraVersion.set(OmniraVersion("24.1.2", "r8812", "2026-11-02"));
    pc.installId.set(PinnedInstallId(4711));
    pc.fqdn.set("reception-01.corp.example");
    // By far the largest field, so copying this one string weighs on both the archive and the JSON
    // figures.
    pc.thumbnail.set(std::string(2048, 'T'));
    pc.operatingSystem.set("Debian GNU/Linux 12 (bookworm)");
    pc.operatingSystemType.set(CEnvironment::kOSTypeLinux);
    for (int n = 0; n < 3; ++n) {
        net::NetworkInterface nic;
        nic.name = "eth" + std::to_string(n);
        nic.address = {10, 0, static_cast<uint8_t>(n), 7};
        nic.broadcast = {10, 0, static_cast<uint8_t>(n), 255};
        nic.prefixLength = 24;
        nic.subnet = {10, 0, static_cast<uint8_t>(n), 0};
        nic.hardwareAddress = {0, 0x16, 0x3e, 1, 2, static_cast<uint8_t>(n)};
        pc.networkInterfaces.mutableValue().push_back(nic);
    }
    pc.publicIP.set({203, 0, 113, 9});
    pc.privateIP.set({10, 0, 0, 7});
    pc.consoleUser.set("alice");
    pc.CPU.set("0.42");
    pc.disk.set({{"/", "41%"}, {"/home", "73%"}, {"/var", "12%"}});
    pc.uptime.set(987654);
    pc.uniqueId.set(CGuid("00112233-4455-6677-8899-aabbccddeeff"));
    ManualProxyInfo proxy;
    proxy.kind = ManualProxyInfo::kHttp;
    proxy.host = "proxy.corp.example";
    proxy.port = 3128;
    proxy.user = "svc";
    pc.manualProxyInfo.set(proxy);
    return pc;
}

// The same fields as JSON values of their natural kinds.
template <class V>
bool toJson(const AttributeBase& a, json& out)
{
    // The cast is the type test: it yields null when the attribute holds another value type, and
    // the false result tells Types to try the next one.
    const auto* typed = dynamic_cast<const dato::mo::Attribute<V>*>(&a);
    if (!typed)
        return false;
    const V& v = typed->get();
    // The branch is picked at compile time from V. A type added to AllTypes needs a branch here
    // and in fromJson: without one the function would still return true and leave the JSON value
    // as null. A null PinnedInstallId is stored as JSON null, which fromJson tests for before
    // asking for an int.
    if constexpr (std::is_enum_v<V>)
        out = static_cast<int32_t>(v);
    else if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string> || std::is_same_v<V, StringMap>
                       || std::is_same_v<V, ByteList>)
        out = v;
    else if constexpr (std::is_same_v<V, clocks::Sec>)
        out = v.value();
    else if constexpr (std::is_same_v<V, PinnedInstallId>)
        out = v.isNull() ? json() : json(v.value());
    else if constexpr (std::is_same_v<V, QuietMode>)
        out = v.value();
    else if constexpr (std::is_same_v<V, CGuid>)
        out = v.asString();
    else if constexpr (std::is_same_v<V, QuavGroupId>)
        out = v.text();
    else if constexpr (std::is_same_v<V, OmniraVersion>)
        out = v.toString();
    else if constexpr (std::is_same_v<V, ManualProxyInfo>) {
        // Works on a copy of the map, so the attribute itself keeps its values. The "pw" entry is
        // left out of the JSON, and fromMap on the way back therefore gets a map without it.
        StringMap m = v.toMap();
        m.erase("pw");
        out = m;
    } else if constexpr (std::is_same_v<V, NetworkInterfaceList>) {
        // Set before the loop so that an empty list is written as [] and not as null.
        out = json::array();
        for (const auto& i : v)
            out.push_back(net::serializeInterface(i));
    }
    return true;
}

// The inverse of toJson, branch for branch; both must agree on the JSON kind of a type, because
// nlohmann's get throws a type error when the stored kind does not fit. An enum, for instance,
// travels as an int32_t and is cast back.
template <class V>
bool fromJson(AttributeBase& a, const json& in)
{
    auto* typed = dynamic_cast<dato::mo::Attribute<V>*>(&a);
    if (!typed)
        return false;
    if constexpr (std::is_enum_v<V>)
        typed->set(static_cast<V>(in.get<int32_t>()));
    else if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string> || std::is_same_v<V, StringMap>
                       || std::is_same_v<V, ByteList>)
        typed->set(in.get<V>());
    else if constexpr (std::is_same_v<V, clocks::Sec>)
        typed->set(clocks::Sec(in.get<long>()));
    else if constexpr (std::is_same_v<V, PinnedInstallId>)
        typed->set(in.is_null() ? PinnedInstallId() : PinnedInstallId(in.get<int>()));
    else if constexpr (std::is_same_v<V, QuietMode>)
        typed->set(QuietMode(in.get<int>()));
    else if constexpr (std::is_same_v<V, CGuid>)
        typed->set(CGuid(in.get<std::string>()));
    else if constexpr (std::is_same_v<V, QuavGroupId>)
        typed->set(QuavGroupId(in.get<std::string>()));
    else if constexpr (std::is_same_v<V, OmniraVersion>)
        typed->set(OmniraVersion::fromString(in.get<std::string>()));
    else if constexpr (std::is_same_v<V, ManualProxyInfo>)
        typed->set(ManualProxyInfo::fromMap(in.get<StringMap>()));
    else if constexpr (std::is_same_v<V, NetworkInterfaceList>) {
        NetworkInterfaceList list;
        for (const auto& t : in) {
            // A fresh interface for each element, so that no field of the previous one can carry
            // over.
            net::NetworkInterface i;
            net::deserializeInterface(t.get<std::string>(), i);
            list.push_back(std::move(i));
        }
        typed->set(std::move(list));
    }
    return true;
}

template <class... V>
struct Types {
    // The fold over || stops at the first type whose cast succeeds, so the order of AllTypes
    // decides the cost: a std::string attribute takes one cast, a NetworkInterfaceList twenty-two.
    // That search is part of the JSON time. When no type matches, out leaves the value as it was
    // and in leaves the attribute alone.
    static void out(const AttributeBase& a, json& j) { (toJson<V>(a, j) || ...); }
    static void in(AttributeBase& a, const json& j) { (fromJson<V>(a, j) || ...); }
};
using AllTypes = Types<std::string, int, bool, unsigned long, long long, clocks::Sec, CEnvironment::OSTypeValue,
                       QuavItemType, QuavItemEndpointAgreementPolicy, PinnedClientType, PinnedClientInstallMode,
                       PinnedClientUnavailableReason, PinnedClientConnectionType, StringMap, ByteList, PinnedInstallId,
                       QuietMode, CGuid, QuavGroupId, OmniraVersion, ManualProxyInfo, NetworkInterfaceList>;

// Walks the attributes by index, as fullRecord and jsonParse do, and writes those that are set
// under their own names. The subscript creates the key with a null value before AllTypes::out
// fills it, so a set attribute of an unlisted type would appear as null. dump throws on strings
// that are not valid UTF-8; the texts in fullRecord are plain ASCII.
std::string jsonDump(const wire::PinnedClient& pc)
{
    json j = json::object();
    const MetaClassBase* mc = wire::PinnedClient::staticMetaClass();
    for (uint32_t i = 0; i < mc->attributeCount(); ++i) {
        const auto* m = mc->findAttributeOnChain(i);
        const AttributeBase* a = m->attributeOf(&pc);
        if (a->isSet())
            AllTypes::out(*a, j[m->name()]);
    }
    return j.dump();
}

// Driven by the record's attributes and not by the keys in the text: a key without an attribute is
// ignored, and an attribute without a key keeps the state it had. Malformed text makes json::parse
// throw.
void jsonParse(const std::string& text, wire::PinnedClient& pc)
{
    json j = json::parse(text);
    const MetaClassBase* mc = wire::PinnedClient::staticMetaClass();
    for (uint32_t i = 0; i < mc->attributeCount(); ++i) {
        const auto* m = mc->findAttributeOnChain(i);
        auto it = j.find(m->name());
        if (it != j.end())
            AllTypes::in(*m->attributeOf(&pc), *it);
    }
}

// Archiving and reading alone have no reference; the round trip below has.
void BM_ArchivePinnedClient(benchmark::State& state)
{
    const wire::PinnedClient pc = fullRecord();
    for (auto _ : state)
        benchmark::DoNotOptimize(wire::recordArchive(pc));
}
BENCHMARK(BM_ArchivePinnedClient);

void BM_UnarchivePinnedClient(benchmark::State& state)
{
    // Archived once, outside the loop, so that reading alone is timed.
    const std::string text = wire::recordArchive(fullRecord());
    for (auto _ : state) {
        // A new record and a new reader per iteration, so reading starts at the beginning of the
        // text and fills an empty record. Building and destroying the record is part of the time,
        // as it is in both round trips.
        wire::PinnedClient back;
        dato::ar::Unarchiver u(text);
        MetaClassBase::readFromArchive(*wire::PinnedClient::staticMetaClass(), &back, u);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_UnarchivePinnedClient);

// Goal: BM_ArchiveRoundTripPinnedClient / BM_JsonRoundTripPinnedClient <= 1.0
// (the archive against nlohmann::json of the same fields, both ways).
void BM_ArchiveRoundTripPinnedClient(benchmark::State& state)
{
    const wire::PinnedClient pc = fullRecord();
    for (auto _ : state) {
        std::string text = wire::recordArchive(pc);
        wire::PinnedClient back;
        dato::ar::Unarchiver u(text);
        MetaClassBase::readFromArchive(*wire::PinnedClient::staticMetaClass(), &back, u);
        benchmark::DoNotOptimize(back);
    }
    // Archives once more after the loop, just to learn the size. The JSON text has a size of its
    // own, so the goal compares times; the two bytes-per-second figures do not measure the same
    // quantity.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire::recordArchive(pc).size()));
}
BENCHMARK(BM_ArchiveRoundTripPinnedClient);

void BM_JsonRoundTripPinnedClient(benchmark::State& state)
{
    const wire::PinnedClient pc = fullRecord();
    for (auto _ : state) {
        std::string text = jsonDump(pc);
        wire::PinnedClient back;
        jsonParse(text, back);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jsonDump(pc).size()));
}
BENCHMARK(BM_JsonRoundTripPinnedClient);

// The fixed seed gives both varint benchmarks the same 4,096 values. The random shift of 0 to 63
// spreads the bit lengths, and with them the encoded lengths: a shift of 60 leaves at most 15, one
// byte, while an unshifted value with its top bit set takes ten. Without the shift nearly all
// values would need nine or ten bytes.
std::vector<uint64_t> sampleValues()
{
    std::mt19937_64 rng(7);
    std::vector<uint64_t> v(4096);
    for (auto& x : v)
        x = rng() >> (rng() % 64);
    return v;
}

// The archive's varint: base 128, most significant group first, the high
// bit set on every byte but the last; a reader refuses more than ten bytes
// and a value past 64 bits.
void plainVarintWrite(std::string& buf, uint64_t v)
{
    // Ten groups hold 64 bits, since nine would cover 63. The groups come out lowest first and are
    // written back in reverse. For 300 they are 44 and 2, which gives the bytes 0x82 0x2C. The do
    // loop runs at least once, so zero still produces one byte.
    uint8_t groups[10];
    size_t n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    // n is already decremented inside the body, so it is zero for the last byte alone, and that
    // byte goes out without the high bit.
    while (n-- > 0)
        buf.push_back(static_cast<char>(groups[n] | (n ? 0x80 : 0)));
}

// Moves p past the bytes it consumes, also when it fails, and sets out on success alone. False
// covers the end of the buffer, a value cut short and an overlong one alike, so the callers' loops
// simply end on it. The bytes 0x82 0x2C give 2, then 2 * 128 + 44 = 300.
bool plainVarintRead(const std::string& buf, size_t& p, uint64_t& out)
{
    uint64_t x = 0;
    for (int count = 0; count < 10 && p < buf.size(); ++count) {
        const uint8_t b = static_cast<uint8_t>(buf[p++]);
        // Checked before the shift, which would push the top seven bits out. The largest 64-bit
        // value passes: after nine bytes x is 2^57 - 1, and the tenth byte completes it.
        if (x >> 57)
            return false;
        x = (x << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            out = x;
            return true;
        }
    }
    return false;
}

// Goal: BM_VarintCodec / BM_PlainVarint <= 1.2 (the project's codec works
// through the archive's writer and reader objects).
void BM_VarintCodec(benchmark::State& state)
{
    const auto values = sampleValues();
    std::string buf;
    for (auto _ : state) {
        // clear keeps the string's capacity in common implementations, so later iterations do not
        // measure its growth. BM_PlainVarint does the same with its buffer.
        buf.clear();
        // Constructing the writer puts a header into buf, so that cost is within the timed loop
        // here and has no counterpart in the plain version.
        dato::ar::Archiver a(buf, "", false);
        for (uint64_t v : values)
            a.writeBinarySize(v);
        dato::ar::Unarchiver u(buf);
        // Adding up the values makes the result depend on each decoded number, so the compiler
        // cannot drop the reads.
        uint64_t sum = 0, x = 0;
        while (u.readBinarySize(x))
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}
BENCHMARK(BM_VarintCodec);

void BM_PlainVarint(benchmark::State& state)
{
    const auto values = sampleValues();
    // The reference must write the archive's bytes (after its header) and
    // read every value back.
    {
        std::string archived, plain;
        dato::ar::Archiver a(archived, "", false);
        // Taken straight after construction, this is the header's length, and the comparison below
        // starts from there.
        const size_t header = archived.size();
        for (uint64_t v : values) {
            a.writeBinarySize(v);
            plainVarintWrite(plain, v);
        }
        size_t p = 0;
        uint64_t x = 0;
        size_t read = 0;
        // The read has to come first in the condition: once the 4,096 values are consumed it
        // returns false, and values[read] is not evaluated with an index past the end.
        while (plainVarintRead(plain, p, x) && x == values[read])
            ++read;
        // Two separate checks: equal bytes prove the writer, a full count proves the reader. On a
        // mismatch the benchmark reports an error and returns before the timed loop, so no figure
        // appears for a reference that does different work.
        if (archived.compare(header, std::string::npos, plain) != 0 || read != values.size()) {
            state.SkipWithError("the plain varint differs from the archive's");
            return;
        }
    }
    std::string buf;
    for (auto _ : state) {
        buf.clear();
        for (uint64_t v : values)
            plainVarintWrite(buf, v);
        uint64_t sum = 0, x = 0;
        size_t p = 0;
        while (plainVarintRead(buf, p, x))
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}
BENCHMARK(BM_PlainVarint);

} // namespace

BENCHMARK_MAIN();
