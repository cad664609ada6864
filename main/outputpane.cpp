#include "main/outputpane.hpp"

#include "rcon/quake_text.hpp"

#include <QContextMenuEvent>
#include <QLatin1String>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>

#include <memory>

#include <algorithm>
#include <utility>

OutputPane::OutputPane(QWidget* parent) : QPlainTextEdit(parent) {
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
}

void OutputPane::contextMenuEvent(QContextMenuEvent* event) {
    const std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
    menu->addSeparator();
    menu->addAction(readable_);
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

}  // namespace

QString OutputPane::displayText(std::string_view line) {
    QString text;
    appendDisplayed(text, line);
    return text;
}

void OutputPane::appendLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    const bool readable = readable_->isChecked();
    qsizetype size = 0;
    for (const auto& line : lines) size += static_cast<qsizetype>(line.size()) + 1;
    QString text;
    text.reserve(size + 1);
    // A document holding one empty line counts as empty to appendPlainText, which
    // would then write into that line instead of after it.
    if (!empty_ && document()->isEmpty()) text += QLatin1Char('\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += QLatin1Char('\n');
        appendDisplayed(text, readable ? rcon::readableQuakeText(lines[i]) : lines[i]);
    }
    const int firstBlock = empty_ ? 0 : document()->blockCount();
    appendPlainText(text);
    empty_ = false;
    if (readable) colourHighBytes(firstBlock, lines);
    moveCursor(QTextCursor::End);
}

// The game draws the characters of bytes 0x80-0xFF in its second colour; the
// palette's link colour is the one a theme keeps readable on its background.
void OutputPane::colourHighBytes(int firstBlock, const std::vector<std::string>& lines) {
    QTextCharFormat coloured;
    coloured.setForeground(palette().color(QPalette::Link));
    auto block = document()->findBlockByNumber(firstBlock);
    for (const auto& line : lines) {
        for (std::size_t at = 0; at < line.size();) {
            if (!(static_cast<unsigned char>(line[at]) & 0x80)) {
                ++at;
                continue;
            }
            auto end = at;
            while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0x80)) ++end;
            QTextCursor run(block);
            run.setPosition(block.position() + static_cast<int>(at));
            run.setPosition(block.position() + static_cast<int>(end), QTextCursor::KeepAnchor);
            run.mergeCharFormat(coloured);
            at = end;
        }
        block = block.next();
    }
}

void OutputPane::clearLines() {
    clear();
    empty_ = true;
}

QStringList OutputPane::lines() const {
    if (empty_) return {};
    QStringList shown;
    for (auto block = document()->firstBlock(); block.isValid(); block = block.next())
        shown.append(block.text());
    return shown;
}
