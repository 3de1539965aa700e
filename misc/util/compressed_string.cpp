#include "misc/util/compressed_string.h"

#include <zlib.h>

#include "logging/blog.h"

namespace {

int levelForKind(int kind)
{
    switch (kind) {
    case 1:
        return 1;
    case 3:
        return 9;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

std::string uncompressedForm(std::string_view text)
{
    const bool needsMarker = !text.empty() &&
        (static_cast<unsigned char>(text[0]) == compressed_string::kCompressedMarker ||
         static_cast<unsigned char>(text[0]) == compressed_string::kStoredMarker);
    std::string out;
    out.reserve(text.size() + 1);
    if (needsMarker)
        out.push_back(static_cast<char>(compressed_string::kStoredMarker));
    out.append(text);
    return out;
}

bool fail(std::string* error, const char* what, std::string& out)
{
    out.clear();
    if (error)
        *error = what;
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "decompressString -- %s\n", what);
    return false;
}

} // namespace

std::string compressString(std::string_view text, int kind)
{
    if (kind == 0) {
        std::string out;
        out.reserve(text.size() + 1);
        out.push_back(static_cast<char>(compressed_string::kStoredMarker));
        out.append(text);
        return out;
    }
    // The 4-byte length field bounds what an envelope can describe.
    if (text.empty() || text.size() > compressed_string::kMaxDecompressedLength)
        return uncompressedForm(text);

    const size_t length = text.size();
    z_stream stream{};
    if (deflateInit(&stream, levelForKind(kind)) != Z_OK)
        return uncompressedForm(text);

    // Header, then the deflate output written into room of the text's length.
    std::string out(5 + length, '\0');
    out[0] = static_cast<char>(compressed_string::kCompressedMarker);
    for (int i = 0; i < 4; ++i)
        out[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + 5);
    stream.avail_out = static_cast<uInt>(length);
    const int rc = deflate(&stream, Z_SYNC_FLUSH);
    const uInt produced = static_cast<uInt>(length) - stream.avail_out;
    // A full buffer means the flush may be incomplete: treat as no fit.
    const bool fits = rc == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
    deflateEnd(&stream);
    if (!fits || produced == 0)
        return uncompressedForm(text);

    // The envelope keeps every output byte but the last, then one zero byte;
    // readers drop that final byte again before inflating.
    out.resize(5 + produced);
    out.back() = '\0';
    return out;
}

bool decompressString(std::string_view envelope, std::string& out, std::string* error)
{
    out.clear();
    if (envelope.empty())
        return true;
    const auto marker = static_cast<unsigned char>(envelope[0]);
    if (marker == compressed_string::kStoredMarker) {
        out.assign(envelope.substr(1));
        return true;
    }
    if (marker != compressed_string::kCompressedMarker) {
        out.assign(envelope);
        return true;
    }
    if (envelope.size() < 5)
        return fail(error, "truncated header", out);
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(static_cast<unsigned char>(envelope[1 + i])) << (8 * i);
    if (length == 0)
        return true;
    if (envelope.size() < 7)
        return fail(error, "truncated data", out);
    const size_t dataLength = envelope.size() - 6; // drop the header and the final byte
    // Deflate cannot expand input by more than about 1032 to 1; a larger
    // claim is damage (or malice) and must not drive the allocation.
    if (length > compressed_string::kMaxDecompressedLength || length / 1032u > dataLength + 1)
        return fail(error, "stated length out of range", out);

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return fail(error, "inflateInit failed", out);
    out.resize(length);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(envelope.data() + 5));
    stream.avail_in = static_cast<uInt>(dataLength);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = length;
    int rc = inflate(&stream, Z_SYNC_FLUSH);
    const uInt missing = stream.avail_out;
    // The stated bytes are out; a valid envelope's remaining input inflates
    // to nothing and without error. Damage past that point shows only here.
    bool beyond = false;
    while (missing == 0 && stream.avail_in > 0 && (rc == Z_OK || rc == Z_BUF_ERROR)) {
        unsigned char scrap[256];
        const uInt before = stream.avail_in;
        stream.next_out = scrap;
        stream.avail_out = sizeof scrap;
        rc = inflate(&stream, Z_SYNC_FLUSH);
        if (stream.avail_out != sizeof scrap) {
            beyond = true;
            break;
        }
        if (stream.avail_in == before)
            break; // no progress: what is left cannot start anything
    }
    inflateEnd(&stream);
    if (beyond)
        return fail(error, "data longer than stated length", out);
    switch (rc) {
    case Z_OK:
    case Z_STREAM_END:
    case Z_BUF_ERROR:
        break;
    case Z_NEED_DICT:
        return fail(error, "zlib: dictionary needed", out);
    case Z_DATA_ERROR:
        return fail(error, "zlib: data error", out);
    case Z_MEM_ERROR:
        return fail(error, "zlib: memory error", out);
    default:
        return fail(error, "zlib: stream error", out);
    }
    // Fewer bytes than stated would silently pad the text with zeros.
    if (missing != 0)
        return fail(error, "data shorter than stated length", out);
    return true;
}

std::string decompressString(std::string_view envelope)
{
    std::string out;
    decompressString(envelope, out, nullptr);
    return out;
}
