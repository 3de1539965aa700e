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
    struct Node {
        std::string key;
        int64_t bit;       // tested bit; -1 for the head
        uint32_t child[2]; // node indexes
        uint32_t parent;
        size_t position;
    };
    static bool bitOf(std::string_view key, int64_t bit)
    {
        const uint64_t byte = static_cast<uint64_t>(bit) >> 3;
        return byte < key.size() && ((static_cast<unsigned char>(key[byte]) >> (bit & 7)) & 1u);
    }
    uint32_t reach(std::string_view key) const;

    std::vector<Node> nodes_;
    size_t count_ = 0;
};
