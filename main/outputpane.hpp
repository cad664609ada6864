#pragma once

#include <QPlainTextEdit>

#include <string>
#include <string_view>
#include <vector>

// The read-only output pane: whole lines appended at the end, bytes shown as Latin-1.
class OutputPane : public QPlainTextEdit {
  public:
    explicit OutputPane(QWidget* parent = nullptr);

    // Appends each line after the last one, leaves the caret after them and scrolls to it.
    void appendLines(const std::vector<std::string>& lines);
    void clearLines();
    // The lines shown, for tests and tools.
    QStringList lines() const;

    // A line's bytes as the pane shows them: Latin-1, but with every byte the
    // text layout would take for a line break shown as its control picture,
    // so one reply line stays one pane line.
    static QString displayText(std::string_view line);

  private:
    bool empty_ = true;
};
