#pragma once

#include <array>
#include <optional>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "deep/probe.h"

namespace Deep {

// The one answer a customer reads first: weighs the three verdicts of the
// check-up and what the deep check measured. Pure: the same input always
// gives the same answer, so the window, the report and the CLI agree.
struct AnswerInput
{
    // A verdict of the check-up; tested is false when the probes it rests on
    // did not all run (the check-up was cancelled).
    struct Verdict
    {
        bool passed = false;
        bool tested = true;
    };
    Verdict openvpn, ipsec, service;
    QString serviceName;
    // The echoes of the check-up (empty when it went through a proxy).
    QList<EchoOutcome> echoes;
    bool viaProxy = false;
    // The deep check's findings object, when the deep check ran.
    std::optional<QJsonObject> findings;
    // This PC's clock against the time server (positive: the clock is behind).
    std::optional<double> clockOffsetMs;
    // False when no settings file names a check-up server.
    bool serverConfigured = true;
};

struct Answer
{
    enum class State { Pass, Warn, Fail };
    State state = State::Fail;
    QString text;
    // Per verdict row (OpenVPN, IPSec, service): why a deep finding doubts a
    // verdict that passed; empty where nothing contradicts it.
    std::array<QString, 3> doubts;

    static QString stateKey(State state); // "pass", "warn", "fail"
};

// Offsets beyond this break a VPN's certificate and login checks.
inline constexpr double kClockLimitMs = 5 * 60 * 1000;

Answer answerFor(const AnswerInput &input);

// "This PC's clock is 2 h fast: VPN logins will fail until it is set right",
// or empty while the clock is within kClockLimitMs.
QString clockProblem(double offsetMs);

} // namespace Deep
