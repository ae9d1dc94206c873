// install: the installation loader. Copies the setup program of the distribution into
// a local folder with room and starts it there.
#include <QApplication>

#include "installer/InstallLoader.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("install"));
    const std::string self = QApplication::applicationFilePath().toStdString();
    return installer::RunInstallLoader(installer::DefaultLoaderSystem(), self, installer::WindowsVersion{},
                                       installer::DefaultLoaderUi());
}
