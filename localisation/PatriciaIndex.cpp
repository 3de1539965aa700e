/*
 * Maps byte strings to positions with a bit trie held in two vectors that share node indexes: hot_
 * steers the walk, cold_ holds the keys. Lookup and insertion both start with reach(), which
 * yields one candidate node, and a comparison with that node's key decides. Insertion then takes
 * the first differing bit and splices a new node into the key's path. Nodes go away only together
 * in clear(), so an index stays valid until then.
 */
#include "localisation/PatriciaIndex.h"

#include <algorithm>

PatriciaIndex::PatriciaIndex() { clear(); }

void PatriciaIndex::clear()
{
    hot_.clear();
    cold_.clear();
    // The head links to itself with bit 0, so a walk through an empty index ends at once on node
    // 0. Its npos position marks the empty key as not stored.
    hot_.push_back(Hot{{0, 0}, {0, 0}});
    cold_.push_back(Cold{std::string(), 0, 0, npos});
    count_ = 0;
}

void PatriciaIndex::link(uint32_t from, int side, uint32_t to)
{
    hot_[from].child[side] = to;
    hot_[from].childBit[side] = cold_[to].bit;
}

uint32_t PatriciaIndex::reach(std::string_view key) const
{
    // The head's link is always child 0; follow while tested bits increase.
    // The link taken is picked without a branch: its direction is the key's
    // bit, which no predictor can guess.
    const Hot* h = hot_.data();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const size_t size = key.size();
    uint32_t pbit = 0;
    uint32_t x = h[0].child[0];
    uint32_t xbit = h[0].childBit[0];
    while (pbit < xbit) {
        const Hot& node = h[x];
        const uint32_t b = xbit - 1;
        const size_t byte = b >> 3;
        const uint32_t v = byte < size ? k[byte] : 0u;
        const uint32_t take = 0u - ((v >> (b & 7)) & 1u); // all ones for child 1
        pbit = xbit;
        x = node.child[0] ^ ((node.child[0] ^ node.child[1]) & take);
        xbit = node.childBit[0] ^ ((node.childBit[0] ^ node.childBit[1]) & take);
    }
    return x;
}

size_t PatriciaIndex::find(std::string_view key) const
{
    const Cold& n = cold_[reach(key)];
    return n.key.size() == key.size() && std::equal(key.begin(), key.end(), n.key.begin()) ? n.position : npos;
}

bool PatriciaIndex::insert(const std::string& key, size_t position)
{
    if (key.empty()) {
        if (cold_[0].position != npos)
            return false;
        cold_[0].position = position;
        ++count_;
        return true;
    }
    // This reference points into cold_, so it must not be used after the push_back below.
    const std::string& other = cold_[reach(key)].key;
    if (other == key)
        return false;
    // First differing bit, reading both keys zero-padded.
    const size_t bytes = std::max(key.size(), other.size());
    uint32_t b = 0;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned char a = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
        const unsigned char c = i < other.size() ? static_cast<unsigned char>(other[i]) : 0;
        if (a != c) {
            const unsigned diff = a ^ c;
            uint32_t low = 0;
            while (!((diff >> low) & 1u))
                ++low;
            // "a" (0x61) against "c" (0x63) differs by 0x02, so low is 1 and b is 2. The + 1 keeps
            // 0 for the head.
            b = static_cast<uint32_t>(i * 8 + low + 1);
            break;
        }
    }
    if (b == 0)
        return false; // same bits, different length: only trailing NULs differ

    uint32_t p = 0;
    int pside = 0;
    uint32_t x = hot_[0].child[0];
    while (cold_[p].bit < cold_[x].bit && cold_[x].bit < b) {
        p = x;
        pside = bitOf(key, cold_[x].bit) ? 1 : 0;
        x = hot_[x].child[pside];
    }
    const uint32_t t = static_cast<uint32_t>(hot_.size());
    hot_.push_back(Hot{{0, 0}, {0, 0}});
    cold_.push_back(Cold{key, b, p, position});
    const int side = bitOf(key, b) ? 1 : 0;
    // A walk for the new key ends on this self-link, because the bit does not increase. link()
    // reads cold_[t].bit, so the node must already be in cold_.
    link(t, side, t);
    link(t, 1 - side, x);
    link(p, p == 0 ? 0 : pside, t);
    // A link back up the trie leaves its target's parent alone.
    if (x != 0 && cold_[x].bit > b)
        cold_[x].parent = t;
    ++count_;
    return true;
}
