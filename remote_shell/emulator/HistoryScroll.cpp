#include "remote_shell/emulator/HistoryScroll.h"

#include <algorithm>
#include <cstdlib>

HistoryScroll::~HistoryScroll() = default;

HistoryLine::HistoryLine()
    : cells_(std::make_unique<Cell[]>(1))
    , capacity_(0)
{
}

HistoryLine::~HistoryLine() = default;

void HistoryLine::assign(const Cell* cells, int count)
{
    count = std::max(count, 0);
    // A scrolled line is usually as long as the last one: keep the storage.
    if (count > capacity_) {
        cells_ = std::make_unique<Cell[]>(static_cast<size_t>(count) + 1);
        capacity_ = count;
    }
    std::copy(cells, cells + count, cells_.get());
    cells_[static_cast<size_t>(count)] = Cell{};
    length_ = count;
}

HistoryBuffer::HistoryBuffer(int maxLines)
    : maxLines_(std::max(maxLines, 0))
    , lines_(static_cast<size_t>(maxLines_) + 1)
{
}

HistoryBuffer::~HistoryBuffer() = default;

const HistoryLine* HistoryBuffer::lineAt(int line) const
{
    if (line >= 0 || line < -count_ || maxLines_ <= 0)
        return nullptr;
    int slot = std::abs((maxLines_ + nextIndex_ + line) % maxLines_);
    return &lines_[static_cast<size_t>(slot)];
}

int HistoryBuffer::lineLength(int line) const
{
    const HistoryLine* l = lineAt(line);
    return l ? l->length() : 0;
}

void HistoryBuffer::copyCells(int line, int firstColumn, int count, Cell* destination) const
{
    const HistoryLine* l = lineAt(line);
    if (!l || firstColumn < 0 || count <= 0 || firstColumn >= l->length())
        return;
    int n = std::min(count, l->length() - firstColumn);
    std::copy(l->cells() + firstColumn, l->cells() + firstColumn + n, destination);
}

void HistoryBuffer::appendLine(const Cell* cells, int count)
{
    if (maxLines_ <= 0)
        return;
    lines_[static_cast<size_t>(nextIndex_)].assign(cells, count);
    count_ = std::min(maxLines_, count_ + 1);
    nextIndex_ = (nextIndex_ + 1) % maxLines_;
}

void HistoryBuffer::clear()
{
    count_ = 0;
    nextIndex_ = 0;
}
