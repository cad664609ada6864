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

// Named by accessibleName(); the entry is only its value. Like Qt's own combo box
// interface it offers the list as a child and the action that opens it.
class ServerBoxAccessible : public QAccessibleWidget {
  public:
    explicit ServerBoxAccessible(QWidget* box);
    QString text(QAccessible::Text kind) const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;

    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }

    // For QAccessible::installFactory.
    static QAccessibleInterface* create(const QString& className, QObject* object);
};
