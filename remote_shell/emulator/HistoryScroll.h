// Scroll-back store of the emulated screen: the lines that scrolled off its
// top, newest addressed as -1.
#pragma once

#include "remote_shell/emulator/Cell.h"

#include <memory>
#include <vector>

class HistoryScroll {
public:
    virtual ~HistoryScroll();
    virtual int lineCount() const = 0;
    // Length of line `line` (-1 the newest .. -lineCount() the oldest); 0 for
    // any other number.
    virtual int lineLength(int line) const = 0;
    // Copies up to `count` cells of `line` from `firstColumn` to `destination`;
    // cells beyond the line's length are left untouched.
    virtual void copyCells(int line, int firstColumn, int count, Cell* destination) const = 0;
    virtual void appendLine(const Cell* cells, int count) = 0;
    virtual void clear() = 0;
};

class HistoryLine {
public:
    HistoryLine();
    virtual ~HistoryLine();
    HistoryLine(HistoryLine&&) noexcept = default;
    HistoryLine& operator=(HistoryLine&&) noexcept = default;

    int length() const { return length_; }
    const Cell* cells() const { return cells_.get(); }
    void assign(const Cell* cells, int count);

private:
    int length_ = 0;
    // length_ + 1 cells; the extra one is a blank.
    std::unique_ptr<Cell[]> cells_;
    int capacity_ = 0;
};

// A ring of `maxLines` lines; appending to a full ring drops the oldest.
class HistoryBuffer : public HistoryScroll {
public:
    explicit HistoryBuffer(int maxLines);
    ~HistoryBuffer() override;

    int lineCount() const override { return count_; }
    int lineLength(int line) const override;
    void copyCells(int line, int firstColumn, int count, Cell* destination) const override;
    void appendLine(const Cell* cells, int count) override;
    void clear() override;

    int maxLines() const { return maxLines_; }

private:
    // The slot of a line, or nullptr when it is not held.
    const HistoryLine* lineAt(int line) const;

    int maxLines_;
    int count_ = 0;
    int nextIndex_ = 0;
    std::vector<HistoryLine> lines_;
};
