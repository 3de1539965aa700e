#include "security/credentials.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::string le32(uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

std::string item(const std::string& s)
{
    return le32(static_cast<uint32_t>(s.size())) + s;
}

SecureField field(const std::string& s)
{
    std::string copy = s;
    return SecureField(copy.data(), copy.size());
}

std::string bytesOf(const SecureField& f)
{
    SecureField::UnprotectGuard guard(f);
    return f.size() ? std::string(f.data(), f.size()) : std::string();
}

std::shared_ptr<ICredential> parse(const std::string& serial)
{
    return ICredential::Deserialize(field(serial));
}

std::string serialOf(const ICredential& c)
{
    SecureField out;
    EXPECT_TRUE(ICredential::Serialize(c, out));
    return bytesOf(out);
}

} // namespace

TEST(SecureField, TakesAndWipesTheSource)
{
    char src[] = "12345";
    SecureField f(src, 5);
    EXPECT_EQ(std::string(src, 5), std::string(5, '\0'));
    EXPECT_EQ(bytesOf(f), "12345");
    EXPECT_EQ(SecureField().data(), nullptr);
    EXPECT_EQ(SecureField(nullptr, 0).size(), 0u);

    EXPECT_FALSE(f.protect());
    EXPECT_FALSE(f.protect(2));
    EXPECT_TRUE(f.unprotect());
    EXPECT_EQ(f.protectionLevel(), 0);
    EXPECT_EQ(bytesOf(f), "12345");

    f.resize(8);
    EXPECT_EQ(bytesOf(f), std::string("12345\0\0\0", 8));
    f.resize(2);
    EXPECT_EQ(bytesOf(f), "12");
    f.append("abc", 3);
    EXPECT_EQ(bytesOf(f), "12abc");
    SecureField share = f;
    EXPECT_TRUE(share.sameStore(f));
    f.resize(0);
    EXPECT_EQ(share.size(), 0u);
}

TEST(SecureField, SerialForm)
{
    SecureByteVector out;
    EXPECT_TRUE(field("abc").serialize(out));
    EXPECT_EQ(std::string(out.begin(), out.end()), le32(3) + "abc");

    struct Case {
        std::string in;
        bool ok;
        size_t consumed;
    } cases[] = {
        {le32(0), true, 4},
        {le32(2) + "xy" + "rest", true, 6},
        {le32(5) + "xy", false, 0},
        {"\x01\x00\x00", false, 0},
        {le32(0xffffffff) + "abc", false, 0},
    };
    for (const Case& c : cases) {
        std::string buf = c.in;
        const char* cursor = buf.data();
        SecureField f;
        EXPECT_EQ(f.deserialize(cursor, buf.data() + buf.size()), c.ok) << c.in.size();
        if (c.ok) {
            EXPECT_EQ(static_cast<size_t>(cursor - buf.data()), c.consumed);
            // The secret bytes inside the input are wiped.
            EXPECT_EQ(buf.substr(4, c.consumed - 4), std::string(c.consumed - 4, '\0'));
        }
    }
}

// Every type's serial form reads back to the same serial form.
TEST(Credentials, SerialFormsRoundTrip)
{
    auto ssh = std::make_shared<SSHPrivateKeyCredential>();
    ssh->setID("deploy");
    ssh->setSecureField(field("-----KEY-----"));
    ssh->setSecondSecureField(field("passphrase"));
    ssh->setText("comment");
    ssh->setNumber(42);
    auto x509 = std::make_shared<X509ClientAuthCredential>();
    x509->setID("cn=me");
    x509->setSecureField(field("der"));
    x509->setNumber(7);

    struct Case {
        std::shared_ptr<ICredential> credential;
        uint32_t type;
        std::string body;
        std::string printable;
    } cases[] = {
        {std::make_shared<UsernamePasswordCredential>("alice", field("pw")), 1, item("alice") + item("pw"), "alice"},
        {std::make_shared<WinntCredential>("bob", field("pw2"), "CORP"), 2, item("bob") + item("pw2") + item("CORP"),
         "CORP\\bob"},
        {std::make_shared<PasswordCredential>(field("only")), 6, item("only"), "****"},
        {std::make_shared<PredefinedCredential>("abc"), 7, item("abc"), "abc"},
        {ssh, 8, item("deploy") + item("-----KEY-----") + item("passphrase") + item("comment") + item("42"), "deploy"},
        {std::make_shared<OpaqueTokenCredential>(field("tok")), 9, item("tok"), "****"},
        {x509, 10, item("cn=me") + item("der") + item("") + item("") + item("7"), "cn=me"},
    };
    for (const Case& c : cases) {
        std::string serial = serialOf(*c.credential);
        EXPECT_EQ(serial, le32(c.type) + c.body) << c.type;
        auto back = parse(serial);
        ASSERT_NE(back, nullptr) << c.type;
        EXPECT_EQ(back->GetType(), c.type);
        EXPECT_EQ(back->PrintableName(), c.printable);
        EXPECT_EQ(serialOf(*back), serial) << c.type;
    }
}

TEST(Credentials, BadSerialFormsGiveNull)
{
    const std::string cases[] = {
        le32(1),                              // type id alone
        le32(1) + "x",                        // ID item unreadable
        le32(3) + item("a"),                  // no such type
        le32(11) + item("a"),                 // no such type
        le32(1) + item("alice") + le32(100) + "short",  // secret longer than what is left
        le32(2) + item("alice") + item("pw"), // domain missing
        le32(7) + le32(4) + "abc",            // name cut
    };
    for (const std::string& s : cases)
        EXPECT_EQ(parse(s), nullptr) << s.size();
    EXPECT_EQ(ICredential::Deserialize(SecureField()), nullptr);
}

TEST(Credentials, ReadingDetails)
{
    auto pw = parse(le32(6) + le32(0));
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->PrintableName(), "****");

    // Extra bytes after a complete body are ignored.
    auto up = std::dynamic_pointer_cast<UsernamePasswordCredential>(parse(le32(1) + item("u") + item("p") + "junk"));
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->getUsername(), "u");
    EXPECT_EQ(bytesOf(up->getPassword()), "p");

    struct Num {
        std::string tail;
        std::string text;
        int64_t number;
    } nums[] = {
        {"", "", 0},
        {item("t"), "t", 0},
        {item("t") + item("42"), "t", 42},
        {item("t") + item("x"), "t", 0},
        {item("t") + item("  -17z"), "t", -17},
        {item("t") + item("99999999999999999999"), "t", INT64_MAX},
        {item("t") + le32(9), "t", 0},  // an unreadable number item is ignored
    };
    for (const Num& n : nums) {
        auto k = std::dynamic_pointer_cast<PrivateKeyCredential>(parse(le32(8) + item("id") + item("s1") + item("s2") + n.tail));
        ASSERT_NE(k, nullptr) << n.tail.size();
        EXPECT_EQ(k->getText(), n.text);
        EXPECT_EQ(k->getNumber(), n.number);
    }
}

TEST(Credentials, SecretsAreWipedFromTheInput)
{
    std::string serial = le32(1) + item("alice") + item("hunter2");
    SecureField in(serial.data(), serial.size());
    auto c = ICredential::Deserialize(in);
    ASSERT_NE(c, nullptr);
    std::string after = bytesOf(in);
    EXPECT_EQ(after.substr(0, 13), le32(1) + item("alice"));
    EXPECT_EQ(after.substr(17), std::string(7, '\0'));
}

TEST(Credentials, WinntNames)
{
    struct Case {
        const char* id;
        const char* domain;
        const char* printable;
        const char* user;
        bool valid;
    } cases[] = {
        {"CORP\\alice", "OTHER", "CORP\\alice", "alice", true},
        {"alice", "CORP", "CORP\\alice", "alice", true},
        {"alice", "", "alice", "alice", true},
        {"\\alice", "CORP", "alice", "alice", true},
        {"CORP\\", "", "CORP\\", "", false},
    };
    for (const Case& c : cases) {
        WinntCredential w(c.id, SecureField(), c.domain);
        EXPECT_EQ(w.PrintableName(), c.printable) << c.id;
        EXPECT_EQ(w.getUsername(), c.user) << c.id;
        EXPECT_EQ(w.IsValid(), c.valid) << c.id;
        EXPECT_EQ(w.getAuxiliaryValue(), 0);
    }
    WinntCredential w("a", field("b"), "c");
    w.setAuxiliaryValue(5);
    auto back = std::dynamic_pointer_cast<WinntCredential>(parse(serialOf(w)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getAuxiliaryValue(), 0);
}

TEST(Credentials, FactoryHasTheSevenTypes)
{
    std::vector<uint32_t> ids;
    for (const auto& entry : ICredential::factories()) {
        ids.push_back(entry.first);
        EXPECT_EQ(entry.second()->GetType(), entry.first);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 6, 7, 8, 9, 10}));
}
