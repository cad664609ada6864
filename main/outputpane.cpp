#include "main/outputpane.hpp"

#include <cmath>

#include "rcon/quake_text.hpp"

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLatin1String>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>

#include <memory>

#include <algorithm>
#include <utility>

OutputPane::OutputPane(QWidget* parent)
    : QPlainTextEdit(parent), pace_([this] { return showPending(); }, this) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // An undo history costs memory per line and slows appends as the pane grows.
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setAccessibleName(QStringLiteral("Output"));
    readable_ = new QAction(QStringLiteral("Readable &Quake Text"), this);
    readable_->setCheckable(true);
    coloured_.setForeground(
        readableOn(palette().color(QPalette::Link), palette().color(QPalette::Base)));
}

void OutputPane::changeEvent(QEvent* event) {
    // A theme changed while running brings its own link colour and background.
    if (event->type() == QEvent::PaletteChange)
        coloured_.setForeground(
            readableOn(palette().color(QPalette::Link), palette().color(QPalette::Base)));
    QPlainTextEdit::changeEvent(event);
}

namespace {

double relativeLuminance(const QColor& colour) {
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const auto rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const auto first = relativeLuminance(a), second = relativeLuminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QColor readableOn(const QColor& wanted, const QColor& background) {
    constexpr double kReadable = 4.5;
    if (contrastRatio(wanted, background) >= kReadable) return wanted;
    // Away from the background's side: lighter on a dark one, darker on a light one.
    const bool lighter = relativeLuminance(background) < 0.18;
    const auto hsl = wanted.toHsl();
    for (int step = 1; step <= 100; ++step) {
        const double lightness = lighter
                                     ? hsl.lightnessF() + (1.0 - hsl.lightnessF()) * step / 100.0
                                     : hsl.lightnessF() * (1.0 - step / 100.0);
        const auto tried = QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), lightness);
        if (contrastRatio(tried, background) >= kReadable) return tried;
    }
    return lighter ? QColor(Qt::white) : QColor(Qt::black);
}

void OutputPane::contextMenuEvent(QContextMenuEvent* event) {
    const std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
    menu->addSeparator();
    menu->addAction(readable_);
    for (auto* action : contextActions_) menu->addAction(action);
    menu->exec(event->globalPos());
}

namespace {

// Bytes Qt's text layout breaks a line at, and the control picture shown instead.
constexpr std::pair<char, char16_t> kBreakPictures[] = {
    {'\x0B', u'\u240B'},  // vertical tab
    {'\x0C', u'\u240C'},  // form feed
    {'\x0D', u'\u240D'},  // carriage return
    {'\x85', u'\u2424'},  // next line
};

bool breaksLine(char byte) {
    for (const auto& [breaking, picture] : kBreakPictures)
        if (byte == breaking) return true;
    return false;
}

void appendDisplayed(QString& text, std::string_view line) {
    const auto start = text.size();
    text += QLatin1String(line.data(), static_cast<qsizetype>(line.size()));
    if (std::none_of(line.begin(), line.end(), breaksLine)) return;
    for (auto i = start; i < text.size(); ++i) {
        for (const auto& [breaking, picture] : kBreakPictures)
            if (text[i] == QLatin1Char(breaking)) text[i] = QChar(picture);
    }
}

// The same through Quake's readable table, which reads 0x8D as CR and 0x8A as LF.
void appendReadable(QString& text, std::string_view line) {
    const auto start = text.size();
    const auto readable = rcon::readableQuakeText(line);
    text += QLatin1String(readable.data(), static_cast<qsizetype>(readable.size()));
    if (readable.find_first_of("\r\n") == std::string::npos) return;
    for (auto i = start; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\r'))
            text[i] = QChar(u'\u240D');
        else if (text[i] == QLatin1Char('\n'))
            text[i] = QChar(u'\u240A');
    }
}

}  // namespace

QString OutputPane::displayText(std::string_view line) {
    QString text;
    appendDisplayed(text, line);
    return text;
}

namespace {

// Lines a batch gathers before another is begun: one append of this many stays short.
constexpr int kBatchLines = 1000;
// A frame's share of the thread for putting lines into the document; the rest is the
// exchange's, the paint's and the user's.
constexpr qint64 kShowBudgetMs = 8;

}  // namespace

void OutputPane::appendLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (pending_.empty() || pending_.back().lines >= kBatchLines) pending_.emplace_back();
    auto& batch = pending_.back();
    const bool readable = readable_->isChecked();
    if (readable) noteColours(batch, lines);
    qsizetype size = batch.text.size();
    for (const auto& line : lines) size += static_cast<qsizetype>(line.size()) + 1;
    batch.text.reserve(size + 1);
    for (const auto& line : lines) {
        if (batch.lines++ > 0) batch.text += QLatin1Char('\n');
        if (readable)
            appendReadable(batch.text, line);
        else
            appendDisplayed(batch.text, line);
    }
    pace_.changed();
}

bool OutputPane::showPending() {
    if (pending_.empty()) return false;
    QElapsedTimer spent;
    spent.start();
    while (!pending_.empty() && spent.elapsed() < kShowBudgetMs) {
        auto batch = std::move(pending_.front());
        pending_.pop_front();
        // A document holding one empty line counts as empty to appendPlainText, which
        // would then write into that line instead of after it.
        if (!empty_ && document()->isEmpty()) batch.text.prepend(QLatin1Char('\n'));
        const int firstBlock = empty_ ? 0 : document()->blockCount();
        appendPlainText(batch.text);
        for (auto& [line, runs] : batch.colours)
            uncoloured_.emplace(firstBlock + line, std::move(runs));
        empty_ = false;
    }
    moveCursor(QTextCursor::End);
    return !pending_.empty();
}

// The game draws the characters of bytes 0x80-0xFF in its second colour: here the
// palette's link colour, which a theme keeps readable on its background. Drawn as
// the blocks' layout formats, as a highlighter would, so the text itself stays one
// plain run and copies as the readable text. Only lines that come into view are
// given them: a burst of thousands of lines costs no more than with the option off.
void OutputPane::noteColours(Batch& batch, const std::vector<std::string>& lines) {
    int lineNumber = batch.lines;
    for (const auto& whole : lines) {
        // Where the readable text stands: FTE's markup is not in it.
        const auto line = rcon::withoutFteMarkup(whole);
        QList<QTextLayout::FormatRange> runs;
        for (std::size_t at = 0; at < line.size();) {
            if (!(static_cast<unsigned char>(line[at]) & 0x80)) {
                ++at;
                continue;
            }
            auto end = at;
            while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0x80)) ++end;
            runs.append({static_cast<int>(at), static_cast<int>(end - at), coloured_});
            at = end;
        }
        if (!runs.isEmpty()) batch.colours.emplace_back(lineNumber, std::move(runs));
        ++lineNumber;
    }
}

void OutputPane::colourLinesInView() {
    const auto bottom = viewport()->rect().bottom();
    int from = -1;
    int to = 0;
    for (auto block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        if (blockBoundingGeometry(block).translated(contentOffset()).top() > bottom) break;
        const auto pending = uncoloured_.find(block.blockNumber());
        if (pending == uncoloured_.end()) continue;
        block.layout()->setFormats(pending->second);
        uncoloured_.erase(pending);
        if (from < 0) from = block.position();
        to = block.position() + block.length();
    }
    // Laid out again with their colours before they are drawn.
    if (from >= 0) document()->markContentsDirty(from, to - from);
}

void OutputPane::paintEvent(QPaintEvent* event) {
    if (!uncoloured_.empty()) colourLinesInView();
    QPlainTextEdit::paintEvent(event);
}

void OutputPane::clearLines() {
    clear();
    uncoloured_.clear();
    pending_.clear();
    empty_ = true;
}

QStringList OutputPane::lines() const {
    QStringList shown;
    if (!empty_)
        for (auto block = document()->firstBlock(); block.isValid(); block = block.next())
            shown.append(block.text());
    for (const auto& batch : pending_) shown += batch.text.split(QLatin1Char('\n'));
    return shown;
}
