#include "security/base64.h"

#include <stdexcept>

namespace {

const char* const kAlphabets[2] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};
const char kPads[2] = {'=', '.'};

struct DecodeTable {
    signed char v[256];
    DecodeTable()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = -1;
        for (int i = 0; i < 64; ++i) {
            v[static_cast<unsigned char>(kAlphabets[0][i])] = static_cast<signed char>(i);
            v[static_cast<unsigned char>(kAlphabets[1][i])] = static_cast<signed char>(i);
        }
    }
};
const DecodeTable kDecode;

} // namespace

std::string base64Encode(const unsigned char* p, size_t n, int alphabet, bool pad)
{
    if (alphabet != 0 && alphabet != 1)
        throw std::invalid_argument("base64Encode -- unknown alphabet");
    const char* a = kAlphabets[alphabet];
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        out.push_back(a[b0 >> 2]);
        out.push_back(a[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(a[((b1 & 15) << 2) | (b2 >> 6)]);
        out.push_back(a[b2 & 63]);
    }
    if (n - i == 1) {
        unsigned b0 = p[i];
        out.push_back(a[b0 >> 2]);
        out.push_back(a[(b0 & 3) << 4]);
    } else if (n - i == 2) {
        unsigned b0 = p[i], b1 = p[i + 1];
        out.push_back(a[b0 >> 2]);
        out.push_back(a[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(a[(b1 & 15) << 2]);
    }
    if (pad)
        while (out.size() % 4)
            out.push_back(kPads[alphabet]);
    return out;
}

std::string base64Encode(const std::string& bytes, int alphabet, bool pad)
{
    return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), alphabet, pad);
}

std::string base64Decode(const std::string& text)
{
    std::string out;
    if (text.empty())
        return out;
    out.reserve(text.size() / 4 * 3);
    unsigned g[4];
    int k = 0;
    for (unsigned char c : text) {
        int v = kDecode.v[c];
        if (v < 0)
            continue;
        g[k++] = static_cast<unsigned>(v);
        if (k == 4) {
            out.push_back(static_cast<char>((g[0] << 2) | (g[1] >> 4)));
            out.push_back(static_cast<char>(((g[1] & 15) << 4) | (g[2] >> 2)));
            out.push_back(static_cast<char>(((g[2] & 3) << 6) | g[3]));
            k = 0;
        }
    }
    if (k >= 2)
        out.push_back(static_cast<char>((g[0] << 2) | (g[1] >> 4)));
    if (k == 3)
        out.push_back(static_cast<char>(((g[1] & 15) << 4) | (g[2] >> 2)));
    return out;
}
