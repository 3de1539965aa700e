// Builds DNS answer messages for the SRV parser tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DnsMessage {
    std::vector<uint8_t> bytes;

    static void name(std::vector<uint8_t>& out, const std::string& dotted)
    {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            out.push_back(static_cast<uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        out.push_back(0);
    }
    static void u16(std::vector<uint8_t>& out, unsigned v)
    {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }

    DnsMessage(const std::string& query, unsigned answers)
    {
        bytes = {0x12, 0x34, 0x81, 0x80};
        u16(bytes, 1);
        u16(bytes, answers);
        u16(bytes, 0);
        u16(bytes, 0);
        name(bytes, query);
        u16(bytes, 33);
        u16(bytes, 1);
    }

    // Owner name as a pointer to the question (offset 12).
    void record(unsigned type, unsigned klass, const std::vector<uint8_t>& data)
    {
        bytes.push_back(0xC0);
        bytes.push_back(12);
        u16(bytes, type);
        u16(bytes, klass);
        bytes.insert(bytes.end(), {0, 0, 0, 60});
        u16(bytes, static_cast<unsigned>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }

    void srv(unsigned priority, unsigned weight, unsigned port, const std::string& target)
    {
        std::vector<uint8_t> data;
        u16(data, priority);
        u16(data, weight);
        u16(data, port);
        name(data, target);
        record(33, 1, data);
    }
};
