#pragma once

#include <QAccessibleWidget>
#include <QComboBox>

// The server box. Its own class only so that screen readers get a name for it
// that is not its text: Qt names an editable combo box by its text on Linux,
// and this text holds the rcon password.
class ServerBox : public QComboBox {
    Q_OBJECT

  public:
    using QComboBox::QComboBox;
};

// Named by accessibleName(); the entry is only its value.
class ServerBoxAccessible : public QAccessibleWidget {
  public:
    explicit ServerBoxAccessible(QWidget* box);
    QString text(QAccessible::Text kind) const override;

    // For QAccessible::installFactory.
    static QAccessibleInterface* create(const QString& className, QObject* object);
};
