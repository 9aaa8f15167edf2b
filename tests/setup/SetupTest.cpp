/*
 * Drives the server setup dialog against a real ini file in a temporary directory: a test writes a
 * server list, loads it, works the tabs, fields and buttons, then checks captions, fields and the
 * bytes on disk. The fixture owns the directory, the path and the dialog. Open() loads a list
 * without showing anything, which is enough to check edits; tests of the buttons, keys and mouse
 * pass their actions to ShowAndDo(), which runs them while ShowModal() blocks, so those actions
 * have to end by closing the dialog. A parameterised suite covers deletion by tab position, and
 * the last test checks the tab control by itself.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "FileFixture.h"
#include "IniFiles.h"
#include "ModalAnswer.h"
#include "ServerListText.h"
#include "usetup.h"

// GoogleTest finds PrintTo through the namespace of its argument, so this overload stands in the
// global namespace, outside the unnamed one below. With it a failed comparison shows readable text
// instead of a list of characters.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// The two flags are run and then visible, the reverse of the order in Fields(): the first server's
// true, false shows as "-", "run". The three servers carry three different pairs, so swapped flags
// or mixed-up servers show in a test.
const QByteArray ThreeServers = ServerListText({{"8080", "localhost", "80", true, false},
                                                {"2525", "mail.example", "25", false, true},
                                                {"1110", "10.0.0.3", "110", true, true}});

const QString Label1 = QStringLiteral("8080 -> localhost 80");
const QString Label2 = QStringLiteral("2525 -> mail.example 25");
const QString Label3 = QStringLiteral("1110 -> 10.0.0.3 110");
// The caption of a server made by New Server, and also of the one left behind when the only server
// is deleted.
const QString DefaultLabel = QStringLiteral("0 -> localhost 0");

class SetupDialog : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running without a usable directory. The path
    // is only named, not created: the file exists once a test writes it, and one test relies on it
    // being absent.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FPath = FDir.filePath(QStringLiteral("TarnixDNS.ini"));
    }

    void WriteFile(const QByteArray& content) { WriteFileBytes(FPath, content); }

    // Comparing raw bytes makes key order, spelling and line breaks part of what a test checks.
    QByteArray FileContent() const { return ReadFileBytes(FPath); }

    // Loading does not show the dialog, so tests that only look at its state need no modal loop.
    void Open(const QByteArray& content) {
        WriteFile(content);
        FDialog.LoadConfig(FPath);
    }

    // Reads the captions as plain text through TabCaption(); the text on the tab bar itself
    // differs where a caption holds an ampersand.
    QStringList Captions() const {
        QStringList captions;
        for (int i = 0; i < FDialog.Control->TabCount(); ++i) {
            captions << FDialog.Control->TabCaption(i);
        }
        return captions;
    }

    // What the fields show: LPort, RIp, RPort, visi, run.
    QStringList Fields() const {
        return {FDialog.LPort->text(), FDialog.RIp->text(), FDialog.RPort->text(),
                FDialog.visi->isChecked() ? "visi" : "-", FDialog.run->isChecked() ? "run" : "-"};
    }

    // The user picks a tab: the change event runs.
    void SelectTab(int index) { FDialog.Control->Tabs()->setCurrentIndex(index); }

    // Sends key events, which raise textEdited as real typing does and setText does not. The old
    // text is removed first by a separate Backspace, so that an empty text, for which keyClicks
    // sends nothing, leaves the field empty.
    static void Type(QLineEdit* edit, const QString& text) {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }

    // Shows the dialog modally, runs the user's actions in it and returns its result.
    int ShowAndDo(const std::function<void()>& actions) {
        // Has to be set up before ShowModal(), which returns only after the dialog has closed. The
        // actions may capture a test's locals by reference, as those outlive the blocking call.
        WhenModalShown([actions](QWidget*) { actions(); });
        return FDialog.ShowModal();
    }

    // Members are destroyed in reverse order, so the dialog is gone before the directory and the
    // file in it are removed.
    QTemporaryDir FDir;
    QString FPath;
    TSetupDlg FDialog;
};

TEST_F(SetupDialog, LayoutAndFirstOpeningTexts) {
    EXPECT_EQ(FDialog.objectName(), "SetupDlg");
    EXPECT_EQ(FDialog.windowTitle(), "Setup");
    EXPECT_EQ(FDialog.size(), QSize(328, 207));
    EXPECT_EQ(FDialog.Control->geometry(), QRect(0, 0, 321, 169));
    EXPECT_EQ(FDialog.Label1->text(), "Local Prot:");
    EXPECT_EQ(FDialog.Label2->text(), "Remote Ip / DNSName:");
    EXPECT_EQ(FDialog.Label3->text(), "Remote Port");
    EXPECT_EQ(FDialog.LPort->geometry(), QRect(152, 29, 121, 21));
    EXPECT_EQ(FDialog.RIp->geometry(), QRect(152, 61, 121, 21));
    EXPECT_EQ(FDialog.RPort->geometry(), QRect(152, 93, 121, 21));
    EXPECT_EQ(FDialog.visi->text(), "show Monitor Window");
    EXPECT_EQ(FDialog.visi->geometry(), QRect(16, 128, 129, 17));
    EXPECT_EQ(FDialog.run->text(), "Open Port at Startup");
    EXPECT_EQ(FDialog.run->geometry(), QRect(152, 128, 121, 17));
    EXPECT_EQ(FDialog.Button1->text(), "Ok");
    EXPECT_EQ(FDialog.Button1->geometry(), QRect(168, 176, 75, 25));
    EXPECT_EQ(FDialog.Button2->text(), "Cancel");
    EXPECT_EQ(FDialog.Button2->geometry(), QRect(248, 176, 75, 25));
    ASSERT_EQ(FDialog.PopupMenu1->actions().size(), 2);
    EXPECT_EQ(FDialog.PopupMenu1->actions()[0], FDialog.DeleteServer1);
    EXPECT_EQ(FDialog.DeleteServer1->text(), "Delete Server");
    EXPECT_EQ(FDialog.NewServer1->text(), "New Server");
    // Nothing has been loaded yet, so the edits still show their starting texts, which equal their
    // member names.
    EXPECT_EQ(Fields(), QStringList({"LPort", "RIp", "RPort", "-", "-"}));

    QStringList chain;
    QWidget* widget = FDialog.Control->Tabs();
    // Follows the focus chain for eight widgets from the tab bar on. Eight names are expected, so
    // a widget in between that does not take Tab focus would push Button2 out of the walk and fail
    // the test too.
    for (int i = 0; i < 8; ++i, widget = widget->nextInFocusChain()) {
        if ((widget->focusPolicy() & Qt::TabFocus) != 0) {
            chain << widget->objectName();
        }
    }
    EXPECT_EQ(chain, QStringList({"ControlTabs", "visi", "run", "LPort", "RIp", "RPort", "Button1",
                                  "Button2"}));
}

TEST_F(SetupDialog, OpensWithOneTabPerServerAndShowsTheFirst) {
    Open(ThreeServers);
    EXPECT_EQ(Captions(), QStringList({Label1, Label2, Label3}));
    EXPECT_EQ(FDialog.Control->TabIndex(), 0);
    EXPECT_EQ(FDialog.Current(), 0);
    EXPECT_EQ(Fields(), QStringList({"8080", "localhost", "80", "-", "run"}));
    EXPECT_EQ(FDialog.Servers().size(), 3);
    EXPECT_EQ(FDialog.IniName(), FPath);
}

// The file promises two servers but has one section. The second gets empty strings, not the
// defaults of New Server, so its caption is only the separators: " -> " followed by the space
// before the port.
TEST_F(SetupDialog, CountBeyondTheSectionsGivesEmptyServers) {
    Open("[server]\ncount=2\n[server1]\nLocalPort=1\nRemoteIp=a\nRemotePort=2\n");
    EXPECT_EQ(Captions(), QStringList({"1 -> a 2", " ->  "}));
}

TEST_F(SetupDialog, EditsOnSeveralTabsAreKeptUntilOk) {
    Open(ThreeServers);
    Type(FDialog.LPort, "9090");
    FDialog.visi->click();
    SelectTab(1);
    EXPECT_EQ(Fields(), QStringList({"2525", "mail.example", "25", "visi", "-"}));
    Type(FDialog.RIp, "smtp.example");
    FDialog.run->click();
    // Goes by way of the third tab, so the fields have held another server's values before the
    // first one is shown again. The clicks toggle loaded states: server 1 goes from run alone to
    // both flags, server 2 from visible alone to both.
    SelectTab(2);
    SelectTab(0);
    EXPECT_EQ(Fields(), QStringList({"9090", "localhost", "80", "visi", "run"}));
    SelectTab(1);
    EXPECT_EQ(Fields(), QStringList({"2525", "smtp.example", "25", "visi", "run"}));
    EXPECT_EQ(Captions(), QStringList({"9090 -> localhost 80", "2525 -> smtp.example 25", Label3}));
}

TEST_F(SetupDialog, CaptionOfTheSelectedTabFollowsTyping) {
    Open(ThreeServers);
    SelectTab(1);
    // End puts the cursor behind the port, so the 7 is appended and 2525 becomes 25257.
    QTest::keyClick(FDialog.LPort, Qt::Key_End);
    QTest::keyClicks(FDialog.LPort, "7");
    EXPECT_EQ(FDialog.Control->TabCaption(1), "25257 -> mail.example 25");
    Type(FDialog.RPort, "");
    EXPECT_EQ(FDialog.Control->TabCaption(1), "25257 -> mail.example ");
    Type(FDialog.RIp, "a&b <i>x</i>");
    EXPECT_EQ(FDialog.Control->TabCaption(1), "25257 -> a&b <i>x</i> ");
    // QTabBar takes a single ampersand as the mark of a shortcut key, so the bar holds it doubled
    // while TabCaption() gives the text as typed.
    EXPECT_EQ(FDialog.Control->Tabs()->tabText(1), "25257 -> a&&b <i>x</i> ");
    EXPECT_EQ(Captions()[0], Label1);
    EXPECT_EQ(Captions()[2], Label3);
}

// The port is edited just before the new server is added: the edit must survive the append, and
// the second tab must stay selected although a fourth one appears.
TEST_F(SetupDialog, NewServerWithTabsAppendsAndKeepsTheSelection) {
    Open(ThreeServers);
    SelectTab(1);
    Type(FDialog.RPort, "26");
    FDialog.NewServer1->trigger();
    EXPECT_EQ(Captions(), QStringList({Label1, "2525 -> mail.example 26", Label3, DefaultLabel}));
    EXPECT_EQ(FDialog.Control->TabIndex(), 1);
    EXPECT_EQ(FDialog.Current(), 1);
    EXPECT_EQ(Fields(), QStringList({"2525", "mail.example", "26", "visi", "-"}));
    SelectTab(3);
    EXPECT_EQ(Fields(), QStringList({"0", "localhost", "0", "-", "-"}));
    SelectTab(1);
    EXPECT_EQ(FDialog.RPort->text(), "26");
}

TEST_F(SetupDialog, EmptyListKeepsTheFieldsAndNewServerShowsTheFirstServer) {
    Open(ServerListText({}));
    EXPECT_EQ(FDialog.Control->TabCount(), 0);
    EXPECT_EQ(FDialog.Current(), -1);
    EXPECT_EQ(Fields(), QStringList({"LPort", "RIp", "RPort", "-", "-"}));
    // With no server selected the typed text belongs to none, and Delete Server has nothing to
    // remove.
    Type(FDialog.LPort, "12");
    FDialog.DeleteServer1->trigger();
    EXPECT_EQ(FDialog.Control->TabCount(), 0);
    EXPECT_TRUE(FDialog.Servers().isEmpty());

    // With no tab there is no selection to keep, so here the new server is selected at once, and
    // its 0 replaces the 12 typed above.
    FDialog.NewServer1->trigger();
    EXPECT_EQ(Captions(), QStringList({DefaultLabel}));
    EXPECT_EQ(FDialog.Control->TabIndex(), 0);
    EXPECT_EQ(FDialog.Current(), 0);
    EXPECT_EQ(Fields(), QStringList({"0", "localhost", "0", "-", "-"}));
}

// The field tabs picks the list rather than setting a free count: 3 loads ThreeServers, and
// another value loads a list of one server. The last three fields are the state expected after the
// delete.
struct DeleteCase {
    std::string name;
    int tabs;
    int selected;
    QStringList captions;
    int newSelection;
    QStringList fields;
};

// Stands in the same namespace as DeleteCase so that GoogleTest finds it and names the case
// instead of dumping its bytes.
void PrintTo(const DeleteCase& c, std::ostream* os) {
    *os << c.name;
}

class SetupDeleteServer : public SetupDialog, public ::testing::WithParamInterface<DeleteCase> {};

// The selection moves to the left neighbour, or stays at 0 when the first tab goes: 2 becomes 1, 1
// becomes 0, 0 stays 0. The text typed just before must vanish with the deleted server and not end
// up in the neighbour.
TEST_P(SetupDeleteServer, SelectsTheNeighbourAndShowsIt) {
    const DeleteCase& c = GetParam();
    Open(c.tabs == 3 ? ThreeServers : ServerListText({{"5", "h", "6", true, true}}));
    SelectTab(c.selected);
    Type(FDialog.LPort, "edited");
    FDialog.DeleteServer1->trigger();
    EXPECT_EQ(Captions(), c.captions);
    EXPECT_EQ(FDialog.Control->TabIndex(), c.newSelection);
    EXPECT_EQ(FDialog.Current(), c.newSelection);
    EXPECT_EQ(Fields(), c.fields);
    // Fatal, because the loop below indexes Servers() by the length of the captions.
    ASSERT_EQ(FDialog.Servers().size(), c.captions.size());
    for (qsizetype i = 0; i < c.captions.size(); ++i) {
        EXPECT_EQ(MappingLabel(FDialog.Servers()[i]), c.captions[i]);
    }
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Tabs, SetupDeleteServer,
    ::testing::Values(
        DeleteCase{"first", 3, 0, {Label2, Label3}, 0, {"2525", "mail.example", "25", "visi", "-"}},
        DeleteCase{"middle", 3, 1, {Label1, Label3}, 0, {"8080", "localhost", "80", "-", "run"}},
        DeleteCase{"last", 3, 2, {Label1, Label2}, 1, {"2525", "mail.example", "25", "visi", "-"}},
        DeleteCase{"only", 1, 0, {DefaultLabel}, 0, {"0", "localhost", "0", "-", "-"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SetupDialog, RightClickOnAnotherTabThenDeleteDeletesTheSelectedTab) {
    Open(ThreeServers);
    int result = ShowAndDo([this] {
        SelectTab(1);
        QTabBar* tabs = FDialog.Control->Tabs();
        const QPoint onThird = tabs->tabRect(2).center();
        QTest::mouseClick(tabs, Qt::RightButton, Qt::NoModifier, onThird);
        // The menu request is an event separate from the mouse click, so it is sent explicitly.
        // The pointer only decides where it lands: Delete Server then takes the selected second
        // tab, and the third, which was clicked, stays.
        QContextMenuEvent menuRequest(QContextMenuEvent::Mouse, onThird,
                                      tabs->mapToGlobal(onThird));
        QApplication::sendEvent(tabs, &menuRequest);
        EXPECT_TRUE(FDialog.PopupMenu1->isVisible());
        EXPECT_EQ(FDialog.Control->TabIndex(), 1);
        FDialog.DeleteServer1->trigger();
        FDialog.PopupMenu1->close();
        EXPECT_EQ(Captions(), QStringList({Label1, Label3}));
        EXPECT_EQ(FDialog.Control->TabIndex(), 0);
        FDialog.Button2->click();
    });
    EXPECT_EQ(result, mrCancel);
}

TEST_F(SetupDialog, ClickingATabShowsItsServer) {
    Open(ThreeServers);
    QStringList shown;
    ShowAndDo([this, &shown] {
        QTabBar* tabs = FDialog.Control->Tabs();
        // Clicks at the tab's position where SelectTab() sets the index directly, so the bar's own
        // mouse handling is covered as well.
        QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(2).center());
        shown = Fields();
        FDialog.Button2->click();
    });
    EXPECT_EQ(shown, QStringList({"1110", "10.0.0.3", "110", "visi", "run"}));
}

// A plain QDialog closes on Escape and may press its default button on Enter. This one must do
// neither, whichever of the three widgets has the key.
TEST_F(SetupDialog, EnterAndEscLeaveItOpen) {
    Open(ThreeServers);
    bool stillOpen = false;
    const int result = ShowAndDo([this, &stillOpen] {
        for (QWidget* target : {QApplication::focusWidget(), static_cast<QWidget*>(FDialog.LPort),
                                static_cast<QWidget*>(FDialog.visi)}) {
            ASSERT_NE(target, nullptr);
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier);
            QTest::keyClick(target, Qt::Key_Escape);
        }
        // Lets queued events run first, so that a close still waiting in the queue would be
        // noticed.
        QApplication::processEvents();
        stillOpen = FDialog.isVisible();
        FDialog.close();
    });
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(FileContent(), ThreeServers);
}

TEST_F(SetupDialog, FirstFocusIsTheTabRow) {
    Open(ThreeServers);
    QWidget* focused = nullptr;
    ShowAndDo([this, &focused] {
        // A window system may hand over the focus some time after the window is shown, so the test
        // waits for it instead of reading it at once.
        EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 5000));
        focused = QApplication::focusWidget();
        FDialog.Button2->click();
    });
    EXPECT_EQ(focused, FDialog.Control->Tabs());
}

TEST_F(SetupDialog, CancelWritesNothingAndTheNextOpeningShowsTheFile) {
    Open(ThreeServers);
    const int result = ShowAndDo([this] {
        Type(FDialog.LPort, "1");
        FDialog.NewServer1->trigger();
        FDialog.Button2->click();
    });
    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(FileContent(), ThreeServers);
    // Closing drops the servers and the tabs but leaves the last texts in the fields, so the typed
    // 1 remains until the next load replaces it.
    EXPECT_TRUE(FDialog.Servers().isEmpty());
    EXPECT_EQ(FDialog.Control->TabCount(), 0);
    EXPECT_EQ(FDialog.LPort->text(), "1");

    FDialog.LoadConfig(FPath);
    EXPECT_EQ(Captions(), QStringList({Label1, Label2, Label3}));
    EXPECT_EQ(FDialog.LPort->text(), "8080");
}

TEST_F(SetupDialog, CloseBoxGivesCancel) {
    Open(ThreeServers);
    EXPECT_EQ(ShowAndDo([this] { FDialog.close(); }), mrCancel);
    EXPECT_EQ(FileContent(), ThreeServers);
}

// The comparison is byte for byte, so the text ServerListText() builds has to be in the very form
// the dialog writes.
TEST_F(SetupDialog, OkWithoutChangesRewritesEveryKeyWithTheSameValues) {
    Open(ThreeServers);
    EXPECT_EQ(ShowAndDo([this] { FDialog.Button1->click(); }), mrOk);
    EXPECT_EQ(FileContent(), ThreeServers);
}

TEST_F(SetupDialog, OkWritesValuesInTheirWrittenFormAndKeepsOtherLines) {
    Open(
        "; list\n"
        "[SERVER]\n"
        "Count= 1\n"
        "\n"
        "[Server1]\n"
        "remoteip=\"localhost\"\n"
        "RUN=2\n"
        "visible=true\n"
        "LocalPort=81\n"
        "note=kept\n"
        "[other]\n"
        "x=y\n");
    EXPECT_EQ(ShowAndDo([this] { FDialog.Button1->click(); }), mrOk);
    // Sections and keys are matched without regard to case and keep their spelling, place and
    // unknown neighbours. Only values are normalised: quotes and the space go, RUN=2 becomes 1,
    // and visible=true, not being a number, becomes 0. The missing RemotePort is added, empty, at
    // the end of its section.
    EXPECT_EQ(FileContent(),
              "; list\n"
              "[SERVER]\n"
              "Count=1\n"
              "\n"
              "[Server1]\n"
              "remoteip=localhost\n"
              "RUN=1\n"
              "visible=0\n"
              "LocalPort=81\n"
              "note=kept\n"
              "RemotePort=\n"
              "[other]\n"
              "x=y\n");
}

TEST_F(SetupDialog, ThreeToTwoServersKeepsTheThirdSectionByteForByte) {
    Open(ThreeServers);
    const int result = ShowAndDo([this] {
        // Deleting the middle server moves the selection to the first one, so the address typed
        // next belongs to server 1.
        SelectTab(1);
        FDialog.DeleteServer1->trigger();
        Type(FDialog.RIp, "127.0.0.1");
        FDialog.Button1->click();
    });
    EXPECT_EQ(result, mrOk);
    QByteArray expected = ThreeServers;
    expected.replace("count=3", "count=2");
    expected.replace("RemoteIp=localhost", "RemoteIp=127.0.0.1");
    // The former third server moves up into section 2. The section [server3] itself stays as it
    // was, and only count=2 leaves it out.
    expected.replace(
        "LocalPort=2525\nRemoteIp=mail.example\nRemotePort=25\nrun=0\nvisible=1\n[server3]",
        "LocalPort=1110\nRemoteIp=10.0.0.3\nRemotePort=110\nrun=1\nvisible=1\n[server3]");
    EXPECT_EQ(FileContent(), expected);
}

TEST_F(SetupDialog, LocalIpStaysWithItsServerThroughDeletesEditsAndNewServers) {
    Open(ServerListText({{"8080", "localhost", "80", true, false, "127.0.0.1"},
                         {"2525", "mail.example", "25", false, true},
                         {"1110", "10.0.0.3", "110", true, true, "::1"}}));
    const int result = ShowAndDo([this] {
        FDialog.DeleteServer1->trigger();
        SelectTab(1);
        Type(FDialog.RIp, "10.0.0.4");
        FDialog.NewServer1->trigger();
        FDialog.Button1->click();
    });
    EXPECT_EQ(result, mrOk);
    const TIniFile ini(FPath);
    QStringList saved;
    for (int n = 1; n <= ServerListFile::ReadCount(ini); ++n) {
        const tServer server = ServerListFile::ReadForSetup(ini, n);
        saved << MappingLabel(server) + " on '" + server.LocalIp + "'";
    }
    EXPECT_EQ(saved, QStringList({"2525 -> mail.example 25 on ''", "1110 -> 10.0.0.4 110 on '::1'",
                                  "0 -> localhost 0 on ''"}));
}

// Deleting the only server puts a default one in its place, so the file says count=1. Count zero
// is written only when the list was empty and stayed so.
TEST_F(SetupDialog, DeletingTheOnlyServerThenOkWritesOneDefaultServer) {
    Open(ServerListText({{"5", "h", "6", true, true}}));
    const int result = ShowAndDo([this] {
        FDialog.DeleteServer1->trigger();
        FDialog.Button1->click();
    });
    EXPECT_EQ(result, mrOk);
    EXPECT_EQ(FileContent(),
              "[server]\ncount=1\n[server1]\nLocalPort=0\nRemoteIp=localhost\nRemotePort=0\n"
              "run=0\nvisible=0\n");
}

TEST_F(SetupDialog, EmptyFileThenNewServerTypingAndOkWritesOneServer) {
    const int result = ShowAndDo([this] {
        // No file has been written in this test. The load finds nothing at the path, runs while
        // the dialog is already open, and Ok creates the file.
        FDialog.LoadConfig(FPath);
        FDialog.NewServer1->trigger();
        Type(FDialog.LPort, "8443");
        Type(FDialog.RIp, "example.org");
        Type(FDialog.RPort, "443");
        FDialog.run->click();
        FDialog.Button1->click();
    });
    EXPECT_EQ(result, mrOk);
    EXPECT_EQ(FileContent(),
              "[server]\ncount=1\n[server1]\nLocalPort=8443\nRemoteIp=example.org\n"
              "RemotePort=443\nrun=1\nvisible=0\n");
}

TEST_F(SetupDialog, OkOnAnEmptyListWritesCountZero) {
    Open("");
    EXPECT_EQ(ShowAndDo([this] { FDialog.Button1->click(); }), mrOk);
    EXPECT_EQ(FileContent(), "[server]\ncount=0\n");
}

TEST_F(SetupDialog, ReadOnlyFileShowsTheErrorKeepsTheEditsAndTheNextOkSavesThem) {
    Open(ThreeServers);
    // Kept so that the write permission can be given back inside the dialog, before the second Ok.
    const auto permissions = QFile::permissions(FPath);
    ASSERT_TRUE(QFile::setPermissions(
        FPath, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    std::function<QString()> errorText;
    bool stillOpen = false;
    QStringList captions;
    QStringList fields;
    QByteArray contentAfterError;
    const int result = ShowAndDo([&, this] {
        Type(FDialog.LPort, "1");
        SelectTab(1);
        Type(FDialog.RIp, "mail.example.org");
        FDialog.run->click();
        // Prepared before the click, since the error box opens during it. The returned function
        // gives the box's text after the dialog has closed.
        errorText = CatchErrorBox();
        FDialog.Button1->click();
        QApplication::processEvents();
        stillOpen = FDialog.isVisible();
        captions = Captions();
        fields = Fields();
        // Read between the failed and the successful save, to show that the failed one changed
        // nothing on disk.
        contentAfterError = FileContent();
        EXPECT_TRUE(QFile::setPermissions(FPath, permissions));
        FDialog.Button1->click();
    });
    EXPECT_EQ(errorText(), "Unable to write to " + FPath + ".");
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(captions, QStringList({"1 -> localhost 80", "2525 -> mail.example.org 25", Label3}));
    EXPECT_EQ(fields, QStringList({"2525", "mail.example.org", "25", "visi", "run"}));
    EXPECT_EQ(contentAfterError, ThreeServers);

    EXPECT_EQ(result, mrOk);
    QByteArray expected = ThreeServers;
    expected.replace("LocalPort=8080", "LocalPort=1");
    expected.replace("RemoteIp=mail.example\nRemotePort=25\nrun=0",
                     "RemoteIp=mail.example.org\nRemotePort=25\nrun=1");
    EXPECT_EQ(FileContent(), expected);
    EXPECT_TRUE(FDialog.Servers().isEmpty());
}

// The list is built in the form the dialog writes, so Ok without edits must reproduce it exactly.
// If loading stopped at 1000 servers, a tab would be missing and the count would be rewritten.
TEST_F(SetupDialog, OkKeepsServersBeyondTheCountCap) {
    QByteArray list = "[server]\ncount=1001\n";
    for (int n = 1; n <= 1001; ++n) {
        list += "[server" + QByteArray::number(n) + "]\nLocalPort=" + QByteArray::number(n) +
                "\nRemoteIp=h\nRemotePort=1\nrun=0\nvisible=0\n";
    }
    Open(list);
    EXPECT_EQ(FDialog.Control->TabCount(), 1001);
    EXPECT_EQ(ShowAndDo([this] { FDialog.Button1->click(); }), mrOk);
    EXPECT_EQ(FileContent(), list);
}

TEST_F(SetupDialog, OkOnAFileThatCannotBeReadShowsTheErrorLeavesItAndCancelStillCloses) {
    // A link to itself fails to open even for root.
    ASSERT_TRUE(QFile::link(FPath, FPath));
    // Calls LoadConfig() directly, as Open() would first try to write through the link. The
    // problem is expected to surface at Ok, with the same message as for a file that cannot be
    // written.
    FDialog.LoadConfig(FPath);
    std::function<QString()> errorText;
    bool stillOpen = false;
    QStringList captions;
    const int result = ShowAndDo([&, this] {
        FDialog.NewServer1->trigger();
        errorText = CatchErrorBox();
        FDialog.Button1->click();
        QApplication::processEvents();
        stillOpen = FDialog.isVisible();
        captions = Captions();
        FDialog.Button2->click();
    });
    EXPECT_EQ(errorText(), "Unable to write to " + FPath + ".");
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(captions, QStringList({DefaultLabel}));
    EXPECT_EQ(result, mrCancel);
    // The link still points to itself, so the failed save has not replaced it with a regular file.
    EXPECT_EQ(QFileInfo(FPath).symLinkTarget(), FPath);
}

TEST(SetupTabControl, ChangedComesOnlyFromTheUser) {
    TTabControl control(nullptr, QStringLiteral("Control"), QRect(0, 0, 200, 100));
    QSignalSpy changed(&control, &TTabControl::Changed);
    control.AddTab(QStringLiteral("a"));
    control.AddTab(QStringLiteral("b"));
    control.AddTab(QStringLiteral("c"));
    control.SetTabIndex(2);
    control.DeleteTab(2);
    // Adding, selecting and deleting through the control moved the current tab several times, the
    // last time from 2 to 1, yet none of it may be reported as a change.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(control.TabIndex(), 1);
    // Setting the index on the inner tab bar stands for the user's click, as in SelectTab(), and
    // gives exactly one signal. Deleting the tabs afterwards leaves the count at 1.
    control.Tabs()->setCurrentIndex(0);
    EXPECT_EQ(changed.count(), 1);
    control.DeleteAllTabs();
    EXPECT_EQ(control.TabIndex(), -1);
    EXPECT_EQ(changed.count(), 1);
}

}  // namespace
