#pragma once

#include <QAction>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextLayout>

#include "main/framepace.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The contrast of two colours as the accessibility guidelines measure it, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// `wanted` made lighter or darker, as little as it takes, until it reads at 4.5:1 or
// better on `background`.
QColor readableOn(const QColor& wanted, const QColor& background);

// The read-only output pane: whole lines appended at the end, bytes shown as Latin-1.
// Lines are taken as they come and go into the document at most once a frame.
class OutputPane : public QPlainTextEdit {
  public:
    explicit OutputPane(QWidget* parent = nullptr);

    // Appends each line after the last one, leaves the caret after them and scrolls to it:
    // at once when the pane last changed a frame or more ago, else when that frame ends.
    void appendLines(const std::vector<std::string>& lines);
    void clearLines();
    // The lines taken, those still waiting for their frame included, for tests and tools.
    QStringList lines() const;
    // Lines taken and not yet in the document.
    bool holding() const { return !pending_.empty(); }
    // Puts held lines into the document now, a frame's share of them, as the end of a
    // frame would: for tools that measure what the document costs.
    void showHeld() { showPending(); }

    // A line's bytes as the pane shows them: Latin-1, but with every byte the
    // text layout would take for a line break shown as its control picture,
    // so one reply line stays one pane line.
    static QString displayText(std::string_view line);

    // "Readable Quake Text", in the pane's context menu: lines that arrive while it
    // is checked read through Quake's character table, the coloured ones drawn in
    // a second colour. Lines already shown stay as they are.
    QAction* readableQuakeText() const { return readable_; }
    QColor secondColour() const { return coloured_.foreground().color(); }
    // Another action at the end of the pane's context menu.
    void addContextAction(QAction* action) { contextActions_.push_back(action); }

  protected:
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // Into the document, for as long as a frame's share of time allows; true when some
    // is left for the next frame.
    bool showPending();
    struct Batch;
    void noteColours(Batch& batch, const std::vector<std::string>& lines);
    void colourLinesInView();

    bool empty_ = true;
    QAction* readable_;
    std::vector<QAction*> contextActions_;
    QTextCharFormat coloured_;
    // The colours of readable lines not yet drawn, by block number.
    std::unordered_map<int, QList<QTextLayout::FormatRange>> uncoloured_;
    // Lines waiting for their frame, in batches: their text joined by line feeds, and the
    // colours of readable ones by their place in the batch.
    struct Batch {
        QString text;
        int lines = 0;
        std::vector<std::pair<int, QList<QTextLayout::FormatRange>>> colours;
    };
    std::deque<Batch> pending_;
    FramePace pace_;
};
