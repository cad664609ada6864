#pragma once

#include <QPlainTextEdit>

#include <string_view>
#include <vector>

// The read-only output pane: whole lines appended at the end, bytes shown as Latin-1.
class OutputPane : public QPlainTextEdit {
  public:
    explicit OutputPane(QWidget* parent = nullptr);

    // Appends each line after the last one, leaves the caret after them and scrolls to it.
    void appendLines(const std::vector<std::string_view>& lines);
    void clearLines();
    // The lines shown, for tests and tools.
    QStringList lines() const;

  private:
    bool empty_ = true;
};
