#include "main/serverbox.hpp"

ServerBoxAccessible::ServerBoxAccessible(QWidget* box)
    : QAccessibleWidget(box, QAccessible::ComboBox) {}

QString ServerBoxAccessible::text(QAccessible::Text kind) const {
    if (kind == QAccessible::Value) return static_cast<const QComboBox*>(widget())->currentText();
    return QAccessibleWidget::text(kind);
}

QAccessibleInterface* ServerBoxAccessible::create(const QString& className, QObject* object) {
    if (className != QLatin1String(ServerBox::staticMetaObject.className()) || !object ||
        !object->isWidgetType())
        return nullptr;
    return new ServerBoxAccessible(static_cast<QWidget*>(object));
}
