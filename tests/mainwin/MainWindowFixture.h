/*
 * Gives the main window tests a form with its dialogs, loaded from a list in a temporary folder,
 * and a way to read relay state on the relay's thread. Load writes the list before it builds the
 * form, because the constructor reads it.
 */
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "FileFixture.h"
#include "ForwardingThreads.h"
#include "LoopbackPeers.h"
#include "ServerList.h"
#include "ServerListText.h"
#include "UCloseSrv.h"
#include "Unit1.h"
#include "urest.h"
#include "usetup.h"
#include "usysreset.h"

// Asks on the thread the relay lives on.
inline bool AskRelay(TForm1& form, const TcsModul* modul, const std::function<bool()>& question) {
    bool answer = false;
    // The question writes to a local variable, so Run must have finished it before this function
    // returns.
    form.FForwarding->Run(modul, [&] { answer = question(); });
    return answer;
}

// A main window with its dialogs, loaded from a server list in a folder of the test's own.
class MainWindowFixture : public ::testing::Test {
  protected:
    void SetUp() override { SetServerListPathForTests(ListPath()); }
    void TearDown() override {
        // The form goes first, while the list path and the folder are still there. As a member, it
        // would outlive the folder.
        form.reset();
        SetServerListPathForTests(QString());
    }

    QString ListPath() const { return folder.filePath("TarnixDNS.ini"); }

    void WriteList(const QByteArray& content) { WriteFileBytes(ListPath(), content); }

    void Load(const QByteArray& content) {
        WriteList(content);
        // The new form is built before the old one is destroyed. A test that loads twice on the
        // same port must reset the form in between.
        form = std::make_unique<TForm1>();
        form->restdlg = new Trestdlg(form.get());
        form->SetupDlg = new TSetupDlg(form.get());
        form->CloseSrv = new TCloseSrv(form.get());
        form->Sysreset = new TSysreset(form.get());
    }

    // Counts from 0, so Item(2) is the third server.
    QAction* Item(int i) const { return form->ServerItems().at(i); }

    std::unique_ptr<TForm1> form;
    QTemporaryDir folder;
};
