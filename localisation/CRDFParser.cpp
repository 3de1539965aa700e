/*
 * Decodes a tagged binary file, or a buffer already in memory, into settings, translations and
 * format specifiers. Init() loads the bytes into data_, checks the magic and collects the header;
 * each read method then rewinds, scans for its section tag and gathers records between marker tags
 * with collectTags(). They all share one cursor, pos_, plus currentTag_ and currentLength_, so one
 * parser cannot serve two threads at once. Bad data shows up as a false result or as an exception
 * from TagSize(), which only Init() turns into false.
 */
#include "localisation/CRDFParser.h"

#include "localisation/Formatters.h"
#include "logging/blog.h"

#include <stdexcept>

namespace {

// Value sizes of tags 0x80 to 0x9E; 0 = from the length prefix (or none).
constexpr uint8_t kTagSizes[0x1F] = {
    2, 0, 8, 0, 1, 0, 0, 4, // 0x80..0x87
    0, 0, 0, 2, 0, 4, 0, 4, // 0x88..0x8F
    0, 1, 2, 4, 0, 2, 0, 0, // 0x90..0x97
    0, 0, 1, 0, 0, 0, 0,    // 0x98..0x9E
};

// Earlier bytes end up in the higher bits: 01 2C gives 0x012C, or 300. An empty string gives 0.
uint64_t bigEndian(const std::string& bytes)
{
    uint64_t v = 0;
    for (unsigned char c : bytes)
        v = (v << 8) | c;
    return v;
}

std::string textOf(const CRDFParser::TagMap& m, uint8_t tag)
{
    auto it = m.find(tag);
    if (it == m.end())
        return {};
    const std::string& v = it->second;
    return v.substr(0, v.find('\0')); // no NUL: the whole value
}

uint64_t numberOf(const CRDFParser::TagMap& m, uint8_t tag, bool& present)
{
    auto it = m.find(tag);
    present = it != m.end();
    return present ? bigEndian(it->second) : 0;
}

uint64_t numberOf(const CRDFParser::TagMap& m, uint8_t tag)
{
    bool present = false;
    return numberOf(m, tag, present);
}

} // namespace

CRDFParser::CRDFParser(std::string path) : path_(std::move(path)) {}

// The empty path is never opened, because OpenFile() skips file access once inMemory_ is set.
// Init() still has to run, as it checks the magic and reads the header.
std::unique_ptr<CRDFParser> CRDFParser::fromBytes(std::string bytes)
{
    auto p = std::make_unique<CRDFParser>(std::string());
    p->inMemory_ = true;
    p->data_ = std::move(bytes);
    return p;
}

CRDFParser::~CRDFParser() { file_.close(); }

bool CRDFParser::OpenFile(const std::string& path)
{
    BLOG_TRACE(BC_NLS, BL_DBG1);
    if (!inMemory_) {
        if (!file_.open(path, "rb")) {
            BLOG_PRINTF(BC_NLS, BL_ERROR, "error opening file '%s' -- %d\n", path.c_str(), file_.getLastError());
            return false;
        }
        data_.clear();
        char buf[65536];
        for (;;) {
            const size_t n = file_.freadItems(buf, 1, sizeof buf);
            data_.append(buf, n);
            if (n < sizeof buf)
                break;
            if (data_.size() > kMaxFileSize) {
                BLOG_PRINTF(BC_NLS, BL_ERROR, "file too large -- %s\n", path.c_str());
                file_.close();
                return false;
            }
        }
    }
    if (data_.size() < 4) {
        BLOG_PRINTF(BC_NLS, BL_ERROR, "error reading magic number -- %d\n", inMemory_ ? 0 : file_.getLastError());
        file_.close();
        return false;
    }
    const uint32_t magic = static_cast<uint32_t>(bigEndian(data_.substr(0, 4)));
    if (magic != kMagic) {
        BLOG_PRINTF(BC_NLS, BL_ERROR, "bad magic number -- %d\n", static_cast<int32_t>(magic));
        file_.close();
        return false;
    }
    pos_ = 4;
    return true;
}

bool CRDFParser::Init()
{
    BLOG_TRACE(BC_NLS, BL_DBG1);
    if (initialised_)
        return true;
    if (!OpenFile(path_)) {
        BLOG_PRINTF(BC_NLS, BL_ERROR, "error opening file\n");
        return false;
    }
    TagMap header;
    bool ok = false;
    try {
        ok = collectTags(0x86, header);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        BLOG_PRINTF(BC_NLS, BL_ERROR, "error parsing file\n");
        return false;
    }
    header16_ = static_cast<uint16_t>(numberOf(header, 0x80));
    header64_ = numberOf(header, 0x82);
    initialised_ = true;
    return true;
}

// A fixed size from the table wins over a length prefix: 0x87 takes 4 bytes whatever came before
// it, while 0x89 takes 300 bytes after a prefix of 300. With neither, the item's end is unknown,
// hence the exception.
uint32_t CRDFParser::TagSize(uint8_t tag) const
{
    if (tag < 0x80 || tag > 0x9E)
        throw std::runtime_error("CRDFParser::TagSize() -- invalid tag");
    if (uint8_t s = kTagSizes[tag - 0x80])
        return s;
    if (currentLength_ != 0)
        return currentLength_;
    throw std::runtime_error("CRDFParser::TagSize() -- unable to locate tag size");
}

bool CRDFParser::readByte(uint8_t& b)
{
    if (pos_ >= data_.size())
        return false;
    b = static_cast<uint8_t>(data_[pos_++]);
    return true;
}

bool CRDFParser::readBytes(size_t n, std::string& out)
{
    // Relies on pos_ not being past the end, or the subtraction would wrap. Testing pos_ + n
    // instead could overflow for a large n.
    if (n > data_.size() - pos_)
        return false;
    out.assign(data_, pos_, n);
    pos_ += n;
    return true;
}

bool CRDFParser::skip(uint64_t n)
{
    if (n > data_.size() - pos_)
        return false;
    pos_ += static_cast<size_t>(n);
    return true;
}

bool CRDFParser::readLength(uint8_t tag)
{
    std::string bytes;
    if (!readBytes(tag == 0x91 ? 1 : tag == 0x92 ? 2 : 4, bytes))
        return false;
    currentLength_ = static_cast<uint32_t>(bigEndian(bytes));
    return true;
}

// Also drops a pending length, which would otherwise size the first variable item of the next
// section read.
void CRDFParser::rewind()
{
    pos_ = data_.size() >= 4 ? 4 : data_.size();
    currentLength_ = 0;
}

// Gathers items until a stop tag, which is consumed and left in currentTag_. False means the data
// ended or was malformed, but items still holds what was read before that, and the section readers
// use it.
bool CRDFParser::collectTags(uint8_t stopTag, TagMap& items, uint8_t otherStopTag)
{
    for (;;) {
        if (!readByte(currentTag_))
            return false;
        const uint8_t tag = currentTag_;
        if (tag < 0x80)
            return false;
        if (tag >= 0x91 && tag <= 0x93) {
            if (!readLength(tag))
                return false;
            continue;
        }
        // Tested before TagSize(), since marker tags have no size of their own and would make it
        // throw.
        if (tag == stopTag || (otherStopTag != 0 && tag == otherStopTag))
            return true;
        if (tag >= 0x9F) {
            if (currentLength_ == 0 || !skip(currentLength_))
                return false;
            currentLength_ = 0;
            continue;
        }
        const uint32_t size = TagSize(tag);
        // The first value of a repeated tag is kept; the repeat still has to be skipped to keep
        // the cursor on an item boundary.
        if (items.count(tag)) {
            if (!skip(size))
                return false;
        } else {
            std::string value;
            if (!readBytes(size, value))
                return false;
            items.emplace(tag, std::move(value));
        }
        currentLength_ = 0; // the prefix belonged to this item
    }
}

// A section tag that carries a length prefix is passed over in one step, contents included, so
// tags inside it are not mistaken for the one sought. Nothing reports a miss: callers notice it
// when the count is absent.
void CRDFParser::skipToTag(uint8_t tag)
{
    for (;;) {
        if (!readByte(currentTag_))
            return;
        const uint8_t t = currentTag_;
        if (t == tag)
            return;
        if (t >= 0x91 && t <= 0x93) {
            if (!readLength(t))
                return;
            continue;
        }
        const uint64_t size = (t >= 0x80 && t <= 0x9E) ? TagSize(t) : currentLength_;
        if (size == 0 || !skip(size))
            return;
        currentLength_ = 0;
    }
}

std::map<std::string, std::string> CRDFParser::readSettings()
{
    std::map<std::string, std::string> settings;
    rewind();
    skipToTag(0x99);
    TagMap items;
    collectTags(0x9B, items);
    bool present = false;
    const uint64_t count = numberOf(items, 0x9A, present);
    if (!present)
        return settings;
    // The last record may have no 0x9B after it, so a false result alone does not end the loop;
    // its items are kept and only exhausted data stops the count early.
    for (uint64_t i = 0; i < count; ++i) {
        items.clear();
        const bool ok = collectTags(0x9B, items);
        settings.emplace(textOf(items, 0x9C), textOf(items, 0x9D)); // first name wins
        if (!ok && pos_ >= data_.size())
            break;
    }
    settings.erase(std::string()); // a record without a name names nothing
    return settings;
}

std::vector<TranslationEntry> CRDFParser::readTranslations()
{
    std::vector<TranslationEntry> entries;
    rewind();
    skipToTag(0x86);
    TagMap items;
    collectTags(0x88, items);
    bool present = false;
    const uint64_t count = numberOf(items, 0x87, present);
    if (!present)
        return entries;
    for (uint64_t e = 0; e < count; ++e) {
        items.clear();
        collectTags(0x8A, items);
        TranslationEntry entry;
        entry.source = textOf(items, 0x89);
        items.clear();
        // An entry without forms is followed by the next entry's tag.
        const bool listed = collectTags(0x8C, items, 0x88);
        const uint64_t forms = numberOf(items, 0x8B, present);
        // An entry without a form count voids the whole result, including entries already read.
        // This also ends the loop when the section promises more entries than the data holds.
        if (!present)
            return {};
        if (!listed || currentTag_ == 0x88) {
            entries.push_back(std::move(entry));
            continue;
        }
        for (uint64_t f = 0; f < forms; ++f) {
            items.clear();
            // The last form runs up to the next entry's 0x88, the others up to the next form's
            // 0x8C: with two forms, f = 0 stops at 0x8C and f = 1 at 0x88.
            const bool ok = collectTags(f + 1 == forms ? 0x88 : 0x8C, items);
            // A value the record lacks is empty, never the previous record's.
            TranslationForm form;
            form.id = static_cast<int32_t>(static_cast<uint32_t>(numberOf(items, 0x8D)));
            form.context = textOf(items, 0x8E);
            form.number = static_cast<int32_t>(static_cast<uint32_t>(numberOf(items, 0x8F)));
            form.text = textOf(items, 0x90);
            form.key = textOf(items, 0x9E);
            entry.addForm(std::move(form));
            if (!ok && pos_ >= data_.size())
                break;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

SpecifierList CRDFParser::readFormatSpecifiers(const std::locale& locale)
{
    SpecifierList list;
    rewind();
    skipToTag(0x94);
    TagMap items;
    collectTags(0x96, items);
    bool present = false;
    const uint64_t count = numberOf(items, 0x95, present);
    // Unlike in the other two readers, a missing count is an error here; CTranslator::LoadRDF()
    // catches it and gives up the load.
    if (!present)
        throw std::runtime_error("malformed RDF file");
    for (uint64_t i = 0; i < count; ++i) {
        items.clear();
        const bool ok = collectTags(0x96, items);
        try {
            list.push_back(makeFormatSpecifier(textOf(items, 0x97), textOf(items, 0x98), locale));
        } catch (const std::exception&) {
            // an unknown name or a disallowed pattern: the record is skipped
        }
        if (!ok && pos_ >= data_.size())
            break;
    }
    return list;
}
