/*
 * Pins the base64 encoder to fixed answers, the decoder to its tolerance of odd input, and both to
 * each other in a round trip over lengths 0 to 69.
 */
#include "security/base64.h"

#include <gtest/gtest.h>

TEST(Base64, EncodesBothAlphabets)
{
    struct Case {
        std::string in;
        int alphabet;
        bool pad;
        const char* out;
    } cases[] = {
        {"", 0, true, ""},
        {"f", 0, true, "Zg=="},
        {"fo", 0, true, "Zm8="},
        {"foo", 0, true, "Zm9v"},
        {"foobar", 0, true, "Zm9vYmFy"},
        {"ab", 0, false, "YWI"},
        {"ab", 1, true, "YWI."},
        {"ab", 1, false, "YWI"},
        {"\xfb\xff\xfe", 0, true, "+//+"},
        {"\xfb\xff\xfe", 1, true, "-__-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base64Encode(c.in, c.alphabet, c.pad), c.out) << c.in << " " << c.alphabet << c.pad;
    EXPECT_THROW(base64Encode("a", 2, true), std::invalid_argument);
}

TEST(Base64, DecoderIsLenient)
{
    // Either alphabet is accepted, even mixed, and characters outside both are skipped. A lone "Z"
    // holds 6 bits, less than a byte, and gives nothing. One literal is split because "\xff8"
    // would be read as a single escape.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Zm8=", "fo"},
        {"Zm8.", "fo"},
        {"Zm8", "fo"},
        {"Z m\n8\r", "fo"},
        {"+//+", "\xfb\xff\xfe"},
        {"-__-", "\xfb\xff\xfe"},
        {"-/_+", base64Decode("+/_-")},
        {"Z", ""},
        {"====", ""},
        {"!!Z!!", ""},
        {"Zm\x80\xff" "8=", "fo"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base64Decode(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripsEveryLength)
{
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        for (int a : {0, 1})
            for (bool pad : {true, false})
                ASSERT_EQ(base64Decode(base64Encode(bytes, a, pad)), bytes) << i;
        // Grows the input after the checks, so the first pass covers the empty string.
        bytes.push_back(static_cast<char>(i * 37 + 11));
    }
}
