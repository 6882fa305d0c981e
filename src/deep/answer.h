#pragma once

#include <array>

#include <QList>
#include <QString>

#include "deep/way.h"

namespace Deep {

// The one answer a customer reads first: a fold over the ways this run
// judged and the path's conditions. Pure: the same input always gives the
// same answer, so the window, the report, the CLI's text, JSON and exit code
// agree.
struct AnswerInput
{
    // A verdict row of the check-up; tested is false when the probes it
    // rests on did not all run (the check-up was cancelled).
    struct Verdict
    {
        bool passed = false;
        bool tested = true;
    };
    Verdict openvpn, ipsec, service;
    QString serviceName;
    QString serverName; // the check-up server's name, for a lookup that failed
    // Every way of this run: the check-up's echoes (echoWays) merged with
    // the deep check's (mergeWays).
    QList<Way> ways;
    Path path;
    bool cancelled = false;       // the user cancelled the run
    bool serverConfigured = true; // false: no settings file names a check-up server
};

struct Answer
{
    enum class State { Pass, Warn, Fail };
    State state = State::Fail;
    QString text;
    // The same answer in parts, for a card read at a glance: its first
    // sentence, the ways that work now (by name; empty: none), and the one
    // thing to do next (empty: nothing).
    QString headline;
    QStringList working;
    QStringList open; // the ways whose ports are open, their VPN not tried
    QString next;
    QString details; // what else was found, the next step left out
    // Per verdict row (OpenVPN, IPSec, service): why the ways doubt a verdict
    // that passed; empty where nothing contradicts it.
    std::array<QString, 3> doubts;
    // The ways as judged, the path's conditions applied: what the JSON's
    // "ways" and the report list.
    QList<Way> ways;

    static QString stateKey(State state); // "pass", "warn", "fail"
};

// Offsets beyond this break a VPN's certificate and login checks.
inline constexpr double kClockLimitMs = 5 * 60 * 1000;

Answer answerFor(const AnswerInput &input);

// What the customer can do next about one way that did not work, in the
// words the answer's own next step uses; empty for a way that works or is
// open.
QString nextStepFor(const Way &way, const AnswerInput &input);

// The path's conditions laid on the ways: TCP 80 behind a sign-in page is
// evidence of the page; a UDP way on a path that drops its full-size packets
// is too large; an echo that went to this PC's own address (the name did
// not resolve, and the fallback was this PC) proves nothing.
QList<Way> judgeWays(const QList<Way> &ways, const Path &path);

// "This PC's clock is 2 h fast: VPN logins will fail until it is set right",
// or empty while the clock is within kClockLimitMs.
QString clockProblem(double offsetMs);

} // namespace Deep
