// "Select a directory": the mounted file systems as the drives, and the directories of
// the one chosen, read as they are opened.
#pragma once

#include <QDialog>

class QComboBox;
class QFileSystemModel;
class QLabel;
class QTreeView;

namespace cc {

class VDirectoryDialog : public QDialog {
    Q_OBJECT
public:
    // start: the directory shown first (its file system is the one preselected); the
    // current directory when empty.
    explicit VDirectoryDialog(const QString& start = QString(), int helpContext = 0, QWidget* parent = nullptr);
    QString directory() const { return m_selected; }

    QComboBox* drives() const { return m_drives; }
    QTreeView* tree() const { return m_tree; }
    void SelectDirectory(const QString& path);

private:
    void ShowDrive(int index);

    QComboBox* m_drives;
    QTreeView* m_tree;
    QLabel* m_label;
    QFileSystemModel* m_model;
    QString m_selected;
    QString m_pending;   // a directory to show once the model has read its parents
};

}  // namespace cc
