/*
 * Answers accessibility queries for the server box. Qt offers create() a class name and an object,
 * and a match yields an interface whose queries reach the combo box through box(). Child 0 is the
 * list and child 1 the line edit; childCount(), child() and indexOfChild() must keep to that
 * numbering together.
 */
#include "main/serverbox.hpp"

#include <QAbstractItemView>
#include <QLineEdit>

ServerBoxAccessible::ServerBoxAccessible(QWidget* box)
    : QAccessibleWidget(box, QAccessible::ComboBox) {}

QString ServerBoxAccessible::text(QAccessible::Text kind) const {
    // The entry goes out as the Value alone; the base class answers the Name, without looking at
    // the entry.
    if (kind == QAccessible::Value) return box()->currentText();
    return QAccessibleWidget::text(kind);
}

// The list first, then the line edit, as Qt's own interface has them.
int ServerBoxAccessible::childCount() const {
    return box()->lineEdit() ? 2 : 1;
}

QAccessibleInterface* ServerBoxAccessible::child(int index) const {
    auto* combo = box();
    if (index == 0) return QAccessible::queryAccessibleInterface(combo->view());
    if (index == 1 && combo->lineEdit())
        return QAccessible::queryAccessibleInterface(combo->lineEdit());
    return nullptr;
}

int ServerBoxAccessible::indexOfChild(const QAccessibleInterface* child) const {
    // Comparing pointers is enough, since Qt keeps one interface per object.
    for (int index = 0; index < childCount(); ++index)
        if (this->child(index) == child) return index;
    return -1;
}

QStringList ServerBoxAccessible::actionNames() const {
    return QStringList{QAccessibleActionInterface::showMenuAction()} +
           QAccessibleWidget::actionNames();
}

void ServerBoxAccessible::doAction(const QString& actionName) {
    auto* combo = box();
    if (actionName != QAccessibleActionInterface::showMenuAction()) {
        QAccessibleWidget::doAction(actionName);
        return;
    }
    if (combo->view()->isVisible())
        combo->hidePopup();
    else
        combo->showPopup();
}

QAccessibleInterface* ServerBoxAccessible::create(const QString& className, QObject* object) {
    // Null tells Qt to go on looking for another interface.
    if (className != QLatin1String(ServerBox::staticMetaObject.className()) || !object ||
        !object->isWidgetType())
        return nullptr;
    return new ServerBoxAccessible(static_cast<QWidget*>(object));
}
