// VDirectoryDialog: drives from QStorageInfo, the directory tree from QFileSystemModel.
#include "controlcenter/treemgr/DirectoryDialog.h"

#include "controlcenter/common/HelpTopics.h"
#include "controlcenter/common/StringTable.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>

namespace cc {

namespace {

// What the drive list shows of a file system: its mount point, then its label or device.
QString DriveText(const QStorageInfo& volume) {
    // An unlabelled volume falls back to its device: one mounted at /home from /dev/sda2 reads
    // "/home  /dev/sda2". With neither, the mount point stands alone.
    QString label = volume.name();
    if (label.isEmpty()) label = QString::fromLocal8Bit(volume.device());
    return label.isEmpty() ? volume.rootPath() : volume.rootPath() + QStringLiteral("  ") + label;
}

}  // namespace

VDirectoryDialog::VDirectoryDialog(const QString& start, int helpContext, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("id138"));
    setWindowTitle(QStringLiteral("Select a directory"));
    auto* layout = new QVBoxLayout(this);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("id1078"));
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_label);
    m_tree = new QTreeView(this);
    m_tree->setObjectName(QStringLiteral("id1079"));
    m_model = new QFileSystemModel(this);
    // AllDirs without a file flag keeps files out of the tree.
    m_model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    m_model->setReadOnly(true);
    m_tree->setModel(m_model);
    // Column 0 is the name; size, type and date are of no use for picking a directory.
    for (int column = 1; column < m_model->columnCount(); ++column) m_tree->hideColumn(column);
    m_tree->header()->hide();
    layout->addWidget(m_tree, 1);
    auto* drivesLabel = new QLabel(QStringLiteral("Dri&ves:"), this);
    m_drives = new QComboBox(this);
    m_drives->setObjectName(QStringLiteral("id1080"));
    drivesLabel->setBuddy(m_drives);
    layout->addWidget(drivesLabel);
    layout->addWidget(m_drives);

    const QString first = start.isEmpty() ? QDir::currentPath() : start;
    const QString startVolume = QStorageInfo(first).rootPath();
    QFileIconProvider icons;
    // Row 0 stays the choice when the start directory's volume is not among those listed.
    int preselected = 0;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        // A file system that cannot be read now is left out, as a drive that is not ready.
        if (!volume.isValid() || !volume.isReady()) continue;
        // count() before the insertion is the row this volume is about to get. Skipped volumes
        // take no row, so the position in mountedVolumes() would not do.
        if (volume.rootPath() == startVolume) preselected = m_drives->count();
        // The mount point goes in as item data, because ShowDrive needs the bare path and not the
        // display text.
        m_drives->addItem(icons.icon(QFileIconProvider::Drive), DriveText(volume), volume.rootPath());
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton* help = buttons->addButton(LoadString(IDS_SHEET_HELP), QDialogButtonBox::HelpRole);
    help->setObjectName(QStringLiteral("id1077"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [helpContext] { ShowHelp(helpContext); });
    // The model reads directories on its own thread: the one asked for is shown once its
    // parents have been read.
    connect(m_model, &QFileSystemModel::directoryLoaded, this, [this] {
        if (m_pending.isEmpty()) return;
        const QModelIndex index = m_model->index(m_pending);
        // Not reachable yet: m_pending is kept and the next loaded directory tries again.
        if (!index.isValid()) return;
        m_tree->setCurrentIndex(index);
        m_tree->scrollTo(index);
        // Once the wanted directory itself is current the wait ends; otherwise each folder opened
        // later would pull the selection back to it.
        if (m_model->filePath(index) == m_pending) m_pending.clear();
    });
    connect(m_drives, &QComboBox::currentIndexChanged, this, &VDirectoryDialog::ShowDrive);
    // The view gets its selection model from setModel, so this connection has to come after it.
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        m_selected = m_model->filePath(current);
        m_label->setText(m_selected);
    });

    {
        // Rows are preselected silently and ShowDrive is called by hand, since choosing row 0
        // again would send no signal at all.
        const QSignalBlocker quiet(m_drives);
        m_drives->setCurrentIndex(preselected);
    }
    ShowDrive(preselected);
    // Has to follow ShowDrive, which resets both m_selected and m_pending. A start that is no
    // directory leaves the drive's root selected.
    if (QFileInfo(first).isDir()) SelectDirectory(first);
    resize(420, 420);
}

// Makes the drive's mount point the top of the tree and also the selection, so OK without a click
// in the tree returns the root. An index without data, such as -1 for an empty list, changes
// nothing.
void VDirectoryDialog::ShowDrive(int index) {
    const QString root = m_drives->itemData(index).toString();
    if (root.isEmpty()) return;
    const QModelIndex top = m_model->setRootPath(root);
    m_tree->setRootIndex(top);
    m_selected = root;
    // A directory still awaited on the previous drive must not be selected on this one.
    m_pending.clear();
    m_label->setText(root);
}

// Selects the path at once if the model can give an index for it, and otherwise leaves it to the
// directoryLoaded handler. The drive box is not touched, so the path should lie on the drive
// shown.
void VDirectoryDialog::SelectDirectory(const QString& path) {
    const QString wanted = QDir(path).absolutePath();
    // Set even when the index below is valid, so that the directory is selected and scrolled to
    // again after the model has filled in the rows around it.
    m_pending = wanted;
    const QModelIndex index = m_model->index(wanted);
    if (!index.isValid()) return;
    m_tree->setCurrentIndex(index);
    m_tree->scrollTo(index);
    m_selected = m_model->filePath(index);
    m_label->setText(m_selected);
}

}  // namespace cc
