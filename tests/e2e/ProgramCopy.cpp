/*
 * Copies the executable and writes its server list beside it before starting it, so that the
 * program finds the list in its own folder.
 */
#include "ProgramCopy.h"

#include <QFile>

TProgramCopy::~TProgramCopy() {
    FProcess.kill();
    FProcess.waitForFinished();
}

bool TProgramCopy::Start(const QByteArray& serverList, const QProcessEnvironment& environment) {
    const QString program = FFolder.filePath("TarnixDNS");
    // QFile::copy doesn't overwrite, so a second Start on the same object fails.
    if (!QFile::copy(QStringLiteral(TARNIX_EXECUTABLE), program)) {
        return false;
    }
    QFile list(ListPath());
    if (!list.open(QIODevice::WriteOnly) || list.write(serverList) != serverList.size()) {
        return false;
    }
    list.close();
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert("QT_QPA_PLATFORM", "offscreen");
    // Inserted last, so the caller's values win over the inherited ones and over "offscreen".
    all.insert(environment);
    FProcess.setProcessEnvironment(all);
    FProcess.setProcessChannelMode(QProcess::ForwardedChannels);
    FProcess.start(program, {});
    return FProcess.waitForStarted();
}

QString TProgramCopy::ListPath() const {
    return FFolder.filePath("TarnixDNS.ini");
}
