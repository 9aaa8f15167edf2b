#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// The built program copied with a server list into a folder of its own and started there,
// offscreen. Killed when it goes.
class TProgramCopy {
  public:
    TProgramCopy() = default;
    TProgramCopy(const TProgramCopy&) = delete;
    TProgramCopy& operator=(const TProgramCopy&) = delete;
    ~TProgramCopy();

    // False when the copy or the start failed. `environment` is added to the test's own.
    bool Start(const QByteArray& serverList,
               const QProcessEnvironment& environment = QProcessEnvironment());
    QString ListPath() const;

    QProcess& Process() { return FProcess; }

  private:
    QTemporaryDir FFolder;
    QProcess FProcess;
};
