#include "localisation/PatriciaIndex.h"

#include <algorithm>

PatriciaIndex::PatriciaIndex() { clear(); }

void PatriciaIndex::clear()
{
    nodes_.clear();
    nodes_.push_back(Node{std::string(), -1, {0, 0}, 0, npos});
    count_ = 0;
}

uint32_t PatriciaIndex::reach(std::string_view key) const
{
    // The head's link is always child 0; follow while tested bits increase.
    uint32_t p = 0;
    uint32_t x = nodes_[0].child[0];
    while (nodes_[p].bit < nodes_[x].bit) {
        p = x;
        x = nodes_[x].child[bitOf(key, nodes_[x].bit) ? 1 : 0];
    }
    return x;
}

size_t PatriciaIndex::find(std::string_view key) const
{
    const Node& n = nodes_[reach(key)];
    return n.key.size() == key.size() && std::equal(key.begin(), key.end(), n.key.begin()) ? n.position : npos;
}

bool PatriciaIndex::insert(const std::string& key, size_t position)
{
    if (key.empty()) {
        if (nodes_[0].position != npos)
            return false;
        nodes_[0].position = position;
        ++count_;
        return true;
    }
    const std::string& other = nodes_[reach(key)].key;
    if (other == key)
        return false;
    // First differing bit, reading both keys zero-padded.
    const size_t bytes = std::max(key.size(), other.size());
    int64_t b = -1;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned char a = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
        const unsigned char c = i < other.size() ? static_cast<unsigned char>(other[i]) : 0;
        if (a != c) {
            const unsigned diff = a ^ c;
            int low = 0;
            while (!((diff >> low) & 1u))
                ++low;
            b = static_cast<int64_t>(i) * 8 + low;
            break;
        }
    }
    if (b < 0)
        return false; // same bits, different length: only trailing NULs differ

    uint32_t p = 0;
    uint32_t x = nodes_[0].child[0];
    while (nodes_[p].bit < nodes_[x].bit && nodes_[x].bit < b) {
        p = x;
        x = nodes_[x].child[bitOf(key, nodes_[x].bit) ? 1 : 0];
    }
    const uint32_t t = static_cast<uint32_t>(nodes_.size());
    Node n{key, b, {0, 0}, p, position};
    const int side = bitOf(key, b) ? 1 : 0;
    n.child[side] = t;
    n.child[1 - side] = x;
    nodes_.push_back(std::move(n));
    if (p == 0)
        nodes_[0].child[0] = t;
    else
        nodes_[p].child[bitOf(key, nodes_[p].bit) ? 1 : 0] = t;
    if (x != 0 && nodes_[x].bit > b)
        nodes_[x].parent = t;
    ++count_;
    return true;
}
