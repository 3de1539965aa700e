// Source-text index: a PATRICIA trie over the bits of the keys (bit b is bit
// b % 8 of byte b / 8, counted from the least significant bit; bits past the
// end read as 0). The head node stands for the empty key, so an empty source
// text is an ordinary entry and never a node of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PatriciaIndex {
public:
    PatriciaIndex();
    void clear();
    // False when the key is already present (the first one stays), or when
    // it differs from a present key only by trailing NUL bytes.
    bool insert(const std::string& key, size_t position);
    // The position stored for the key, or npos.
    size_t find(std::string_view key) const;
    size_t size() const { return count_; }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    // The walk touches only the small hot records; keys and positions sit
    // apart, read once at the end.
    // Each link carries its target's tested bit, so one load per step
    // gives both where to go and whether the walk goes on.
    struct Hot {
        uint32_t child[2];    // node indexes
        uint32_t childBit[2]; // tested bit + 1 of each child; 0 for the head
    };
    struct Cold {
        std::string key;
        uint32_t bit; // tested bit + 1; 0 for the head
        uint32_t parent;
        size_t position;
    };
    static bool bitOf(std::string_view key, uint32_t bit)
    {
        const uint32_t b = bit - 1;
        const size_t byte = b >> 3;
        return byte < key.size() && ((static_cast<unsigned char>(key[byte]) >> (b & 7)) & 1u);
    }
    uint32_t reach(std::string_view key) const;
    void link(uint32_t from, int side, uint32_t to);

    std::vector<Hot> hot_;
    std::vector<Cold> cold_;
    size_t count_ = 0;
};
