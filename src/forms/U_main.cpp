#include "forms/U_main.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidgetItem>

#include "components/application.h"
#include "components/exceptions.h"
#include "components/httpcli.h"
#include "components/ipaddrmon.h"
#include "components/ping.h"
#include "components/settingsfile.h"
#include "components/settingskeys.h"
#include "components/sntp.h"
#include "components/wsocket.h"

namespace {

// Built-in settings; a real installation names its check-up server in the
// settings file beside the program.
const QString kDefaultServerIP = QStringLiteral("127.0.0.1");
const QString kDefaultServerName = QStringLiteral("localhost");
const QString kDefaultApplicationName = QStringLiteral("VPN Service");
const QString kVersion = QStringLiteral("V1.0.8");

} // namespace

TForm_Main::TForm_Main(QWidget *parent, const TFormMainStartup &startup)
    : QMainWindow(parent), m_startup(startup)
{
    setupUi(this);

    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);

    QPalette top = Pnl_top->palette();
    top.setColor(QPalette::Window, Qt::white);
    Pnl_top->setPalette(top);

    ImageList1 = {QIcon(QStringLiteral(":/icons/failed.svg")),
                  QIcon(QStringLiteral(":/icons/passed.svg")),
                  QIcon(QStringLiteral(":/icons/progress.svg"))};
    BtnCheckup->setIcon(QIcon(QStringLiteral(":/icons/start.svg")));
    BtnCancelCheck->setIcon(QIcon(QStringLiteral(":/icons/cancel.svg")));
    BtnReport->setIcon(QIcon(QStringLiteral(":/icons/report.svg")));
    setWindowIcon(QIcon(QStringLiteral(":/icons/app.svg")));
    Image1->setPixmap(QIcon(QStringLiteral(":/icons/logo.svg")).pixmap(QSize(204, 48)));
    Image1->setFixedWidth(204);

    LV->setColumnWidth(0, 50);
    LV->setColumnWidth(1, 800);
    LV_Results->setColumnWidth(0, 200);
    BtnCancelCheck->setEnabled(false);

    for (const QString &caption :
         {QStringLiteral("OpenVPN"), QStringLiteral("IPSec"), kDefaultApplicationName}) {
        auto *row = new QTreeWidgetItem(LV_Results, QStringList{caption});
        row->setData(0, RowIdRole, verdictId(LV_Results->topLevelItemCount() - 1));
        row->setData(0, IconIndexRole, 0);
        row->setIcon(0, ImageList1.value(0));
    }

    TimerPing = new QTimer(this);
    TimerPing->setObjectName(QStringLiteral("TimerPing"));
    TimerPing->setInterval(100);
    Timerout = new QTimer(this);
    Timerout->setObjectName(QStringLiteral("Timerout"));
    Timerout->setInterval(4000);
    // A coarse timer may fire up to 5% early; the probes' bound is 4000 ms.
    Timerout->setTimerType(Qt::PreciseTimer);
    PingCheck = new TPing(this);
    PingCheck->setObjectName(QStringLiteral("PingCheck"));
    IdIPAddrMon1 = new TIdIPAddrMon(this);
    IdIPAddrMon1->setObjectName(QStringLiteral("IdIPAddrMon1"));
    WSocket = new TWSocket(this);
    WSocket->setObjectName(QStringLiteral("WSocket"));
    HttpCli1 = new THttpCli(this);
    HttpCli1->setObjectName(QStringLiteral("HttpCli1"));
    IdSNTP1 = new TIdSNTP(this);
    IdSNTP1->setObjectName(QStringLiteral("IdSNTP1"));
    m_deep = new Deep::Engine(this);
    m_deep->setObjectName(QStringLiteral("DeepCheck"));
    connect(m_deep, &Deep::Engine::finished, this,
            [this] { Application::Guarded([&] { deepCheckFinished(); }); });

    // Every handler that Qt calls runs guarded: an error leaving it goes to
    // the default error report, never through the event loop.
    connect(BtnCheckup, &QPushButton::clicked, this,
            [this] { Application::Guarded([&] { BtnCheckupClick(BtnCheckup); }); });
    connect(BtnCancelCheck, &QPushButton::clicked, this,
            [this] { Application::Guarded([&] { BtnCancelCheckClick(BtnCancelCheck); }); });
    connect(BtnReport, &QPushButton::clicked, this,
            [this] { Application::Guarded([&] { BtnReportClick(BtnReport); }); });
    connect(close1, &QAction::triggered, this,
            [this] { Application::Guarded([&] { close1Click(close1); }); });
    connect(TimerPing, &QTimer::timeout, this,
            [this] { Application::Guarded([&] { TimerPingTimer(TimerPing); }); });
    connect(Timerout, &QTimer::timeout, this,
            [this] { Application::Guarded([&] { TimeroutTimer(Timerout); }); });
    PingCheck->OnDnsLookupDone = [this](QObject *s, quint16 e) { PingCheckDnsLookupDone(s, e); };
    PingCheck->OnEchoRequest = [this](QObject *s, QObject *i) { PingCheckEchoRequest(s, i); };
    PingCheck->OnEchoReply = [this](QObject *s, QObject *i, int st) {
        PingCheckEchoReply(s, i, st);
    };
    setupWSocket();
    setupHttpCli();
    setupSntp();

    setupAnswerPanel();
    FormCreate(this);
    showAnswer();

    // The client area is 749 x 605 below the menu bar; on a smaller screen
    // (1366 x 768 at 150 % leaves about 910 x 480) the window takes what there
    // is, down to a size at which nothing overlaps: the settings and verdicts
    // scroll, the result list shrinks.
    setMinimumSize(700, 420);
    QSize want(749, 605 + menuBar()->sizeHint().height());
    if (const QScreen *screen = this->screen()) {
        const QSize room = screen->availableGeometry().size() - (frameGeometry().size() - size());
        want = want.boundedTo(room).expandedTo(minimumSize());
    }
    resize(want);

    // The window opens centred on its screen. On a screen smaller than the
    // window its top left stays on the screen, and with it the caption and the menu.
    if (const QScreen *screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        QRect frame(QPoint(), size());
        frame.moveCenter(area.center());
        move(qMax(frame.left(), area.left()), qMax(frame.top(), area.top()));
    }
}

TForm_Main::~TForm_Main()
{
    // Components may still hold handlers into this window; drop them first.
    PingCheck->OnDnsLookupDone = nullptr;
    PingCheck->OnEchoRequest = nullptr;
    PingCheck->OnEchoReply = nullptr;
}

QString TForm_Main::programVersion()
{
    return kVersion;
}

void TForm_Main::FormCreate(QObject *)
{
    FServerIP = kDefaultServerIP;
    FServerName = kDefaultServerName;
    FApplicationName = kDefaultApplicationName;

    const QString executable = m_startup.executablePath.isEmpty()
                                   ? QCoreApplication::applicationFilePath()
                                   : m_startup.executablePath;
    // The file beside the executable first; an installed program falls back
    // to the user's and then the machine's configuration folder.
    const QString settings =
        m_startup.settingsPath.isEmpty() ? SettingsFile::find(executable) : m_startup.settingsPath;
    m_settingsPath = settings;
    // Without a server named anywhere the run would check the built-in
    // loopback defaults: the window says so before anything else.
    {
        const QString unset = QStringLiteral("\x01unset");
        m_serverConfigured =
            m_startup.serverName || m_startup.serverIP ||
            SettingsKeys::read(SettingKey::VServerName, unset, settings) != unset ||
            SettingsKeys::read(SettingKey::VServerNameIp, unset, settings) != unset;
    }
    FServerIP = SettingsKeys::read(SettingKey::VServerNameIp, FServerIP, settings);
    FServerName = SettingsKeys::read(SettingKey::VServerName, FServerName, settings);
    FApplicationName = SettingsKeys::read(SettingKey::ApplicationName, FApplicationName, settings);
    if (m_startup.serverIP)
        FServerIP = *m_startup.serverIP;
    if (m_startup.serverName)
        FServerName = *m_startup.serverName;
    if (m_startup.applicationName)
        FApplicationName = *m_startup.applicationName;

    const QFileInfo exe(executable);
    setWindowTitle(exe.completeBaseName() + QLatin1Char(' ') + kVersion);
    LV_Results->topLevelItem(2)->setText(0, FApplicationName);

    // A logo file beside the program replaces the built-in one. One that
    // cannot be read is reported, and the window goes on without it.
    const QString logoPath = exe.dir().filePath(QStringLiteral("logo.png"));
    if (QFileInfo::exists(logoPath)) {
        QImageReader reader(logoPath, "png");
        reader.setAllocationLimit(64); // megabytes: a hostile file cannot eat memory
        const QImage logo = reader.read();
        if (logo.isNull()) {
            Application::ShowError(
                QStringLiteral("Cannot load %1: %2")
                    .arg(QDir::toNativeSeparators(logoPath), reader.errorString()));
        } else {
            const QPixmap pixmap = QPixmap::fromImage(logo);
            Image1->setPixmap(pixmap);
            Image1->setFixedWidth(pixmap.width());
        }
    }

    // A service may name its own time server; without the key the field
    // starts with the public pool.
    IdSNTP1->Host = SettingsKeys::read(SettingKey::NtpHost, IdSNTP1->Host, settings);
    Edt_NTPHost->setText(IdSNTP1->Host);

    m_deepSettings = Deep::Settings::read(settings, nullptr, m_startup.deepSettings);
    m_deepSettings.profiles = m_startup.profiles;
    if (m_startup.deepCheck)
        m_deepSettings.enabled = true;
}

void TForm_Main::AddResult(int State, const QString &Text)
{
    addRow(nullptr, State, Text);
}

QTreeWidgetItem *TForm_Main::addRow(QTreeWidgetItem *parent, int State, const QString &Text)
{
    // Measured before the line of the step under way gives way to this one.
    QScrollBar *bar = LV->verticalScrollBar();
    const bool follow = bar->value() >= bar->maximum();
    clearProgress();

    auto *row = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(LV);
    row->setText(0, QString());
    row->setData(0, IconIndexRole, State);
    row->setIcon(0, ImageList1.value(State));
    row->setText(1, Text);
    // The icon's column holds the row's least height; the text wraps in the
    // column beside it and makes the row taller where it needs to.
    fitRowHeight(row);
    if (State == StateInfo) {
        // A line that informs: readable in full where the column cuts it.
        row->setToolTip(1, QStringLiteral("<p style='white-space:pre-wrap'>%1</p>")
                               .arg(Text.toHtmlEscaped()));
    }
    scrollToNewest(follow);
    // A failed probe's line carries why it failed; the row's text stays as it is.
    const ProbeCause::Cause cause = std::exchange(m_lastCause, {});
    if ((State == 0 || State == StateNotTested) && !cause.key.isEmpty()) {
        row->setData(0, CauseRole, cause.key);
        row->setData(0, DetailRole, cause.detail);
        row->setToolTip(1, cause.detail);
    }
    return row;
}

void TForm_Main::setVerdictIcon(int row, int state, bool measured)
{
    QTreeWidgetItem *item = LV_Results->topLevelItem(row);
    item->setData(0, IconIndexRole, state);
    item->setIcon(0, ImageList1.value(measured ? state : StateNotTested));
}

void TForm_Main::close1Click(QObject *)
{
    close();
}
