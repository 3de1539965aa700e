#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "misc/Socket/src/MsgFraming.h"
#include "misc/Socket/src/UDPSocket.h"

namespace {

std::string frame(const std::string& payload)
{
    char prefix[8];
    msgframe::buildPrefix(static_cast<int32_t>(payload.size()), prefix);
    return std::string(prefix, 8) + payload;
}

TEST(MsgFraming, PrefixLayout)
{
    char prefix[8];
    msgframe::buildPrefix(5, prefix);
    EXPECT_EQ(std::string(prefix, 8), std::string("\x6d\x73\x67\x3a\x05\x00\x00\x00", 8));

    CTCPSocketPair pair;
    int error = 0;
    ASSERT_TRUE(pair.first()->writeMsg(std::string("hello"), error));
    char wire[13];
    ASSERT_EQ(pair.second()->read(CTCPSocket::WaitAll, wire, 13, error), 13);
    EXPECT_EQ(std::string(wire, 13), frame("hello"));
}

TEST(MsgFraming, RoundTripsAndLimits)
{
    CTCPSocketPair pair;
    CTCPSocket& out = *pair.first();
    CTCPSocket& in = *pair.second();
    int error = 0;

    ASSERT_TRUE(out.writeMsg(std::string(), error));
    std::string text = "old";
    ASSERT_TRUE(in.readMsg(text, 16, error));
    EXPECT_EQ(text, "");
    EXPECT_EQ(error, 0);

    ASSERT_TRUE(out.writeMsg("", 0, error));
    char buffer[8];
    EXPECT_EQ(in.readMsg(buffer, sizeof buffer, error), 0);
    EXPECT_STREQ(buffer, "");

    ASSERT_TRUE(out.writeMsg(std::string("1234567"), error));
    EXPECT_EQ(in.readMsg(buffer, sizeof buffer, error), 7);  // one below the limit fits
    EXPECT_STREQ(buffer, "1234567");

    // A payload as long as the buffer is refused: there is no room for the NUL.
    ASSERT_TRUE(out.writeMsg(std::string("12345678"), error));
    EXPECT_EQ(in.readMsg(buffer, sizeof buffer, error), -1);
    EXPECT_EQ(error, -1);

    EXPECT_FALSE(out.writeMsg("x", -1, error));
}

TEST(MsgFraming, BadTagAndShortFrames)
{
    {
        CTCPSocketPair pair;
        int error = 0;
        pair.first()->write(CTCPSocket::WaitAll, "MSG:\x01\x00\x00\x00x", 9, error);
        std::string text;
        EXPECT_FALSE(pair.second()->readMsg(text, 100, error));
        EXPECT_EQ(error, -2);
        char rest;  // nothing further was read
        EXPECT_EQ(pair.second()->read(CTCPSocket::WaitAll, &rest, 1, error), 1);
        EXPECT_EQ(rest, 'x');
    }
    {
        CTCPSocketPair pair;
        int error = 0;
        const std::string f = frame("hello");
        pair.first()->write(CTCPSocket::WaitAll, f.data(), 8, error);  // the prefix only
        pair.first()->close();
        std::string text;
        EXPECT_FALSE(pair.second()->readMsg(text, 100, error));
        EXPECT_EQ(error, 0);
    }
    {
        CTCPSocketPair pair;
        int error = 0;
        pair.first()->write(CTCPSocket::WaitAll, "msg:\xff\xff\xff\xff", 8, error);  // size -1
        std::string text;
        EXPECT_FALSE(pair.second()->readMsg(text, 100, error));
        EXPECT_EQ(error, -1);
    }
}

// Every way of cutting a stream of frames into chunks gives the same
// payloads, both through the incremental decoder and through readMsg on a
// socket whose peer writes in those chunks.
TEST(MsgFraming, EverySplitGivesTheSameFrames)
{
    const std::vector<std::string> payloads = {"first", "", std::string(300, 'z'), "last\n"};
    std::string stream;
    for (const std::string& p : payloads)
        stream += frame(p);

    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        msgframe::Decoder decoder(1000);
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            size_t offset = 0;
            while (offset < n) {
                size_t used = 0;
                const auto status = decoder.feed(stream.data() + at + offset, n - offset, used);
                offset += used;
                ASSERT_NE(status, msgframe::Decoder::BadTag);
                if (status == msgframe::Decoder::Frame)
                    got.push_back(decoder.payload());
                else if (used == 0)
                    break;
            }
        }
        EXPECT_EQ(got, payloads) << "chunk " << chunk;
    }

    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(8), size_t(9), stream.size()}) {
        CTCPSocketPair pair;
        std::thread writer([&] {
            int error = 0;
            for (size_t at = 0; at < stream.size(); at += chunk) {
                pair.first()->write(CTCPSocket::WaitAll, stream.data() + at,
                                    static_cast<int>(std::min(chunk, stream.size() - at)), error);
                std::this_thread::yield();
            }
        });
        for (const std::string& expected : payloads) {
            std::string text;
            int error = 0;
            ASSERT_TRUE(pair.second()->readMsg(text, 1000, error)) << "chunk " << chunk;
            EXPECT_EQ(text, expected) << "chunk " << chunk;
        }
        writer.join();
    }
}

TEST(MsgFraming, DecoderRejectsAndStays)
{
    const struct {
        std::string bytes;
        msgframe::Decoder::Status status;
    } cases[] = {
        {std::string("msh:\0\0\0\0", 8), msgframe::Decoder::BadTag},
        {std::string("msg:\xff\xff\xff\xff", 8), msgframe::Decoder::TooLarge},
        {std::string("msg:\x10\0\0\0", 8), msgframe::Decoder::TooLarge},  // 16 is not below 16
        {std::string("msg:\x0f\0\0\0", 8), msgframe::Decoder::NeedMore},
    };
    for (const auto& c : cases) {
        msgframe::Decoder decoder(16);
        size_t used = 0;
        EXPECT_EQ(decoder.feed(c.bytes.data(), c.bytes.size(), used), c.status);
        EXPECT_EQ(decoder.feed("msg:", 4, used), c.status == msgframe::Decoder::NeedMore
                                                       ? msgframe::Decoder::NeedMore
                                                       : c.status);
    }
}

}  // namespace
