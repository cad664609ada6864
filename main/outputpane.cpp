#include "main/outputpane.hpp"

#include <QLatin1String>
#include <QTextBlock>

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
    qsizetype size = 0;
    for (const auto& line : lines) size += static_cast<qsizetype>(line.size()) + 1;
    QString text;
    text.reserve(size + 1);
    // A document holding one empty line counts as empty to appendPlainText, which
    // would then write into that line instead of after it.
    if (!empty_ && document()->isEmpty()) text += QLatin1Char('\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += QLatin1Char('\n');
        appendDisplayed(text, lines[i]);
    }
    appendPlainText(text);
    empty_ = false;
    moveCursor(QTextCursor::End);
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
