// A file over the C library's buffered streams.
#pragma once

#include "misc/util/CPath.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class CFile : public CPath {
public:
    CFile() = default;
    // Opens nothing; a trailing separator is stripped from the path.
    explicit CFile(const std::string& path, int flags = 0, const std::string& separator = "/");
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    // Closes; removes the file when removeOnDestroy is set.
    ~CFile() override;

    void setPath(const std::string& path) override;

    // fopen-style modes ("r", "wb", "a+t", "r+b" ...). Every descriptor is
    // close-on-exec; files created in a shared directory are made exclusively,
    // never through a link, with mode 0600. False on failure (getLastError).
    bool open(const std::string& mode);
    bool open(const std::string& path, const std::string& mode, int flags = 0);
    bool openWithMode(const std::string& mode) { return open(mode); }
    // Writes the closing text (if any), then closes.
    void close();
    bool isOpen() const { return fp_ != nullptr; }
    FILE* getStream() const { return fp_; }

    // Writes all of text[offset, offset + length) (length -1: the rest);
    // throws std::runtime_error when nothing more can be written.
    void writeString(const std::string& text, size_t offset = 0, int64_t length = -1);
    // Through the write operation; bytes written.
    size_t writeText(const std::string& text);
    size_t read(void* buffer, size_t count);
    size_t write(const void* buffer, size_t count);
    size_t freadItems(void* buffer, size_t itemSize, size_t count);
    size_t fwriteItems(const void* buffer, size_t itemSize, size_t count);
    // Like fgets: null at the end of the file.
    char* gets(char* buffer, int size);
    // The next line without its delimiter (and without a trailing carriage
    // return); false at the end of the file when nothing was read.
    bool readLine(std::string& line, char delimiter = '\n');
    // Appends up to length bytes (-1: to the end) from offset; bytes appended.
    int64_t readRange(std::string& out, int64_t offset, int64_t length = -1);
    // The whole content; opens the path for reading when not open. Throws
    // std::runtime_error when it cannot be opened.
    std::string readString();

    // whence: SEEK_SET (0), SEEK_CUR (1), SEEK_END (2).
    bool seek(int64_t offset, int whence = SEEK_SET);
    int64_t tell();
    bool isEOF() const;
    bool flush();
    // The open file (after flushing) or, when not open, the file at the path.
    bool truncate(int64_t length);
    // Size of the open file after flushing; -1 when not open.
    int64_t getOpenFileSize();
    // Advisory lock of the whole open file (flock); refused when not open.
    bool lock(bool wait = true);
    bool unlock();
    bool isTerminal() const;
    int getLastError() const { return lastError_; }

    // Written at the end just before the file is closed ("" clears it).
    void setClosingText(const std::string& text) { closingText_ = text; }
    void setRemoveOnDestroy(bool remove) { removeOnDestroy_ = remove; }
    bool getRemoveOnDestroy() const { return removeOnDestroy_; }

    // MD5 of the whole file as 32 lower-case hex characters; empty when it
    // cannot be read or when *stop turns true.
    std::string getMD5(const std::atomic<bool>* stop = nullptr);
    std::string getMD5(const volatile bool& stop);
    // Removes the path whatever its kind; 0 or the error number.
    int remove(bool force = false);
    // Renames the path (closing nothing); 0 or the error number. The object
    // then names the new path.
    int rename(const std::string& newPath);

protected:
    // Adopts an open descriptor with the given stdio mode.
    bool adopt(int fd, const char* mode);

private:
    std::string md5Until(const std::function<bool()>& stopped);

private:
    FILE* fp_ = nullptr;
    int lastError_ = 0;
    bool removeOnDestroy_ = false;
    std::string closingText_;
};

// A temporary file: opened read-write (made exclusively, never through a
// link, owner-only), removed when the object goes. A failed open is logged.
class TempFileMaker : public CFile {
public:
    explicit TempFileMaker(const std::string& path);
};
