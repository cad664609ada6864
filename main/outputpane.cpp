#include "main/outputpane.hpp"

#include <QLatin1String>
#include <QTextBlock>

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

void OutputPane::appendLines(const std::vector<std::string_view>& lines) {
    if (lines.empty()) return;
    qsizetype size = 0;
    for (const auto line : lines) size += static_cast<qsizetype>(line.size()) + 1;
    QString text;
    text.reserve(size + 1);
    // A document holding one empty line counts as empty to appendPlainText, which
    // would then write into that line instead of after it.
    if (!empty_ && document()->isEmpty()) text += QLatin1Char('\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += QLatin1Char('\n');
        text += QLatin1String(lines[i].data(), static_cast<qsizetype>(lines[i].size()));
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
