// "New Document Tree": the name and root directory of a tree to create.
#pragma once

#include <QDialog>
#include <QStringList>

class QLineEdit;

namespace cc {

// The refusal of a name and root (a string id), 0 when both can be taken.
int CheckNewTree(const QString& name, const QString& root, const QStringList& existingNames);

class VNewTreeDialog : public QDialog {
    Q_OBJECT
public:
    VNewTreeDialog(QStringList existingNames, QWidget* parent = nullptr);
    QString name() const;
    QString root() const;
    QLineEdit* nameEdit() const { return m_name; }
    QLineEdit* rootEdit() const { return m_root; }
    // OK: checks the two fields; a refusal is shown and the focus goes back to the field.
    void OnAccept();

private:
    QStringList m_existing;
    QLineEdit* m_name;
    QLineEdit* m_root;
};

}  // namespace cc
