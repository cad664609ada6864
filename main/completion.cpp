#include "main/completion.hpp"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QListView>

#include <algorithm>
#include <iterator>
#include <utility>

#include "main/latin1.hpp"
#include "rcon/names.hpp"

namespace {

QStringList toStrings(const std::vector<std::string>& names) {
    QStringList strings;
    strings.reserve(static_cast<qsizetype>(names.size()));
    for (const auto& name : names) strings.append(fromBytes(name));
    return strings;
}

// As the server's lists are sorted: A-Z as a-z, every other character as it is.
bool lessWithoutCase(const QString& a, const QString& b) {
    const auto lower = [](QChar c) {
        const auto code = c.unicode();
        return code >= 'A' && code <= 'Z' ? static_cast<char16_t>(code - 'A' + 'a') : code;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](QChar x, QChar y) { return lower(x) < lower(y); });
}

// A merge, not a sort: names come a datagram at a time into lists of thousands.
void merge(QStringList& into, const QStringList& more) {
    if (more.isEmpty()) return;
    QStringList merged;
    merged.reserve(into.size() + more.size());
    std::set_union(std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()),
                   more.begin(), more.end(), std::back_inserter(merged), lessWithoutCase);
    into = std::move(merged);
}

}  // namespace

CommandCompletion::CommandCompletion(QLineEdit* box) : QObject(box), box_(box) {
    completer_.setModel(&model_);
    completer_.setWidget(box);
    completer_.setCompletionMode(QCompleter::PopupCompletion);
    completer_.setCaseSensitivity(Qt::CaseInsensitive);
    // The lists come sorted without regard to case: lookups are a binary search.
    completer_.setModelSorting(QCompleter::CaseInsensitivelySortedModel);
    completer_.setMaxVisibleItems(10);
    connect(&completer_, qOverload<const QString&>(&QCompleter::activated), this,
            &CommandCompletion::take);
    // A zero timer: it fires once the replies read together have been handled.
    offerTimer_.setSingleShot(true);
    offerTimer_.setInterval(0);
    connect(&offerTimer_, &QTimer::timeout, this, [this] {
        if (box_->hasFocus()) offer(offerFor_);
    });
}

void CommandCompletion::offerSoon(const std::string& hostPort) {
    offerFor_ = hostPort;
    if (!offerTimer_.isActive()) offerTimer_.start();
}

// The popup goes with the completer, before this object is gone: it must not call
// this filter on its way out.
CommandCompletion::~CommandCompletion() {
    if (popupMade_) completer_.popup()->removeEventFilter(this);
}

void CommandCompletion::preparePopup() {
    if (std::exchange(popupMade_, true)) return;
    // Installed after the completer's own filter, so it sees the popup's keys first.
    completer_.popup()->installEventFilter(this);
    // Rows of one height: a popup over thousands of names is laid out without measuring each.
    if (auto* list = qobject_cast<QListView*>(completer_.popup())) list->setUniformItemSizes(true);
}

void CommandCompletion::addNames(const std::string& hostPort,
                                 const std::vector<std::string>& commands,
                                 const std::vector<std::string>& variables) {
    auto& lists = names_[hostPort];
    if (shown_ == &lists.all || shown_ == &lists.variables) shown_ = nullptr;
    lists.newCommands.append(toStrings(commands));
    lists.newVariables.append(toStrings(variables));
}

void CommandCompletion::mergeNew(Lists& lists) {
    if (lists.newCommands.isEmpty() && lists.newVariables.isEmpty()) return;
    // A server that is named anew tells its names again: each is kept once.
    for (auto* batch : {&lists.newCommands, &lists.newVariables}) {
        std::sort(batch->begin(), batch->end(), lessWithoutCase);
        batch->erase(std::unique(batch->begin(), batch->end(),
                                 [](const QString& a, const QString& b) {
                                     return !lessWithoutCase(a, b) && !lessWithoutCase(b, a);
                                 }),
                     batch->end());
    }
    merge(lists.variables, lists.newVariables);
    merge(lists.newCommands, lists.newVariables);
    merge(lists.all, lists.newCommands);
    lists.newCommands.clear();
    lists.newVariables.clear();
}

int CommandCompletion::lookUp(const std::string& hostPort) {
    const auto found = names_.find(hostPort);
    const auto text = toBytes(box_->text());
    const auto place =
        rcon::completionPlace(text, static_cast<std::size_t>(box_->cursorPosition()));
    using From = rcon::CompletionPlace::From;
    if (found == names_.end() || place.from == From::Nothing || place.prefix.empty()) return 0;
    mergeNew(found->second);
    const auto* list =
        place.from == From::Variables ? &found->second.variables : &found->second.all;
    if (list != shown_) {
        model_.setStringList(*list);
        shown_ = list;
    }
    completer_.setCompletionPrefix(fromBytes(place.prefix));
    return completer_.completionCount();
}

void CommandCompletion::offer(const std::string& hostPort) {
    const auto found = lookUp(hostPort);
    const auto prefix = completer_.completionPrefix();
    if (std::exchange(offeredFor_, prefix) != prefix) moved_ = false;
    // A name typed in full needs no popup: Enter sends it.
    if (found == 0 ||
        (found == 1 && completer_.currentCompletion().compare(prefix, Qt::CaseInsensitive) == 0)) {
        closePopup();
        return;
    }
    preparePopup();
    completer_.complete();
}

bool CommandCompletion::popupOpen() const {
    return popupMade_ && completer_.popup()->isVisible();
}

void CommandCompletion::closePopup() {
    moved_ = false;
    if (popupMade_) completer_.popup()->hide();
}

// The name replaces the word under the cursor up to the cursor.
void CommandCompletion::take(const QString& name) {
    const auto text = toBytes(box_->text());
    const auto cursor = static_cast<std::size_t>(box_->cursorPosition());
    const auto place = rcon::completionPlace(text, cursor);
    const auto start = static_cast<qsizetype>(place.wordStart);
    auto taken = box_->text();
    // With the word starting at 4 and the cursor at 8, four characters give way to the name; one
    // of 11 characters leaves the cursor at 15. Text after the old cursor stays.
    taken.replace(start, static_cast<qsizetype>(cursor) - start, name);
    box_->setText(taken);
    box_->setCursorPosition(static_cast<int>(start + name.size()));
}

bool CommandCompletion::eventFilter(QObject* watched, QEvent* event) {
    const bool press = event->type() == QEvent::KeyPress;
    if (!popupMade_ || watched != completer_.popup() ||
        (!press && event->type() != QEvent::KeyRelease))
        return QObject::eventFilter(watched, event);
    const auto key = static_cast<QKeyEvent*>(event)->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    // Enter is the box's unless the user chose a name: the box sends on its release.
    if (enter && (!press || !moved_ || !completer_.popup()->currentIndex().isValid())) {
        if (press) closePopup();
        QCoreApplication::sendEvent(box_, event);
        return true;
    }
    if (!press) return QObject::eventFilter(watched, event);
    if (key == Qt::Key_Up || key == Qt::Key_Down) moved_ = true;
    if (enter || key == Qt::Key_Tab) {
        auto index = completer_.popup()->currentIndex();
        if (!index.isValid()) index = completer_.completionModel()->index(0, 0);
        const auto name = index.data().toString();
        closePopup();
        take(name);
        return true;
    }
    if (key == Qt::Key_Escape) {
        closePopup();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
