#include "remote_shell/emulator/TEScreen.h"

#include "misc/util/wide_text.h"

#include <algorithm>
#include <cstring>

TEScreen::TEScreen(int lines, int columns, int historyLines)
    : lines_(std::max(lines, 1))
    , columns_(std::max(columns, 1))
    , image_(static_cast<size_t>((lines_ + 1) * columns_))
    , bottomMargin_(lines_ - 1)
    , tabStops_(static_cast<size_t>(columns_), false)
    , history_(std::make_unique<HistoryBuffer>(historyLines))
{
    // Set once: a reset keeps the stops.
    setDefaultTabStops();
    reset();
}

TEScreen::~TEScreen() = default;

void TEScreen::clearHistory()
{
    history_->clear();
    historyCursor_ = 0;
}

void TEScreen::clampCursorColumn()
{
    cursorX_ = std::min(cursorX_, columns_ - 1);
}

void TEScreen::moveImage(int destination, int sourceBegin, int sourceEnd)
{
    if (sourceEnd < sourceBegin) {
        // Counted, never reported: the screen's input is the shell's output.
        ++refusedMoves_;
        return;
    }
    int total = lines_ * columns_;
    int count = sourceEnd - sourceBegin + 1;
    if (sourceBegin < 0 || destination < 0 || sourceEnd >= total || destination + count > total) {
        ++refusedMoves_;
        return;
    }
    std::memmove(&image_[static_cast<size_t>(destination)], &image_[static_cast<size_t>(sourceBegin)],
                 static_cast<size_t>(count) * sizeof(Cell));
}

void TEScreen::clearImage(int begin, int end, uint32_t c)
{
    begin = std::max(begin, 0);
    end = std::min(end, lines_ * columns_ - 1);
    if (end < begin)
        return;
    Cell blank{c, currentForeground_, currentBackground_, 0};
    std::fill(image_.begin() + begin, image_.begin() + end + 1, blank);
}

void TEScreen::addHistoryLine()
{
    int before = history_->lineCount();
    history_->appendLine(&image_[0], columns_);
    // A view into the history stays on the rows it shows.
    if (historyCursor_ < 0 && history_->lineCount() > before)
        historyCursor_ = std::max(historyCursor_ - 1, -history_->lineCount());
}

// ---- characters and cursor motion

bool TEScreen::putChar(uint32_t c)
{
    int w = charDisplayWidth(static_cast<char32_t>(c));
    if (w < 1 || w > columns_)
        return true;
    bool kept = true;
    if (cursorX_ + w > columns_) {
        if (modes_[kWrap]) {
            nextLine();
            ++wrapCount_;
        } else {
            cursorX_ = columns_ - w;
            kept = false;
        }
    }
    if (modes_[kInsert])
        insertChars(w);
    int i = loc(cursorX_, cursorY_);
    image_[static_cast<size_t>(i)] = Cell{c, effectiveForeground_, effectiveBackground_, effectiveRendition_};
    for (int k = 1; k < w; ++k)
        image_[static_cast<size_t>(i + k)] = Cell{0, effectiveForeground_, effectiveBackground_, effectiveRendition_};
    cursorX_ += w;
    return kept;
}

void TEScreen::cursorUp(int n)
{
    n = std::max(n, 1);
    int stop = cursorY_ < topMargin_ ? 0 : topMargin_;
    clampCursorColumn();
    cursorY_ = std::max(stop, cursorY_ - n);
}

bool TEScreen::cursorDown(int n)
{
    n = std::max(n, 1);
    int stop = cursorY_ > bottomMargin_ ? lines_ - 1 : bottomMargin_;
    clampCursorColumn();
    const int from = cursorY_;
    cursorY_ = std::min(stop, cursorY_ + n);
    if (cursorY_ == from)
        return false;
    wrapCount_ = 0;
    return true;
}

void TEScreen::cursorLeft(int n)
{
    n = std::max(n, 1);
    clampCursorColumn();
    cursorX_ = std::max(0, cursorX_ - n);
}

void TEScreen::cursorRight(int n)
{
    n = std::max(n, 1);
    cursorX_ = std::min(columns_ - 1, cursorX_ + n);
}

void TEScreen::setCursorX(int x)
{
    x = std::max(x, 1) - 1;
    cursorX_ = std::clamp(x, 0, columns_ - 1);
}

void TEScreen::setCursorY(int y)
{
    y = std::max(y, 1) - 1 + (modes_[kOrigin] ? topMargin_ : 0);
    cursorY_ = std::clamp(y, 0, lines_ - 1);
}

void TEScreen::setCursorYX(int y, int x)
{
    setCursorY(y);
    setCursorX(x);
}

void TEScreen::home()
{
    cursorX_ = 0;
    cursorY_ = 0;
}

void TEScreen::carriageReturn()
{
    cursorX_ = 0;
}

void TEScreen::newLine()
{
    if (modes_[kNewLine])
        carriageReturn();
    index();
    wrapCount_ = 0;
}

void TEScreen::nextLine()
{
    carriageReturn();
    index();
}

void TEScreen::index()
{
    if (cursorY_ == bottomMargin_)
        scrollUp(topMargin_, 1);
    else if (cursorY_ < lines_ - 1)
        ++cursorY_;
}

void TEScreen::reverseIndex()
{
    if (cursorY_ == topMargin_)
        scrollDown(topMargin_, 1);
    else if (cursorY_ > 0)
        --cursorY_;
}

void TEScreen::backspace()
{
    if (cursorX_ == 0 && wrapCount_ > 0) {
        reverseIndex();
        cursorX_ = columns_ - 1;
        --wrapCount_;
        return;
    }
    clampCursorColumn();
    cursorX_ = std::max(0, cursorX_ - 1);
}

void TEScreen::tabulate()
{
    cursorRight(1);
    while (cursorX_ < columns_ - 1 && !tabStops_[static_cast<size_t>(cursorX_)])
        cursorRight(1);
}

void TEScreen::changeTabStop(bool set)
{
    clampCursorColumn();
    tabStops_[static_cast<size_t>(cursorX_)] = set;
}

void TEScreen::clearTabStops()
{
    std::fill(tabStops_.begin(), tabStops_.end(), false);
}

void TEScreen::setDefaultTabStops()
{
    for (int i = 0; i < columns_; ++i)
        tabStops_[static_cast<size_t>(i)] = i > 0 && i % 8 == 0;
}

bool TEScreen::defaultTabStops() const
{
    for (int i = 0; i < columns_; ++i)
        if (tabStops_[static_cast<size_t>(i)] != (i > 0 && i % 8 == 0))
            return false;
    return true;
}

// ---- lines and characters

void TEScreen::insertLines(int n)
{
    scrollDown(cursorY_, std::max(n, 1));
}

void TEScreen::deleteLines(int n)
{
    scrollUp(cursorY_, std::max(n, 1));
}

void TEScreen::insertChars(int n)
{
    clampCursorColumn();
    n = std::min(std::max(n, 1), columns_ - cursorX_);
    int rowEnd = loc(columns_ - 1, cursorY_);
    int at = loc(cursorX_, cursorY_);
    if (at + n <= rowEnd)
        moveImage(at + n, at, rowEnd - n);
    clearImage(at, at + n - 1, ' ');
}

void TEScreen::deleteChars(int n)
{
    clampCursorColumn();
    n = std::min(std::max(n, 1), columns_ - cursorX_);
    int rowEnd = loc(columns_ - 1, cursorY_);
    int at = loc(cursorX_, cursorY_);
    if (at + n <= rowEnd)
        moveImage(at, at + n, rowEnd);
    clearImage(rowEnd - n + 1, rowEnd, ' ');
}

void TEScreen::eraseChars(int n)
{
    clampCursorColumn();
    n = std::min(std::max(n, 1), columns_ - cursorX_);
    int at = loc(cursorX_, cursorY_);
    clearImage(at, at + n - 1, ' ');
}

void TEScreen::scrollUp(int from, int n)
{
    if (n <= 0 || from < 0 || from > bottomMargin_)
        return;
    // A count past the region's end empties the region from `from` down.
    n = std::min(n, bottomMargin_ - from + 1);
    if (topMargin_ == 0)
        addHistoryLine();
    if (from + n <= bottomMargin_)
        moveImage(loc(0, from), loc(0, from + n), loc(columns_ - 1, bottomMargin_));
    clearImage(loc(0, bottomMargin_ - n + 1), loc(columns_ - 1, bottomMargin_), ' ');
}

void TEScreen::scrollDown(int from, int n)
{
    if (n <= 0 || from < 0 || from > bottomMargin_)
        return;
    n = std::min(n, bottomMargin_ - from + 1);
    if (from + n <= bottomMargin_)
        moveImage(loc(0, from + n), loc(0, from), loc(columns_ - 1, bottomMargin_ - n));
    clearImage(loc(0, from), loc(columns_ - 1, from + n - 1), ' ');
}

void TEScreen::clearToEndOfScreen()
{
    clampCursorColumn();
    clearImage(loc(cursorX_, cursorY_), loc(columns_ - 1, lines_ - 1), ' ');
}

void TEScreen::clearToBeginOfScreen()
{
    clampCursorColumn();
    clearImage(loc(0, 0), loc(cursorX_, cursorY_), ' ');
}

void TEScreen::clearEntireScreen()
{
    clearImage(loc(0, 0), loc(columns_ - 1, lines_ - 1), ' ');
}

void TEScreen::clearToEndOfLine()
{
    clampCursorColumn();
    clearImage(loc(cursorX_, cursorY_), loc(columns_ - 1, cursorY_), ' ');
}

void TEScreen::clearToBeginOfLine()
{
    clampCursorColumn();
    clearImage(loc(0, cursorY_), loc(cursorX_, cursorY_), ' ');
}

void TEScreen::clearEntireLine()
{
    clearImage(loc(0, cursorY_), loc(columns_ - 1, cursorY_), ' ');
}

void TEScreen::helpAlign()
{
    clearImage(loc(0, 0), loc(columns_ - 1, lines_ - 1), 'E');
}

void TEScreen::setMargins(int top, int bottom)
{
    if (top == 0)
        top = 1;
    if (bottom == 0)
        bottom = lines_;
    int t = top - 1;
    int b = bottom - 1;
    if (!(0 <= t && t < b && b < lines_))
        return;
    topMargin_ = t;
    bottomMargin_ = b;
    cursorX_ = 0;
    wrapCount_ = 0;
    cursorY_ = modes_[kOrigin] ? t : 0;
}

// ---- modes

void TEScreen::setMode(int mode)
{
    modes_[mode] = true;
    if (mode == kOrigin) {
        cursorX_ = 0;
        cursorY_ = topMargin_;
    }
}

void TEScreen::resetMode(int mode)
{
    modes_[mode] = false;
    if (mode == kOrigin)
        home();
}

void TEScreen::saveMode(int mode)
{
    savedModes_[mode] = modes_[mode];
}

void TEScreen::restoreMode(int mode)
{
    if (savedModes_[mode])
        setMode(mode);
    else
        resetMode(mode);
}

// ---- attributes

void TEScreen::updateEffectiveRendition()
{
    effectiveRendition_ = currentRendition_ & (kRenditionBlink | kRenditionUnderline);
    if (currentRendition_ & kRenditionReverse) {
        effectiveForeground_ = currentBackground_;
        effectiveBackground_ = currentForeground_;
    } else {
        effectiveForeground_ = currentForeground_;
        effectiveBackground_ = currentBackground_;
    }
    if ((currentRendition_ & kRenditionBold) && effectiveForeground_ < 20)
        effectiveForeground_ = effectiveForeground_ < 10 ? effectiveForeground_ + 10 : effectiveForeground_ - 10;
}

void TEScreen::setDefaultRendition()
{
    currentForeground_ = kDefaultForeground;
    currentBackground_ = kDefaultBackground;
    currentRendition_ = 0;
    updateEffectiveRendition();
}

void TEScreen::setRendition(uint8_t flag)
{
    currentRendition_ |= flag;
    updateEffectiveRendition();
}

void TEScreen::resetRendition(uint8_t flag)
{
    currentRendition_ &= static_cast<uint8_t>(~flag);
    updateEffectiveRendition();
}

uint32_t TEScreen::colorFromIndex(int index)
{
    return static_cast<uint32_t>(index % 8 + 2 + (index >= 8 ? 10 : 0));
}

uint32_t TEScreen::extendedColor(int space, uint32_t color)
{
    if (color < 16)
        return colorFromIndex(static_cast<int>(color));
    return space == 2 ? color : color + 4;
}

void TEScreen::setForeColor(int space, uint32_t color)
{
    currentForeground_ = extendedColor(space, color);
    updateEffectiveRendition();
}

void TEScreen::setBackColor(int space, uint32_t color)
{
    currentBackground_ = extendedColor(space, color);
    updateEffectiveRendition();
}

void TEScreen::setForeColorIndex(int index)
{
    currentForeground_ = colorFromIndex(index);
    updateEffectiveRendition();
}

void TEScreen::setBackColorIndex(int index)
{
    currentBackground_ = colorFromIndex(index);
    updateEffectiveRendition();
}

void TEScreen::setDefaultForeColor()
{
    currentForeground_ = kDefaultForeground;
    updateEffectiveRendition();
}

void TEScreen::setDefaultBackColor()
{
    currentBackground_ = kDefaultBackground;
    updateEffectiveRendition();
}

// ---- cursor save and reset

void TEScreen::saveCursor()
{
    savedX_ = cursorX_;
    savedY_ = cursorY_;
    savedRendition_ = currentRendition_;
    savedForeground_ = currentForeground_;
    savedBackground_ = currentBackground_;
}

void TEScreen::restoreCursor()
{
    cursorX_ = std::clamp(savedX_, 0, columns_ - 1);
    cursorY_ = std::clamp(savedY_, 0, lines_ - 1);
    currentRendition_ = savedRendition_;
    currentForeground_ = savedForeground_;
    currentBackground_ = savedBackground_;
    updateEffectiveRendition();
}

void TEScreen::reset()
{
    setMode(kWrap);
    saveMode(kWrap);
    resetMode(kOrigin);
    saveMode(kOrigin);
    resetMode(kInsert);
    saveMode(kInsert);
    setMode(kCursorVisible);
    resetMode(kReverseScreen);
    resetMode(kNewLine);
    topMargin_ = 0;
    bottomMargin_ = lines_ - 1;
    setDefaultRendition();
    saveCursor();
    clearEntireScreen();
    home();
    wrapCount_ = 0;
}

std::unique_ptr<Cell[]> TEScreen::cookedImage() const
{
    size_t total = static_cast<size_t>(lines_ * columns_);
    auto out = std::make_unique<Cell[]>(total);
    int shown = -historyCursor_;
    for (int y = 0; y < lines_; ++y) {
        Cell* row = out.get() + static_cast<size_t>(y * columns_);
        int r = y - shown;
        if (r < 0)
            history_->copyCells(r, 0, columns_, row);
        else
            std::copy(&image_[static_cast<size_t>(loc(0, r))], &image_[static_cast<size_t>(loc(0, r))] + columns_, row);
    }
    if (modes_[kReverseScreen]) {
        for (size_t i = 0; i < total; ++i)
            std::swap(out[i].foreground, out[i].background);
    }
    int viewRow = cursorY_ + shown;
    if (modes_[kCursorVisible] && viewRow < lines_)
        out[static_cast<size_t>(loc(std::min(cursorX_, columns_ - 1), viewRow))].background = kCursorBackground;
    return out;
}

void TEScreen::resize(int lines, int columns)
{
    lines = std::max(lines, 1);
    columns = std::max(columns, 1);
    if (lines == lines_ && columns == columns_)
        return;
    const int shift = std::max(0, cursorY_ - (lines - 1));
    for (int y = 0; y < shift; ++y)
        history_->appendLine(&image_[static_cast<size_t>(loc(0, y))], columns_);
    std::vector<Cell> image(static_cast<size_t>((lines + 1) * columns));
    const int keptRows = std::min(lines, lines_ - shift);
    const int keptColumns = std::min(columns, columns_);
    for (int y = 0; y < keptRows; ++y)
        std::copy_n(&image_[static_cast<size_t>(loc(0, y + shift))], keptColumns,
                    &image[static_cast<size_t>(y * columns)]);
    image_ = std::move(image);
    tabStops_.resize(static_cast<size_t>(columns), false);
    for (int i = columns_; i < columns; ++i)
        tabStops_[static_cast<size_t>(i)] = i % 8 == 0;
    lines_ = lines;
    columns_ = columns;
    cursorY_ -= shift;
    cursorX_ = std::min(cursorX_, columns_ - 1);
    savedX_ = std::min(savedX_, columns_ - 1);
    savedY_ = std::min(savedY_, lines_ - 1);
    topMargin_ = 0;
    bottomMargin_ = lines_ - 1;
    historyCursor_ = std::max(historyCursor_, -history_->lineCount());
}
