/*
 * Opens private fields and methods of TForm_Main to tests through static functions, so a caller
 * needs only a form and no object of this struct. Nothing is stored here: field accessors hand out
 * the form's own members, and the wrappers pass their arguments on and return what the form
 * returns. Whatever a test changes through them is therefore seen by the form's next step.
 */
#pragma once

#include <QTimer>

#include "forms/U_main.h"

// The tests' window into TForm_Main's run state and private operations; the
// window names it as its friend. Add accessors here rather than widening the
// window's public face.
struct FormMainAccess
{
    // A non-const reference, so a test can set the flag as well as read it. It must not outlive
    // the form.
    static bool &cancelled(TForm_Main &f) { return f.FCancelled; }
    static bool &timedOut(TForm_Main &f) { return f.FTimedOut; }
    static long double &packetTime(TForm_Main &f) { return f.FPacketTime; }
    static qint64 &perfFrequency(TForm_Main &f) { return f.FPerfFrequency; }
    static qint32 &dnsState(TForm_Main &f) { return f.FDnsState; }
    static qint32 &dnsError(TForm_Main &f) { return f.FDnsError; }
    // Read-only for tests. The reference follows later changes, so copy the string to compare it
    // with an earlier value.
    static const QString &serverIP(TForm_Main &f) { return f.FServerIP; }
    static const QString &serverName(TForm_Main &f) { return f.FServerName; }
    static const QString &applicationName(TForm_Main &f) { return f.FApplicationName; }
    // The form's own pointer, passed on without a null check; the caller does not take it over.
    static QTimer *timerPing(TForm_Main &f) { return f.TimerPing; }
    static QTimer *timerout(TForm_Main &f) { return f.Timerout; }
    static TPing *pingCheck(TForm_Main &f) { return f.PingCheck; }
    static TWSocket *wsocket(TForm_Main &f) { return f.WSocket; }
    static THttpCli *httpCli(TForm_Main &f) { return f.HttpCli1; }
    static TIdSNTP *sntp(TForm_Main &f) { return f.IdSNTP1; }

    static const ProbeCause::Cause &lastCause(TForm_Main &f) { return f.m_lastCause; }

    static void addResult(TForm_Main &f, int state, const QString &text)
    {
        f.AddResult(state, text);
    }
    static bool checkUdpPort(TForm_Main &f, int port, const QString &address)
    {
        return f.CheckUdpPort(port, address);
    }
    static bool checkTcpPort(TForm_Main &f, int port, const QString &address)
    {
        return f.CheckTcpPort(port, address);
    }
    static bool checkProxyPort(TForm_Main &f, int port, const QString &address)
    {
        return f.CheckProxyPort(port, address);
    }
    static bool checkNtp(TForm_Main &f) { return f.CheckNtp(); }
    // Calls the handler directly with a null argument, so no button or event loop is involved.
    static void reportClick(TForm_Main &f) { f.BtnReportClick(nullptr); }
    static void buildReport(TForm_Main &f, QTextEdit *report) { f.buildReport(report); }

    // --- echo probes ---
    static int &recvCount(TForm_Main &f) { return f.FRecvCount; }
    static bool &connected(TForm_Main &f) { return f.FConnected; }
    // --- end echo probes ---

    // --- proxy probe ---
    static bool proxyProbePassed(TForm_Main &f, bool returned)
    {
        return f.proxyProbePassed(returned);
    }
    // --- end proxy probe ---
};
