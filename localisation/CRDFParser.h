// Reader of "ZRDF" translation files: tagged items, big-endian numbers,
// length-prefixed texts, and three sections (translations, specifiers,
// settings) in any order. Translation files come from the network, so every
// length is checked against what is left of the file.
#pragma once

#include "localisation/FormatterBase.h"
#include "localisation/CTranslator.h"
#include "misc/util/CFile.h"

#include <cstdint>
#include <locale>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CRDFParser {
public:
    using TagMap = std::map<uint8_t, std::string>;
    static constexpr uint32_t kMagic = 0x5A524446; // "ZRDF"
    static constexpr size_t kMaxFileSize = 64u << 20;

    explicit CRDFParser(std::string path);
    // A parser over bytes already in memory (same checks, no file).
    static std::unique_ptr<CRDFParser> fromBytes(std::string bytes);
    ~CRDFParser();
    CRDFParser(const CRDFParser&) = delete;
    CRDFParser& operator=(const CRDFParser&) = delete;

    bool OpenFile(const std::string& path);
    bool Init();
    uint32_t TagSize(uint8_t tag) const;
    bool collectTags(uint8_t stopTag, TagMap& items, uint8_t otherStopTag = 0);
    void skipToTag(uint8_t tag);

    std::map<std::string, std::string> readSettings();
    std::vector<TranslationEntry> readTranslations();
    SpecifierList readFormatSpecifiers(const std::locale& locale);

    // Header values (0x80 to 0x83) when present; not interpreted.
    uint16_t headerNumber16() const { return header16_; }
    uint64_t headerNumber64() const { return header64_; }

private:
    bool readByte(uint8_t& b);
    bool readBytes(size_t n, std::string& out);
    bool skip(uint64_t n);
    bool readLength(uint8_t tag);
    void rewind();

    CFile file_;
    uint8_t currentTag_ = 0;
    uint32_t currentLength_ = 0;
    std::string path_;
    bool initialised_ = false;

    bool inMemory_ = false;
    std::string data_; // the whole file, magic included
    size_t pos_ = 0;
    uint16_t header16_ = 0;
    uint64_t header64_ = 0;
};
