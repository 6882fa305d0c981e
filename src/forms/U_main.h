#pragma once

#include <optional>

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QString>

#include "ui_U_main.h"

class QTextEdit;
class QTimer;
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

    // The settings the window started with.
    const QString &serverName() const { return FServerName; }
    const QString &serverIP() const { return FServerIP; }
    const QString &applicationName() const { return FApplicationName; }

    // True from "Start Checkup" until the run's closing step.
    bool isCheckupRunning() const { return m_running; }

    // Builds the report exactly as "Report" does, without showing it, and
    // saves it as "Save as..." would; false with the system's reason in
    // *errorText when the file cannot be written. For the CLI's --report.
    bool saveReport(const QString &fileName, QString *errorText = nullptr);

signals:
    // Emitted right after a run's closing step (also when an error left it).
    void checkupFinished();

private:
    friend struct FormMainAccess; // the tests' window into the run state

    // start-up and the result list (U_main.cpp)
    void FormCreate(QObject *Sender);
    void AddResult(int State, const QString &Text);
    void close1Click(QObject *Sender);
    void setVerdictIcon(int row, int state);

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
    // Clears what the previous probe's socket left behind (its held bytes
    // are delivered by the close): none of it answers the probe to come.
    void forgetEarlierData();
    // --- end echo probes ---

    // --- proxy probe (U_main_proxy.cpp) ---
    void setupHttpCli();
    bool CheckProxyPort(int port, const QString &address);
    // The run's reading of a proxy probe: true when the probe returned and
    // HttpCli1 holds 200, or 0 for a bare connection without a proxy.
    bool proxyProbePassed(bool returned) const;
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
};
