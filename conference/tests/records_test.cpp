#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "conference/ConferenceRecords.h"
#include "misc/util/compressed_string.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"

namespace {

using Element = ShowPrompt::PromptElement;
using OnClick = ShowPrompt::PromptElement::OnClick;

// zlib's own inflate of an envelope's stream, beside the project's reader.
std::string inflateEnvelope(const std::string& envelope)
{
    EXPECT_GE(envelope.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(envelope[0]), 0xBC);
    uint32_t length = 0;
    for (int i = 4; i >= 1; --i)
        length = (length << 8) | static_cast<unsigned char>(envelope[static_cast<size_t>(i)]);
    std::string out(length, '\0');
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    const std::string stream = envelope.substr(5, envelope.size() - 6);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// A text that compresses well but is not one repeated byte.
std::string text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i % 50) + " of the prompt; ";
    s.resize(n);
    return s;
}

StringMap elementMap(const Element& e)
{
    std::string t;
    e.writeTo(t);
    return escapedStringToMap(t);
}

Element readElement(const std::string& t)
{
    Element e;
    EXPECT_TRUE(Element::readFrom(t, e));
    return e;
}

ShowPrompt readPrompt(const StringMap& m)
{
    ShowPrompt p;
    EXPECT_TRUE(ShowPrompt::readFrom(m, p));
    return p;
}

}  // namespace

TEST(MapHelpers, GetValueOrDefaultAndSetIfNotEmpty)
{
    StringMap m{{"empty", ""}, {"kept", "old"}};
    const std::string fallback = "fallback";
    EXPECT_EQ(&getValueOrDefault(m, "empty", fallback), &m["empty"]);
    EXPECT_EQ(&getValueOrDefault(m, "absent", fallback), &fallback);
    setIfNotEmpty(m, "kept", "");
    setIfNotEmpty(m, "new", "");
    EXPECT_EQ(m, (StringMap{{"empty", ""}, {"kept", "old"}}));
    setIfNotEmpty(m, "kept", "new");
    EXPECT_EQ(m["kept"], "new");
}

TEST(ShowPrompt, ElementTextsOfTheBoundaryLengths)
{
    Element plain;
    plain.setText(text(1024));
    EXPECT_EQ(elementMap(plain), (StringMap{{"text", text(1024)}}));

    Element big;
    big.setText(text(1025));
    const StringMap m = elementMap(big);
    EXPECT_EQ(m.at("compressed"), "1");
    EXPECT_EQ(inflateEnvelope(m.at("text")), text(1025));
    std::string written;
    big.writeTo(written);
    EXPECT_EQ(readElement(written).getText(), text(1025));

    Element empty;
    EXPECT_EQ(elementMap(empty), (StringMap{{"text", ""}}));
    EXPECT_EQ(readElement(mapToEscapedString(elementMap(empty))).getText(), "");
}

TEST(ShowPrompt, ElementReadingRules)
{
    const Element alt = readElement(mapToEscapedString({{"text", "t"}, {"alt", ""}}));
    EXPECT_TRUE(alt.hasAlt());
    EXPECT_EQ(alt.getAlt(), "");
    EXPECT_FALSE(alt.hasOnClick());
    // Marked compressed but not an envelope: taken unchanged.
    EXPECT_EQ(readElement(mapToEscapedString({{"text", "plain"}, {"compressed", "1"}})).getText(), "plain");
    // A damaged envelope gives an empty text.
    std::string broken = compressString(text(4000), 2);
    broken[8] = static_cast<char>(broken[8] ^ 0x5A);
    broken[12] = static_cast<char>(broken[12] ^ 0x5A);
    EXPECT_EQ(readElement(mapToEscapedString({{"text", broken}, {"compressed", "1"}})).getText(), "");
    // "compressed" other than "1": the envelope's bytes are the text.
    const std::string envelope = compressString(text(4000), 2);
    EXPECT_EQ(readElement(mapToEscapedString({{"text", envelope}, {"compressed", "yes"}})).getText(), envelope);
}

TEST(ShowPrompt, OnClickReadingAndWriting)
{
    struct Row {
        StringMap map;
        bool close, noDisable, hasDefault;
        int32_t defaultSeconds;
    } rows[] = {
        {{{"close", "2"}}, true, false, false, 0},
        {{{"close", "abc"}}, false, false, false, 0},
        {{{"close", "0"}, {"noDisable", "true"}}, false, false, false, 0},
        {{{"noDisable", "1"}, {"default", "30s"}}, false, true, true, 30},
        {{{"default", ""}}, false, false, true, 0},
        {{{"default", "99999999999"}}, false, false, true, 2147483647},
    };
    for (const Row& r : rows) {
        OnClick c;
        EXPECT_TRUE(OnClick::readFrom(mapToEscapedString(r.map), c));
        EXPECT_EQ(c.close, r.close);
        EXPECT_EQ(c.noDisable, r.noDisable);
        EXPECT_EQ(c.hasDefault, r.hasDefault);
        EXPECT_EQ(c.defaultSeconds, r.defaultSeconds);
    }
    OnClick c;
    c.responseAddress = mrs::RAddress(4, 0, 9);
    c.response = std::string("\x00\x01;=\\", 5);
    c.close = true;
    std::string t;
    c.writeTo(t);
    EXPECT_EQ(escapedStringToMap(t), (StringMap{{"response", c.response}}));
    c.responseAddress = mrs::RAddress(4, 5, 9);
    c.setDefaultSeconds(12);
    c.noDisable = true;
    c.userData = "u";
    c.writeTo(t);
    EXPECT_EQ(escapedStringToMap(t), (StringMap{{"responseAddress", "4:5:9"},
                                                {"response", c.response},
                                                {"userData", "u"},
                                                {"default", "12"},
                                                {"noDisable", "1"}}));
    OnClick zero;
    zero.setDefaultSeconds(0);
    std::string zeroText;
    zero.writeTo(zeroText);
    EXPECT_EQ(zeroText, "");  // hasDefault is not consulted
    OnClick back;
    OnClick::readFrom(t, back);
    EXPECT_EQ(back.responseAddress, c.responseAddress);
    EXPECT_EQ(back.response, c.response);
    EXPECT_FALSE(back.close);  // never written
    c.reset();
    EXPECT_EQ(c.responseAddress, mrs::RAddress());
    EXPECT_FALSE(c.hasDefault);
}

TEST(ShowPrompt, PromptRoundTripWithItsAsymmetries)
{
    ShowPrompt p;
    p.setRequestAction("ask");
    p.setGsKey("gs");
    p.setPriority(-4);
    p.setDecisionLevel(ShowPrompt::Confirm);
    p.setGsNumber(7);
    p.setTitle("Title");
    Element e1;
    e1.setText("Yes");
    e1.setAlt("");
    OnClick c;
    c.responseAddress = mrs::RAddress(1, 2, 3);
    c.response = "r";
    e1.setOnClick(c);
    Element e2;
    e2.setText(text(3000));
    e2.setAlt("alt");
    p.addElement(e1);
    p.addElement(e2);

    StringMap m{{"unrelated", "stays"}};
    p.writeTo(m);
    EXPECT_EQ(m.at("action"), "ShowPrompt");
    EXPECT_EQ(m.at("decisionLevel"), "normal");
    EXPECT_EQ(m.count("ckey"), 0u);
    EXPECT_EQ(m.count("notifyMsg"), 0u);
    EXPECT_EQ(m.at("elementCount"), "2");
    EXPECT_EQ(m.at("unrelated"), "stays");

    const ShowPrompt back = readPrompt(m);
    EXPECT_EQ(back.getRequestAction(), "ask");
    EXPECT_EQ(back.getGsKey(), "gs");
    EXPECT_EQ(back.getPriority(), -4);
    EXPECT_EQ(back.getDecisionLevel(), ShowPrompt::Normal);
    EXPECT_FALSE(back.getConferenceKey().isNull());
    EXPECT_EQ(back.getConferenceKey().value(), "");
    EXPECT_EQ(back.getGsNumber(), ClientId(7));
    EXPECT_EQ(back.getTitle(), "Title");
    ASSERT_EQ(back.getElements().size(), 2u);
    EXPECT_EQ(back.getElements()[0].getText(), "Yes");
    EXPECT_FALSE(back.getElements()[0].hasAlt());  // an empty alt is not written
    ASSERT_TRUE(back.getElements()[0].hasOnClick());
    EXPECT_EQ(back.getElements()[0].getOnClick()->responseAddress, c.responseAddress);
    EXPECT_EQ(back.getElements()[1].getText(), text(3000));
    EXPECT_EQ(back.getElements()[1].getAlt(), "alt");
    EXPECT_FALSE(back.getElements()[1].hasOnClick());

    // A copy shares the OnClick objects.
    const ShowPrompt copy = back;
    EXPECT_EQ(copy.getElements()[0].getOnClick().get(), back.getElements()[0].getOnClick().get());
}

TEST(ShowPrompt, ReadingRulesOfThePromptKeys)
{
    EXPECT_EQ(readPrompt({{"decisionLevel", "confirm"}}).getDecisionLevel(), ShowPrompt::Confirm);
    EXPECT_EQ(readPrompt({{"decisionLevel", "critical"}}).getDecisionLevel(), ShowPrompt::Critical);
    EXPECT_EQ(readPrompt({{"decisionLevel", "Critical"}}).getDecisionLevel(), ShowPrompt::Normal);
    EXPECT_EQ(readPrompt({{"priority", "12abc"}}).getPriority(), 12);
    EXPECT_EQ(readPrompt({{"priority", "abc"}}).getPriority(), 0);
    EXPECT_EQ(readPrompt({{"priority", "99999999999"}}).getPriority(), 2147483647);
    EXPECT_TRUE(readPrompt({{"gsnumber", ""}}).getGsNumber().isNull());
    EXPECT_EQ(readPrompt({{"gsnumber", "7"}}).getGsNumber(), ClientId(7));
    EXPECT_EQ(readPrompt({}).getConferenceKey(), ConferenceKey(""));

    ShowPrompt critical;
    critical.setDecisionLevel(ShowPrompt::Critical);
    critical.setConferenceKey(ConferenceKey("ck"));
    StringMap m;
    critical.writeTo(m);
    EXPECT_EQ(m.at("decisionLevel"), "critical");
    EXPECT_EQ(m.at("ckey"), "ck");
    EXPECT_EQ(m.at("elementCount"), "0");
}

TEST(ShowPrompt, ElementCounts)
{
    const std::string one = mapToEscapedString({{"text", "one"}});
    ShowPrompt p;
    ShowPrompt::readFrom({{"elementCount", "1"}, {"element0", one}}, p);
    for (const std::string count : {"0", "-3", ""}) {
        StringMap m{{"element0", one}};
        if (!count.empty())
            m["elementCount"] = count;
        ShowPrompt::readFrom(m, p);
        EXPECT_TRUE(p.getElements().empty()) << count;
    }
    const ShowPrompt two = readPrompt({{"elementCount", "2"}, {"element0", one}});
    ASSERT_EQ(two.getElements().size(), 2u);
    EXPECT_EQ(two.getElements()[1].getText(), "");
    EXPECT_FALSE(two.getElements()[1].hasAlt());
    EXPECT_FALSE(two.getElements()[1].hasOnClick());
    // A forged count reads as the message's number of entries.
    const ShowPrompt forged = readPrompt({{"elementCount", "2000000000"}, {"element0", one}, {"title", "t"}});
    EXPECT_EQ(forged.getElements().size(), 3u);
}

TEST(ShowPrompt, InflatedTextsAreBoundedPerElementAndPerPrompt)
{
    const std::string oversized = compressString(std::string(ShowPrompt::kMaxElementText + 1, 'a'), 2);
    const std::string atBound = compressString(std::string(ShowPrompt::kMaxElementText, 'b'), 2);
    ASSERT_EQ(static_cast<unsigned char>(oversized[0]), 0xBC);
    {
        LogCapture log({{BC_CORE, BL_WARNING}});
        EXPECT_EQ(readElement(mapToEscapedString({{"text", oversized}, {"compressed", "1"}})).getText(), "");
        EXPECT_TRUE(log.contains("beyond the bound")) << log.text();
        EXPECT_EQ(readElement(mapToEscapedString({{"text", atBound}, {"compressed", "1"}})).getText().size(),
                  ShowPrompt::kMaxElementText);
    }
    // Six elements of 1 MiB: the first four fit the prompt's 4 MiB, the rest read empty.
    StringMap m{{"elementCount", "6"}};
    for (int i = 0; i < 6; ++i)
        m["element" + std::to_string(i)] = mapToEscapedString({{"text", atBound}, {"compressed", "1"}, {"alt", "a"}});
    LogCapture log({{BC_CORE, BL_WARNING}});
    const ShowPrompt p = readPrompt(m);
    ASSERT_EQ(p.getElements().size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(p.getElements()[i].getText().size(), i < 4 ? ShowPrompt::kMaxElementText : 0u) << i;
        EXPECT_TRUE(p.getElements()[i].hasAlt());
    }
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "beyond the bound"), 2u);
}

TEST(ChatMessageFromConference, NewRecordWritesItsFixedKeys)
{
    StringMap m;
    ChatMessageFromConference().writeTo(m);
    EXPECT_EQ(m, (StringMap{{"action", "MessageFromConference"},
                            {"ckey", ""},
                            {"timestamp", "0"},
                            {"renderAsStatus", "0"},
                            {"statusType", "0"},
                            {"replaying", "0"}}));
}

TEST(ChatMessageFromConference, RoundTripAndReadingRules)
{
    ChatMessageFromConference r;
    r.setTimestamp(-1);
    r.setFromGsNumber(12);
    r.setFromPublicName("pub");
    r.setFromPrivateName("priv");
    ConferenceMessageFilter f;
    f.kind = ConferenceMessageFilter::GsNumbers;
    f.ids = {3, 4};
    r.setFilter(f);
    r.setBody("hello;=\\\n");
    r.setRenderAsStatus(true);
    r.setReplaying(true);
    r.setIsTyping(5);
    r.setStatusType(4);
    StringMap m;
    r.writeTo(m);
    ChatMessageFromConference back;
    ChatMessageFromConference::readFrom(m, back);
    EXPECT_EQ(back.getTimestamp(), -1);
    EXPECT_EQ(back.getConferenceKey(), ConferenceKey(""));
    EXPECT_EQ(back.getFromGsNumber(), ClientId(12));
    EXPECT_EQ(back.getFromPublicName(), "pub");
    EXPECT_EQ(back.getFromPrivateName(), "priv");
    EXPECT_EQ(back.getFilter(), f);
    EXPECT_EQ(back.getBody(), r.getBody());
    EXPECT_TRUE(back.getRenderAsStatus());
    EXPECT_TRUE(back.getReplaying());
    EXPECT_EQ(back.getIsTyping(), 5);
    EXPECT_TRUE(back.isTypingNotice());
    EXPECT_EQ(back.getStatusType(), 4);

    r.setIsTyping(-2);
    StringMap m2{{"body", "earlier"}};
    r.setBody("");
    r.writeTo(m2);
    EXPECT_EQ(m2.count("isTyping"), 0u);
    EXPECT_EQ(m2.at("body"), "earlier");

    struct Row {
        StringMap map;
        bool fromSet;
        int from;
        bool status;
        int64_t timestamp;
    } rows[] = {
        {{}, false, 0, false, 0},
        {{{"from_gsnumber", ""}, {"renderAsStatus", "true"}, {"timestamp", "-1"}}, false, 0, false, -1},
        {{{"from_gsnumber", "abc"}, {"renderAsStatus", "1"}, {"timestamp", "1700000000123xyz"}}, true, 0, true,
         1700000000123},
    };
    for (const Row& row : rows) {
        ChatMessageFromConference c;
        ChatMessageFromConference::readFrom(row.map, c);
        EXPECT_EQ(!c.getFromGsNumber().isNull(), row.fromSet);
        if (row.fromSet) {
            EXPECT_EQ(c.getFromGsNumber().value(), row.from);
        }
        EXPECT_EQ(c.getRenderAsStatus(), row.status);
        EXPECT_EQ(c.getTimestamp(), row.timestamp);
    }
}

TEST(FileOffer, NewRecordAndTheTwoPathGoldenMap)
{
    StringMap m;
    FileOffer().writeTo(m);
    EXPECT_EQ(m, (StringMap{{"action", "FilesOffered"},
                            {"ckey", ""},
                            {"gsnumber", ""},
                            {"pathCount", "0"},
                            {"singleFileToTransfer", "1"},
                            {"serverAddress", "0:0:0"},
                            {"downloadToken", ""}}));

    FileOffer o;
    o.setPaths({{"a.txt", 12, 0}, {"docs", 0, 1}});
    StringMap two;
    o.writeTo(two);
    EXPECT_EQ(two.at("pathCount"), "2");
    EXPECT_EQ(two.at("path0"), "name=a.txt;size=12;type=file");
    EXPECT_EQ(two.at("path1"), "name=docs;size=0;type=dir");
    FileOffer back;
    FileOffer::readFrom(two, back);
    EXPECT_EQ(back.getPaths(), o.getPaths());
}

TEST(FileOffer, RoundTripKeepsEveryFieldButTheUnsetKeyAndOddTypes)
{
    FileOffer o;
    o.setGsNumber(-5);
    ConferenceMessageFilter f;
    f.kind = ConferenceMessageFilter::GsType;
    f.type = ConferenceMemberType::Rep;
    o.setFilter(f);
    o.setPaths({{"x;=y", -1, 7}, {"", 9000000000, 1}});
    o.setSingleFileToTransfer(false);
    o.setServerAddress(mrs::RAddress(1, 4294967295u, 3));
    o.setDownloadToken("tok");
    StringMap m;
    o.writeTo(m);
    FileOffer back;
    FileOffer::readFrom(m, back);
    EXPECT_EQ(back.getConferenceKey(), ConferenceKey(""));
    EXPECT_EQ(back.getGsNumber(), ClientId(-5));
    EXPECT_EQ(back.getFilter(), f);
    EXPECT_EQ(back.getPaths(), (std::vector<FileOfferPath>{{"x;=y", -1, 0}, {"", 9000000000, 1}}));
    EXPECT_FALSE(back.getSingleFileToTransfer());
    EXPECT_EQ(back.getServerAddress(), o.getServerAddress());
    EXPECT_EQ(back.getDownloadToken(), "tok");
}

TEST(FileOffer, PathRules)
{
    const std::string p = mapToEscapedString({{"name", "n"}, {"size", "1"}, {"type", "file"}});
    auto read = [](const StringMap& m) {
        FileOffer o;
        o.setPaths({{"before", 1, 0}});
        FileOffer::readFrom(m, o);
        return o;
    };
    EXPECT_EQ(read({{"pathCount", "3"}, {"path0", p}, {"path2", p}}).getPaths().size(), 2u);
    EXPECT_TRUE(read({{"pathCount", "-1"}, {"path0", p}}).getPaths().empty());
    EXPECT_TRUE(read({{"path0", p}}).getPaths().empty());
    StringMap big{{"pathCount", "20000"}};
    for (int i = 0; i < 10001; ++i)
        big["path" + std::to_string(i)] = p;
    EXPECT_EQ(read(big).getPaths().size(), 10000u);

    const auto odd = read({{"pathCount", "3"},
                           {"path0", mapToEscapedString({{"name", "a"}, {"type", "DIR"}})},
                           {"path1", mapToEscapedString({{"name", "b"}, {"type", "directory"}, {"size", "x"}})},
                           {"path2", mapToEscapedString({{"type", "dir"}, {"size", " 42kb"}})}});
    EXPECT_EQ(odd.getPaths(), (std::vector<FileOfferPath>{{"a", 0, 0}, {"b", 0, 0}, {"", 42, 1}}));

    FileOffer o;
    FileOffer::readFrom({{"gsnumber", "abc"}}, o);
    EXPECT_EQ(o.getGsNumber(), ClientId(0));
    EXPECT_FALSE(o.getSingleFileToTransfer());
    FileOffer::readFrom({{"gsnumber", ""}, {"serverAddress", "1:x:3"}}, o);
    EXPECT_TRUE(o.getGsNumber().isNull());
    EXPECT_EQ(o.getServerAddress(), mrs::RAddress(1, 0, 3));
}
