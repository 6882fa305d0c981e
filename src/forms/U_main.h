#pragma once

#include <optional>

#include <QDateTime>
#include <QElapsedTimer>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QString>

#include "components/probecause.h"
#include "components/settingskeys.h"
#include "components/sntppacket.h"
#include "deep/answer.h"
#include "deep/engine.h"
#include "ui_U_main.h"

class QLabel;
class QTextEdit;
class QTimer;
class QTreeWidgetItem;
class TPing;
class TIdIPAddrMon;
class TWSocket;
class THttpCli;
class TIdSNTP;

// Where the window takes its settings from. The desktop program uses the
// defaults (the running executable); the CLI and the tests name them.
struct TFormMainStartup
{
    QString executablePath = {}; // empty: the running program
    // empty: the executable's path with ".INI" as extension, or when no such
    // file exists the same name in the configuration folders (SettingsFile::find)
    QString settingsPath = {};
    // Values that win over the settings file (the CLI's --server and friends).
    std::optional<QString> serverName = {};
    std::optional<QString> serverIP = {};
    std::optional<QString> applicationName = {};
    // Runs the deep check after each check-up whatever the settings say (the
    // CLI's --deep).
    bool deepCheck = false;
    // The provider's client profiles for the deep check (the CLI's --profile).
    QStringList profiles = {};
    // [DEEPCHECK] values for this run that win over the settings file (the
    // CLI's --auth-user-pass).
    QMap<SettingKey, QString> deepSettings = {};
};

class TForm_Main : public QMainWindow, private Ui::TForm_Main
{
    Q_OBJECT
public:
    explicit TForm_Main(QWidget *parent = nullptr, const TFormMainStartup &startup = {});
    ~TForm_Main() override;

    // The item data role that holds a row's icon index (its result state) in
    // LV and LV_Results.
    static constexpr int IconIndexRole = Qt::UserRole + 1;
    // Further data of a result row: why a failed line failed (a stable key
    // and plain words; the words are also the row's tooltip), and the id of
    // a deep check line.
    static constexpr int CauseRole = Qt::UserRole + 2;
    static constexpr int DetailRole = Qt::UserRole + 3;
    static constexpr int DeepIdRole = Qt::UserRole + 4;
    // The row that shows the step under way and its time left; it gives way
    // to the step's own line and belongs to no report.
    static constexpr int ProgressRole = Qt::UserRole + 5;
    static constexpr int HeadRole = Qt::UserRole + 8; // the details header's words
    // A check-up line's stable id, the same in every run and language
    // ("dns", "udp_1194", "verdict_openvpn"; see the CLI's JSON), and for an
    // echo, tunnel or time probe a QVariantMap of "proto" ("udp", "tcp"),
    // "port" and "ms" (its packet time; null when it did not pass).
    static constexpr int RowIdRole = Qt::UserRole + 6;
    static constexpr int ProbeRole = Qt::UserRole + 7;

    // Icon indexes beyond the three result states: a line that only informs
    // (a summary), a step that did not run because the run was cancelled, and
    // a verdict that a deep finding doubts.
    static constexpr int StateInfo = 3;
    static constexpr int StateNotTested = 4;
    static constexpr int StateDoubted = 5;
    // How a line of that state begins in the report and the CLI's text.
    static QString reportPrefix(int state);
    // The RowIdRole of verdict row 0, 1 or 2 (OpenVPN, IPSec, the service),
    // also the id of the line that states it: "verdict_openvpn",
    // "verdict_ipsec", "verdict_service".
    static QString verdictId(int row);
    // "V1.0.8": the version the caption and the report show.
    static QString programVersion();

    // The one answer of the last check-up (the verdicts and the deep findings
    // weighed together); empty text before any.
    const Deep::Answer &answer() const { return m_answer; }
    // What the user must know before any result: no settings file names a
    // check-up server.
    QStringList warnings() const;
    // True when a settings file (or the host) named the check-up server.
    bool serverConfigured() const { return m_serverConfigured; }
    // The settings the check-up used, for support: no secret in it.
    QStringList settingsLines() const;

    // The settings the window started with.
    const QString &serverName() const { return FServerName; }
    const QString &serverIP() const { return FServerIP; }
    const QString &applicationName() const { return FApplicationName; }
    // The last check-up: when it started, the settings file the window read
    // (which may not exist), and the address its probes went to (the lookup's
    // answer or the fallback address; empty before the lookup ended).
    const QDateTime &checkupTime() const { return m_checkupTime; }
    const QString &settingsPath() const { return m_settingsPath; }
    const QString &checkupTarget() const { return m_target; }

    // True from "Start Checkup" until the run's closing step.
    bool isCheckupRunning() const { return m_running; }

    // Builds the report exactly as "Report" does, without showing it, and
    // saves it as "Save as..." would; false with the system's reason in
    // *errorText when the file cannot be written. For the CLI's --report.
    bool saveReport(const QString &fileName, QString *errorText = nullptr);

    // This PC's clock against the time server of the last check-up, when it
    // answered.
    std::optional<SntpPacket::ClockOffset> clockOffset() const { return m_clockOffset; }
    // That offset in plain words, with a warning when it is too large for a
    // VPN's certificate and login checks; empty when the time server did not
    // answer.
    QStringList clockLines() const;
    // Offsets beyond this break a VPN's certificate and login checks.
    static constexpr double kClockWarningMs = Deep::kClockLimitMs;
    // The deep check: its settings, and whether the last check-up ran it (then
    // deepCheck() holds its rows, findings and summary).
    const Deep::Settings &deepSettings() const { return m_deepSettings; }
    // The folder of the program: the settings' bare file names are found there.
    QString programDir() const;
    bool deepCheckRan() const { return m_deepRan; }
    // How far each way of reaching the service got: the service's own TCP
    // ports from the check-up's echoes, then the deep check's ways.
    // Every way of the last run as the answer judged it.
    QList<Deep::Way> ways() const;
    const Deep::Engine &deepCheck() const { return *m_deep; }

signals:
    // Emitted right after a run's closing step (also when an error left it).
    void checkupFinished();

private:
    friend struct FormMainAccess; // the tests' window into the run state

    // start-up and the result list (U_main.cpp)
    void FormCreate(QObject *Sender);
    void AddResult(int State, const QString &Text);
    // A line of the list under parent (top level when null), as AddResult
    // makes it.
    QTreeWidgetItem *addRow(QTreeWidgetItem *parent, int State, const QString &Text);
    // The deep check's lines, folded under one header that opens by itself
    // when one of them found a problem.
    void showDeepRows();
    void showDetailsHead(QTreeWidgetItem *details);
    // Makes row as tall as its text, wrapped in the list's width.
    static void fitRowHeight(QTreeWidgetItem *row);
    // Help > About: the version, the settings file in use, the licence.
    QString aboutText() const;
    void showAbout();
    // Gives the line just added its RowIdRole and, for a probe, its ProbeRole
    // (ms only when it passed) (U_main_run.cpp).
    void tagRow(const QString &id, const QString &proto = {}, int port = 0,
                std::optional<double> ms = std::nullopt);
    void close1Click(QObject *Sender);
    // Sets a verdict row's state; until measured, the row shows grey
    // whatever its state.
    void setVerdictIcon(int row, int state, bool measured = true);

    // the headline, the line of the step under way, following the list (U_main_answer.cpp)
    void setupAnswerPanel();
    void showAnswer();
    void updateAnswer();
    void showProgress(const QString &what, int ms);
    void clearProgress();
    void progressTick();
    // Adds the line of a step that did not run: the run was cancelled first.
    void AddNotTested(const QString &what);
    void scrollToNewest(bool follow);

    // the check-up run (U_main_run.cpp)
    void BtnCheckupClick(QObject *Sender);
    void TimerPingTimer(QObject *Sender);
    void BtnCancelCheckClick(QObject *Sender);
    void TimeroutTimer(QObject *Sender);
    void PingCheckDnsLookupDone(QObject *Sender, quint16 Error);
    void PingCheckEchoRequest(QObject *Sender, QObject *Icmp);
    void PingCheckEchoReply(QObject *Sender, QObject *Icmp, int Status);
    void runSteps();
    void closingStep();
    // The deep check after the run (U_main_deep.cpp): false when it is off or
    // the run was cancelled, and the closing step is due at once.
    bool startDeepCheck();
    void deepCheckFinished();

    // --- an IPv6-only network's translator (U_main_nat64.cpp) ---
    // Without an IPv4 route to target, asks the network's DNS for its NAT64
    // prefix (waiting as the lookup does) and keeps it when it checks out.
    void findTranslator(const QString &target);
    // Where a socket goes for address: through the translator when there
    // is one, else address itself.
    QString reachable(const QString &address) const;
    // The same for a host as typed: on a network with a translator a name is
    // looked up for IPv6 (its own address, or one the network's DNS64 made
    // up), as the name's IPv4 address could not be reached from here.
    QString reachableHost(const QString &host) const;
    // The address a line names: the IPv4 address for one the translator made.
    QString shownAddress(const QString &address) const;
    std::optional<Deep::Nat64::Prefix> m_nat64;

    // --- echo probes (U_main_probes.cpp) ---
    void setupWSocket();
    bool CheckUdpPort(int port, const QString &address);
    bool CheckTcpPort(int port, const QString &address);
    // The reply wait both probes share; leaves the packet time since start.
    bool waitForReply(qint64 start, bool pongRequired);
    void WSocketDataAvailable(QObject *Sender, quint16 ErrCode);
    void WSocketSessionConnected(QObject *Sender, quint16 ErrCode);
    void WSocketSessionClosed(QObject *Sender, quint16 ErrCode);
    char FRecvBuffer[1024] = {};
    qint32 FRecvCount = 0;
    bool FConnected = false;
    // A line holding "PONG!" was delivered since the UDP probe began; judged
    // line by line, as each line arrives, so neither a later line in the same
    // datagram nor the tail of an older one decides the outcome.
    bool m_pongReceived = false;
    QByteArray m_otherReply; // the first line that was not the echo
    // Clears what the previous probe's socket left behind (its held bytes
    // are delivered by the close): none of it answers the probe to come.
    void forgetEarlierData();
    // Records the outcome of an echo probe for the deep check, and the cause
    // of its failure for the line that follows.
    bool echoOutcome(const QString &proto, int port, bool passed, const ProbeCause::Cause &cause);
    quint16 m_connectError = 0; // the TCP connection attempt's error, 0 when none came
    quint16 m_closeError = 0;   // the error that ended the TCP connection
    bool m_closed = false;      // the TCP connection ended while the probe waited
    // --- end echo probes ---

    // --- proxy probe (U_main_proxy.cpp) ---
    void setupHttpCli();
    bool CheckProxyPort(int port, const QString &address);
    // The run's reading of a proxy probe: true when the probe returned and
    // HttpCli1 holds 200, or 0 for a bare connection without a proxy.
    bool proxyProbePassed(bool returned) const;
    // Why the last proxy probe failed, from what the HTTP client saw.
    ProbeCause::Cause proxyCause() const;
    // --- end proxy probe ---

    // --- time server probe (U_main_ntp.cpp) ---
    void setupSntp();
    bool CheckNtp();
    // --- end time server probe ---

    // --- report (U_main_report.cpp) ---
    void BtnReportClick(QObject *Sender);
    void buildReport(QTextEdit *Report); // the lines of the report, into Report
    // --- end report ---

    // settings (written only by FormCreate)
    QString FServerIP;
    QString FServerName;
    QString FApplicationName;

    // run state
    bool FCancelled = false;
    bool FTimedOut = false;
    long double FPacketTime = 0;
    qint64 FPerfFrequency = 0;
    qint32 FDnsState = 0;
    qint32 FDnsError = 0;

    // non-visual components
    QList<QIcon> ImageList1;
    QTimer *TimerPing = nullptr;
    QTimer *Timerout = nullptr;
    TPing *PingCheck = nullptr;
    TIdIPAddrMon *IdIPAddrMon1 = nullptr;
    TWSocket *WSocket = nullptr;
    THttpCli *HttpCli1 = nullptr;
    TIdSNTP *IdSNTP1 = nullptr;

    TFormMainStartup m_startup;
    bool m_running = false;

    // Why the last probe failed; the next failed line takes it along.
    ProbeCause::Cause m_lastCause;
    std::optional<SntpPacket::ClockOffset> m_clockOffset;
    QList<Deep::EchoOutcome> m_echoes;
    QString m_target; // the address the check-up's probes went to
    bool m_lookupFailed = false; // the server's name did not resolve: m_target is the fallback
    Deep::Settings m_deepSettings;
    Deep::Engine *m_deep = nullptr;
    bool m_deepRan = false;

    bool m_serverConfigured = true;
    bool m_viaProxy = false;
    QDateTime m_checkupTime; // when the last check-up started
    QString m_settingsPath;
    // The verdicts' tested flags of the last run, for the answer.
    Deep::AnswerInput::Verdict m_verdicts[3];
    Deep::Answer m_answer;
    Deep::AnswerInput m_answerInput; // what m_answer was made of
    // What the customer can do about a failed line, from the way it speaks
    // of (by the line's id); empty when it speaks of none or nothing is to do.
    QString nextStepForRow(const QString &rowId) const;
    QFrame *PnlAnswer = nullptr;
    QLabel *LblAnswerIcon = nullptr;
    QLabel *LblAnswer = nullptr;     // the answer's first sentence
    QLabel *LblWorking = nullptr;    // the ways that work now
    QLabel *LblNext = nullptr;       // the one thing to do next
    QLabel *LblAnswerMore = nullptr; // the rest of the answer
    QLabel *LblSettingsWarning = nullptr;
    QTimer *m_progressTimer = nullptr;
    QElapsedTimer m_progressClock;
    QString m_progressWhat;
    int m_progressMs = 0;
    // What the steps after the one under way may take at most, as planned
    // when the run began: the whole run's estimate.
    qint64 m_laterMs = 0;
    qint64 plannedRunMs() const;
    static constexpr int kLookupPlanMs = 3000; // a name lookup, as planned
};
