/*
 * Turns the measured ways and the state of the network path into the answer a customer reads: a
 * state, a headline, a next step, details and doubts. answerFor first has judgeWays correct each
 * way for what the path showed, then groupsOf folds the ways into ranked groups with one status
 * each. problemsOf, actionsOf and nextStep put groups and path into words, and a chain of branches
 * picks the state and the opening. nextStepFor takes a single way through the same judging.
 * Results depend on the arguments alone, and the order of groups, phrases and branches decides
 * what is recommended first.
 */
#include "deep/answer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <QHostAddress>
#include <QRegularExpression>

#include "components/probecause.h"

namespace Deep {

namespace {

using E = Way::Evidence;
using S = Way::Stop;

// "a", "a and b", "a, b and c"; a comma before the last "and" where an item
// holds an "and" of its own.
QString joinWords(const QStringList &items)
{
    // value(0) gives an empty string for an empty list, where first() would be invalid.
    if (items.size() <= 1)
        return items.value(0);
    // With "OpenVPN on UDP 80 and 1194" and "IPSec" the plain form would read as three equal
    // items; the comma gives "OpenVPN on UDP 80 and 1194, and IPSec".
    const bool nested = std::any_of(items.begin(), items.end(), [](const QString &item) {
        return item.contains(QLatin1String(" and "));
    });
    return QStringList(items.mid(0, items.size() - 1)).join(QStringLiteral(", ")) +
           QLatin1String(nested ? ", and " : " and ") + items.last();
}

// A phrase made a sentence of its own.
QString sentence(const QString &phrase)
{
    // An empty phrase has no first character to raise, so it must leave before s[0] is touched.
    if (phrase.isEmpty())
        return {};
    QString s = phrase;
    s[0] = s[0].toUpper();
    // Texts that are already whole sentences pass through here too, so a full stop is added just
    // where none ends the phrase.
    return s.endsWith(QLatin1Char('.')) ? s : s + QLatin1Char('.');
}

QString sentences(const QStringList &phrases)
{
    QStringList out;
    for (const QString &p : phrases)
        out << sentence(p);
    return out.join(QLatin1Char(' '));
}

// "UDP 80 and 1194 and on TCP 443": each protocol named once, its ports in order.
QString portWords(QList<std::pair<QString, int>> ports)
{
    // The list was taken by value, so sorting leaves the caller's order alone. Descending protocol
    // names put "UDP" before "TCP"; ports ascend within each.
    std::sort(ports.begin(), ports.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second; // UDP first
    });
    QStringList parts;
    // The outer loop has no step of its own: the inner one moves i past the whole run of one
    // protocol. Its first pass always matches, so i advances each time round. This relies on the
    // sort above having put equal protocols side by side.
    for (qsizetype i = 0; i < ports.size();) {
        QStringList numbers;
        const QString proto = ports[i].first;
        for (; i < ports.size() && ports[i].first == proto; ++i)
            numbers << QString::number(ports[i].second);
        parts << proto + QLatin1Char(' ') + joinWords(numbers);
    }
    return parts.join(QStringLiteral(" and on "));
}

// Names of ways in a list a customer reads at a glance: OpenVPN's ports said
// once ("OpenVPN on UDP 80 and 1194 and on TCP 443").
QString nameWords(const QStringList &names)
{
    // Matches just names that carry a port, such as "OpenVPN over TCP 443". Any other name, an
    // OpenVPN one without a port included, stays an item of its own.
    static const QRegularExpression openvpn(QStringLiteral("^OpenVPN over (UDP|TCP) (\\d+)$"));
    QList<std::pair<QString, int>> ports;
    QStringList out;
    // Index in out of the first OpenVPN name, or -1 until one is seen. The merged phrase goes
    // there, so the list keeps its order.
    qsizetype at = -1;
    for (const QString &n : names) {
        const QRegularExpressionMatch m = openvpn.match(n);
        if (!m.hasMatch()) {
            out << n;
            continue;
        }
        // The first OpenVPN name goes in whole and stays so if no second one follows. Later ones
        // add just their port.
        if (at < 0) {
            at = out.size();
            out << n;
        }
        ports.append({m.captured(1), m.captured(2).toInt()});
    }
    // More than one port means at was set. "OpenVPN over UDP 1194", "IPSec", "OpenVPN over TCP
    // 443" leave two items in out, and the first becomes "OpenVPN on UDP 1194 and on TCP 443".
    if (ports.size() > 1)
        out[at] = QStringLiteral("OpenVPN on %1").arg(portWords(ports));
    return joinWords(out);
}

// "2 h", "15 min", "3 days": the size of a clock error in words a customer reads.
QString durationWords(double ms)
{
    // The sign is dropped here; clockProblem says "fast" or "slow" from it.
    const double minutes = std::abs(ms) / 60000.0;
    // The unit changes late enough that hours and days are never 1 and the plural always fits: 90
    // minutes is 1.5 hours, rounded to "2 h", and 48 hours is "2 days". For example, 7,200,000 ms
    // is 120 minutes, so "2 h".
    if (minutes < 90)
        return QStringLiteral("%1 min").arg(qRound(minutes));
    const double hours = minutes / 60.0;
    if (hours < 48)
        return QStringLiteral("%1 h").arg(qRound(hours));
    return QStringLiteral("%1 days").arg(qRound(hours / 24.0));
}

// How far one way got, as the headline weighs it.
enum class Status {
    // The values run from worst to best and groupsOf compares them with < and >, so their order is
    // part of the logic. NotMeasured is lowest: a server with one unjudged way counts as unjudged,
    // even if its other way works.
    NotMeasured, // nothing judged: cut short, cancelled, this PC's own address
    Problem,     // stopped by something it saw
    Open,        // the check-up's echo passed; the VPN's own packet was not tried there
    Works,       // its handshake or data got through
};

Status statusOf(const Way &w)
{
    // Asked first, so a way that got through counts as Works whatever its stop says.
    if (w.works())
        return Status::Works;
    // No stop and no proof of working: nothing stood in the way as far as the check went. The test
    // does not look at echo, so a way of the deep check can end up here too.
    if (w.stop == S::None)
        return Status::Open;
    if (w.stop == S::NotMeasured)
        return Status::NotMeasured;
    return Status::Problem;
}

bool measured(const Way &w)
{
    return statusOf(w) != Status::NotMeasured;
}

// The headline's groups: one per thing a customer picks in a VPN client.
// IPSec is one group whatever its ports: it needs them all.
struct Group
{
    // Lower is better. It comes from rankOf and is the first part of the key that sorts the
    // groups.
    int rank = 0; // the order a customer would try them in
    QString name; // "OpenVPN over UDP 1194", "IPSec", "WireGuard"
    Way::Protocol protocol = Way::Protocol::OpenVpn;
    Status status = Status::NotMeasured;
    // Its stop, cause and stoppedAt are what problemsOf and nextStep put into words, so it must be
    // the way that status was taken from.
    Way way; // the way that decides the status: the best server's worst way
    QList<Way> members;
    // True when the check-up's echoes are all that is known of the group. A failure is then told
    // by port and not by the group's name.
    bool echoOnly = true;
};

// The rank fixes which way the headline recommends, since answerFor takes the first name of a list
// sorted by it. For OpenVPN, UDP 1194 comes first, then other UDP ports, TCP 443, TCP without a
// port, and other TCP ports.
int rankOf(const Way &w)
{
    switch (w.protocol) {
    case Way::Protocol::OpenVpn:
        if (w.proto == QLatin1String("udp"))
            return w.port == 1194 ? 0 : 1;
        return w.port == 443 ? 2 : w.port == 0 ? 3 : 4;
    case Way::Protocol::Ipsec:
        return 5;
    case Way::Protocol::WireGuard:
        return 6;
    // groupsOf leaves service ways out before it ranks; the case keeps the switch complete.
    case Way::Protocol::Service:
        break;
    }
    return 7;
}

// The IPSec name leaves the port out, so all its ways fall under one key in groupsOf and under one
// entry in the unfinished list.
QString groupName(const Way &w)
{
    return w.protocol == Way::Protocol::Ipsec ? QStringLiteral("IPSec") : wayName(w);
}

// The VPN's ways grouped. Where the deep check tried a protocol's own
// packets, the check-up server's echoes do not speak for that protocol: they
// went elsewhere, or to the same place with less.
QList<Group> groupsOf(const QList<Way> &ways)
{
    // Protocols for which the deep check judged at least one way. A deep way that was cut short
    // does not count, so the echoes of its protocol still speak for it.
    QList<Way::Protocol> tried;
    for (const Way &w : ways) {
        if (!w.echo && measured(w) && !tried.contains(w.protocol))
            tried << w.protocol;
    }
    using Key = std::tuple<int, int, QString>;
    // The map sorts by rank, then port, then name, and the groups come out in that order: UDP 1194
    // (rank 0), UDP 80 (rank 1), TCP 443 (rank 2). The name lists and the suggested first choice
    // rest on it.
    std::map<Key, QList<Way>> byGroup;
    for (const Way &w : ways) {
        if (w.protocol == Way::Protocol::Service || (w.echo && tried.contains(w.protocol)))
            continue;
        // One port for all IPSec ways, so that the key does not split them.
        const int port = w.protocol == Way::Protocol::Ipsec ? 0 : w.port;
        byGroup[Key{rankOf(w), port, groupName(w)}].append(w);
    }
    QList<Group> groups;
    for (const auto &[key, members] : byGroup) {
        Group g;
        g.rank = std::get<0>(key);
        g.name = std::get<2>(key);
        // A group exists because a way was appended to it, so members is never empty and first()
        // is valid.
        g.protocol = members.first().protocol;
        g.members = members;
        g.echoOnly =
            std::all_of(members.begin(), members.end(), [](const Way &w) { return w.echo; });
        // Per server, the worst of its ways (IPSec needs both ports); then
        // the best server.
        std::map<QString, Way> worst;
        // Say server A has one IPSec port working and the other stopped: its worst is Problem.
        // Server B has both working: its worst is Works. The best server then decides, and the
        // group is Works.
        for (const Way &w : members) {
            auto it = worst.find(w.host);
            // The strict comparison keeps the earlier of two equally bad ways, and that one's stop
            // is the one explained.
            if (it == worst.end() || statusOf(w) < statusOf(it->second))
                worst[w.host] = w;
        }
        // g.status starts at NotMeasured, which an unmeasured server cannot beat. Without this
        // flag g.way would stay a default Way for a group that was not measured at all.
        bool first = true;
        for (const auto &[host, w] : worst) {
            if (first || statusOf(w) > g.status) {
                g.status = statusOf(w);
                g.way = w;
                first = false;
            }
        }
        groups.append(g);
    }
    return groups;
}

QStringList namesOf(const QList<Group> &groups, Status status)
{
    QStringList names;
    for (const Group &g : groups) {
        if (g.status == status)
            names << g.name;
    }
    return names;
}

// "is" or "are" after a list of names.
QString verb(const QStringList &names, const char *one, const char *many)
{
    // An empty list takes the plural form; problemsOf calls it with at least one name.
    return QLatin1String(names.size() == 1 ? one : many);
}

// What stopped each way that did not get through, said once per kind of
// stop, in words that never go past what was seen.
QStringList problemsOf(const QList<Group> &groups, bool echoPassed)
{
    QList<std::pair<QString, int>> echoPorts;
    // The map gathers names by kind but sorts its keys by spelling. kinds keeps the order in which
    // they came up, so problems of better-ranked groups are told first.
    std::map<QString, QStringList> byKind; // a phrase's kind → the names it is said of
    QStringList kinds;                     // in order of first appearance
    auto add = [&](const QString &kind, const QString &name) {
        if (!byKind.count(kind))
            kinds << kind;
        byKind[kind] << name;
    };
    for (const Group &g : groups) {
        if (g.status != Status::Problem)
            continue;
        const Way &w = g.way;
        // Failed echoes are gathered by port and told in one phrase at the end, since they tell of
        // the check-up server and not of the VPN's own.
        if (g.echoOnly && (w.stop == S::Silence || w.stop == S::Refused)) {
            for (const Way &m : g.members) {
                // Upper case because portWords sorts and prints the protocol as given. Just the
                // members that failed are named, and a port that failed on two servers is named
                // once.
                const std::pair<QString, int> port{m.proto.toUpper(), m.port};
                if (statusOf(m) == Status::Problem && !echoPorts.contains(port))
                    echoPorts << port;
            }
            continue;
        }
        // Where a path trace found the way stopped, that is what is said.
        if ((w.stop == S::Silence || w.stop == S::Refused || w.stop == S::Cut) &&
            !w.stoppedAt.isEmpty()) {
            // The place becomes part of the kind: "this_network", "on_the_way" and "server" have
            // wordings below. It comes before networkProven because a located stop says more than
            // the proof that there is one.
            add(QStringLiteral("stopped_") + w.stoppedAt, g.name);
            continue;
        }
        switch (w.stop) {
        case S::Silence:
        case S::Refused:
            // Proof that the same server answered elsewhere outweighs how the stop looked: a
            // proven refusal and a proven silence both read as "blocked". Without it the wording
            // stays with what was seen.
            add(w.networkProven        ? QStringLiteral("blocked")
                : w.stop == S::Refused ? QStringLiteral("refused")
                                       : QStringLiteral("silence"),
                g.name);
            break;
        case S::ServerRefused:
            // These causes have a sentence of their own below and serve as the kind themselves;
            // others share the general "server" one.
            add(w.cause == QLatin1String("certificate_mismatch") ||
                        w.cause == QLatin1String("server_busy") ||
                        w.cause == QLatin1String("auth_failed") || w.cause == ProbeCause::BadAnswer
                    ? w.cause
                    : QStringLiteral("server"),
                g.name);
            break;
        case S::Cut:
            // The tests run from most to least specific. A way with a handshake that is also
            // networkProven is told as "no_data", since the handshake shows how far it got; "cut"
            // is for exchanges that ended earlier.
            add(w.cause == QLatin1String("data_dropped") ||
                        w.cause == QLatin1String("login_unanswered")
                    ? w.cause
                : w.evidence >= E::Handshake ? QStringLiteral("no_data")
                : w.networkProven            ? QStringLiteral("cut")
                                             : QStringLiteral("answered_then_silence"),
                g.name);
            break;
        case S::TooLarge:
            add(QStringLiteral("too_large"), g.name);
            break;
        case S::LocalRefused:
            add(QStringLiteral("not_sent"), g.name);
            break;
        case S::Intercepted:
            add(QStringLiteral("intercepted"), g.name);
            break;
        case S::Failed:
        case S::None:
        case S::NotMeasured:
            // None and NotMeasured are listed to keep the switch complete: statusOf never makes a
            // Problem of them, so in practice Failed leads here.
            add(QStringLiteral("failed"), g.name);
            break;
        }
    }
    QStringList out;
    // One sentence per kind with all its names in it, so three silent ways read as one problem.
    // The strings compared here must match those given to add above: a kind that no branch knows
    // falls to the last one and is told merely as failed.
    for (const QString &kind : std::as_const(kinds)) {
        const QStringList &names = byKind[kind];
        const QString n = joinWords(names);
        if (kind == QLatin1String("blocked"))
            out << QStringLiteral("%1 %2 blocked by this network: the same server answered "
                                  "elsewhere, but not there")
                       .arg(n, verb(names, "is", "are"));
        else if (kind == QLatin1String("stopped_this_network"))
            out << QStringLiteral("%1 %2 dropped on this network: the path trace stops at its "
                                  "router or right behind it, while the check-up's echo goes on")
                       .arg(n, verb(names, "is", "are"));
        else if (kind == QLatin1String("stopped_on_the_way"))
            out << QStringLiteral("%1 %2 dropped on the way, past this network: the path trace "
                                  "stops there, while the check-up's echo goes on")
                       .arg(n, verb(names, "is", "are"));
        else if (kind == QLatin1String("stopped_server"))
            out << QStringLiteral("%1 %2 every router on the way to the server, and the server "
                                  "does not answer (path trace)")
                       .arg(n, verb(names, "passes", "pass"));
        else if (kind == QLatin1String("silence"))
            out << QStringLiteral("%1 got no answer from %2 server, which is not confirmed to be "
                                  "this network's doing: a filter on the way, the server down, a "
                                  "wrong key or the server's own limit would each look the same")
                       .arg(n, verb(names, "its", "their"));
        else if (kind == QLatin1String("refused"))
            out << QStringLiteral("%1 %2 refused on the way to %3 server (by this network, or by "
                                  "the server's host)")
                       .arg(n, verb(names, "was", "were"), verb(names, "its", "their"));
        else if (kind == QLatin1String("certificate_mismatch"))
            out << QStringLiteral("the server of %1 sent a certificate that is not the provider's: "
                                  "do not connect there until the provider has looked at it")
                       .arg(n);
        else if (kind == QLatin1String("auth_failed"))
            out << QStringLiteral("the server of %1 refused the login (the account's username, "
                                  "password or certificate): the network let it through, the "
                                  "account is the problem")
                       .arg(n);
        else if (kind == QLatin1String("data_dropped"))
            out << QStringLiteral("%1: the TLS exchange and the login passed, but nothing came "
                                  "back through the tunnel (this network may let OpenVPN's "
                                  "handshake through and drop its data, or the server's tunnel "
                                  "does not answer pings)")
                       .arg(n);
        else if (kind == QLatin1String("login_unanswered"))
            out << QStringLiteral("%1: the server's certificate came, then the login got no "
                                  "answer in time (a slow login check at the server, or the "
                                  "exchange cut on the way)")
                       .arg(n);
        else if (kind == QLatin1String("server_busy"))
            out << QStringLiteral("the server of %1 is busy or at its limit of new sessions: try "
                                  "again in a minute")
                       .arg(n);
        else if (kind == ProbeCause::BadAnswer)
            out << QStringLiteral("the server of %1 answered, but its answer does not open with "
                                  "the profile's keys (a preshared key that differs, or another "
                                  "server in its place): ask the provider for a current profile")
                       .arg(n);
        else if (kind == QLatin1String("server"))
            out << QStringLiteral("the server of %1 refused the check").arg(n);
        else if (kind == QLatin1String("cut"))
            out << QStringLiteral("%1: the server answered, then the exchange was cut off on the "
                                  "way")
                       .arg(n);
        else if (kind == QLatin1String("answered_then_silence"))
            out << QStringLiteral("%1: the server answered the first packet, then nothing came "
                                  "back, which is not confirmed to be this network's doing: a "
                                  "filter that cuts the exchange and a server refusing new "
                                  "sessions (its own limit) look the same")
                       .arg(n);
        else if (kind == QLatin1String("no_data"))
            out << QStringLiteral("%1: the handshake passed, but the tunnel carried nothing back "
                                  "(this network drops its data, or the server's ping target or "
                                  "allowed addresses do not fit the profile)")
                       .arg(n);
        else if (kind == QLatin1String("too_large"))
            out << QStringLiteral("%1 %2 larger packets than this network lets through (it drops "
                                  "them without a word)")
                       .arg(n, verb(names, "needs", "need"));
        else if (kind == QLatin1String("not_sent"))
            out << QStringLiteral("this PC refused to send %1: its firewall or security software "
                                  "stops it")
                       .arg(n);
        else if (kind == QLatin1String("intercepted"))
            out << QStringLiteral("%1 %2 a sign-in page of this network, not the server")
                       .arg(n, verb(names, "reaches", "reach"));
        else
            out << QStringLiteral("%1 failed (the details say how)").arg(n);
    }
    // Put last, after what the VPN's own ways showed. If an echo passed somewhere, the failed
    // ports are worth naming, as in "on UDP 1194 and on TCP 443"; if none did, the ports tell
    // nothing and the server as a whole is named.
    if (!echoPorts.isEmpty())
        out << (echoPassed ? QStringLiteral("the check-up server's echo got no answer on %1")
                                 .arg(portWords(echoPorts))
                           : QStringLiteral("the check-up server answered none of its echoes"));
    return out;
}

// What to do when no way works, from what stopped them: the first that
// applies is the one a customer can act on soonest.
QString nextStep(const QList<Group> &groups, const AnswerInput &in)
{
    // Asks about the deciding way of each stopped group. A stop on another member, or in a group
    // that works through a better server, does not lead to a step.
    auto any = [&](auto pred) {
        return std::any_of(groups.begin(), groups.end(), [&](const Group &g) {
            return g.status == Status::Problem && pred(g.way);
        });
    };
    // What affects the whole network or PC comes before what affects single ways: while a sign-in
    // page or a wrong clock stands in the way, changing a VPN setting would not help.
    if (in.path.portal)
        return QStringLiteral("sign in on this network's page in your browser, then run the "
                              "check-up again");
    // clockProblem returns an empty text for an offset within the limit, so it serves as the test
    // here and the limit is kept in one place.
    if (in.path.clockOffsetMs && !clockProblem(*in.path.clockOffsetMs).isEmpty())
        return QStringLiteral("set this PC's clock right, then run the check-up again");
    if (any([](const Way &w) { return w.stop == S::LocalRefused; }))
        return QStringLiteral("allow the VPN in this PC's firewall or security software, then "
                              "run the check-up again");
    // Placed before the login step because it tells the customer not to connect yet.
    if (any([](const Way &w) { return w.cause == QLatin1String("certificate_mismatch"); }))
        return QStringLiteral("send this report to the provider before you connect");
    if (any([](const Way &w) { return w.cause == QLatin1String("auth_failed"); }))
        return QStringLiteral("check the account's username, password and certificate with the "
                              "provider: its server refused the login");
    if (any([](const Way &w) { return w.stop == S::TooLarge; }))
        return QStringLiteral("set a smaller packet size (MTU 1280) in the VPN's settings, or use "
                              "OpenVPN over TCP");
    // Where a path trace located the stop, the step fits the place.
    for (const Group &g : groups) {
        // The groups come in rank order, so the first one with a located stop decides. An OpenVPN
        // way dropped past this network gives its step even when IPSec further down was dropped by
        // the router.
        if (g.status != Status::Problem)
            continue;
        if (g.way.stoppedAt == QLatin1String("this_network"))
            return QStringLiteral("your own router or this network drops %1: let it through in "
                                  "the router's settings, ask this network's administrator, or "
                                  "use another network (a phone's hotspot, say)")
                .arg(g.name);
        if (g.way.stoppedAt == QLatin1String("on_the_way"))
            return QStringLiteral("something past this network (its internet provider, or "
                                  "further) drops %1: use another VPN protocol or port, or another "
                                  "network (a phone's hotspot, say)")
                .arg(g.name);
    }
    // Outside the loop on purpose: a stop at the server is used just when no group was stopped
    // nearer, where the customer can do something about it.
    if (any([](const Way &w) { return w.stoppedAt == QLatin1String("server"); }))
        return QStringLiteral(
            "send this report to the provider: the packets get as far as its server, "
            "which does not answer them");
    for (const Group &g : groups) {
        // Reached for proven blocks that no path trace located, so the advice names the network
        // without naming the router.
        if (g.status == Status::Problem && g.way.networkProven)
            return QStringLiteral("use another network (a phone's hotspot, say), or ask this "
                                  "network's administrator to let %1 through")
                .arg(g.name);
    }
    if (any([](const Way &w) { return w.stop == S::ServerRefused; }))
        return QStringLiteral("run the check-up again in a few minutes");
    // No step of its own, as actionsOf already has the advice on name lookups; withTail then takes
    // the first action as the next step.
    if (in.path.lookupFailed)
        return {};
    // For stops with no proven cause: another network is suggested as a test that tells the two
    // cases apart, not as a cure.
    return QStringLiteral("run the check-up again in a few minutes; if it stays so, try another "
                          "network (a phone's hotspot, say) to learn whether this one is the "
                          "cause, and send this report to the provider");
}

// What the customer must do whatever gets through.
QStringList actionsOf(const AnswerInput &in)
{
    // The order matters: without a step from nextStep, withTail makes the first action the next
    // one. Faults that stop everything come first and packet loss last. Any entry also keeps the
    // state from being Pass.
    QStringList actions;
    if (in.path.lookupFailed)
        actions << QStringLiteral("name lookups fail on this network (%1 did not resolve): "
                                  "check this PC's network settings, or try another network")
                       .arg(in.serverName.isEmpty() ? QStringLiteral("the check-up server")
                                                    : in.serverName);
    if (in.path.portal)
        actions << QStringLiteral("a sign-in page of this network stands in the way: open a web "
                                  "page in your browser and sign in first");
    if (in.path.tlsIntercepted)
        actions << QStringLiteral("this network opens encrypted connections on the way (a TLS "
                                  "inspecting firewall): ask its administrator to let the VPN "
                                  "through unopened");
    // An unset offset means the clock was not compared and says nothing; an empty text means it is
    // within the limit.
    if (in.path.clockOffsetMs) {
        if (const QString clock = clockProblem(*in.path.clockOffsetMs); !clock.isEmpty())
            actions << clock;
    }
    // The test uses the exact figure and just the text is rounded: 9.9 percent is not mentioned,
    // 12.5 reads as 13.
    if (in.path.lossPercent && *in.path.lossPercent >= 10)
        actions << QStringLiteral("this network lost %1% of the test packets: VPN connections "
                                  "may be slow or drop")
                       .arg(qRound(*in.path.lossPercent));
    return actions;
}

// Why a verdict row that passed is in doubt: the VPN's own packets, tried
// on its ways, did not get through where the echo did.
QString protocolDoubt(const QList<Way> &ways, Way::Protocol protocol)
{
    QStringList texts;
    bool works = false;
    for (const Way &w : ways) {
        // Unmeasured ways prove nothing against the echo, so they cannot raise a doubt.
        if (w.protocol != protocol || !measured(w))
            continue;
        if (w.cause == QLatin1String("own_address"))
            continue;
        // The row passed on its echo; another echo cannot speak for the VPN's own packets.
        if (w.echo)
            continue;
        works = works || w.works();
        if (statusOf(w) == Status::Problem)
            texts << w.text;
    }
    // One working way is enough to clear the doubt, even when others of the same protocol were
    // stopped.
    if (works || texts.isEmpty())
        return {};
    return QStringLiteral("The echo passed, but the VPN's own handshake did not: ") +
           texts.join(QLatin1Char(' '));
}

} // namespace

QString Answer::stateKey(State state)
{
    switch (state) {
    case State::Pass:
        return QStringLiteral("pass");
    case State::Warn:
        return QStringLiteral("warn");
    case State::Fail:
        break;
    }
    return QStringLiteral("fail");
}

QString clockProblem(double offsetMs)
{
    // An offset of exactly the limit still passes. Past it, an offset of -7,200,000 ms gives "2 h
    // fast".
    if (std::abs(offsetMs) <= kClockLimitMs)
        return {};
    // The offset is what the clock must add: positive means it runs behind.
    return QStringLiteral("This PC's clock is %1 %2: VPN logins will fail until it is set right")
        .arg(durationWords(offsetMs),
             offsetMs < 0 ? QStringLiteral("fast") : QStringLiteral("slow"));
}

// Corrects each way for what the path measurement showed and returns copies in the same order, one
// for each way given. The rules exclude one another and the first that fits wins, so a way gets at
// most one new stop. It must run before groupsOf, which reads the status from these fields.
QList<Way> judgeWays(const QList<Way> &ways, const Path &path)
{
    QList<Way> out;
    for (Way w : ways) {
        // Service ways are not VPN traffic, so the packet size rule leaves them alone.
        const bool vpn = w.protocol != Way::Protocol::Service;
        // Both conditions are needed: a loopback address by itself may be what was meant, but
        // after a failed lookup the result tells nothing about the network. The text is replaced
        // here, while the other rules add to it.
        if (path.lookupFailed && QHostAddress(w.host).isLoopback()) {
            w.evidence = E::NotMeasured;
            w.stop = S::NotMeasured;
            // answerFor looks for this cause again, to doubt the passed rows and to keep the way
            // out of the unfinished list.
            w.cause = QStringLiteral("own_address");
            w.networkProven = false;
            w.text = QStringLiteral("Not measured: the check-up server's name did not resolve, so "
                                    "%1 was tried on this PC's own address (%2).")
                         .arg(wayName(w), w.host);
        } else if (path.portal && w.proto == QLatin1String("tcp") && w.port == 80 &&
                   w.evidence <= E::PortOpen && w.stop == S::None) {
            // The evidence is taken back as well, so this answer does not count as a passed echo.
            // Ways with more evidence than an open port are not touched.
            w.evidence = E::None;
            w.stop = S::Intercepted;
            w.cause = QStringLiteral("portal");
            w.text += QStringLiteral(" A sign-in page of this network answers TCP 80, so that "
                                     "answer may be the page's, not the server's.");
        } else if (vpn && path.udpLimitBytes && *path.udpLimitBytes < kVpnUdpBytes &&
                   w.proto == QLatin1String("udp") && w.stop == S::None &&
                   w.evidence >= E::PortOpen) {
            // Just the stop changes: the small packet did get through, so the evidence stays and
            // still counts as a passed echo. A limit equal to kVpnUdpBytes is enough, and an
            // unmeasured limit changes nothing.
            w.stop = S::TooLarge;
            w.cause = QStringLiteral("too_large");
            w.text += QStringLiteral(" This network drops UDP packets larger than %1 bytes "
                                     "without a word; the VPN's full-size packets need %2.")
                          .arg(*path.udpLimitBytes)
                          .arg(kVpnUdpBytes);
        }
        out.append(w);
    }
    return out;
}

Answer answerFor(const AnswerInput &in)
{
    Answer answer;
    // A copy, since the proxy case below adds a way of its own.
    QList<Way> ways = in.ways;
    // Through a proxy the check-up knows only that the proxy opened its
    // tunnels to the check-up server.
    if (in.path.viaProxy && in.openvpn.passed) {
        // Marked as an echo with an open port and no stop, which is all the proxy's tunnel proves.
        // As an echo it gives way in groupsOf to any OpenVPN way that the deep check measured.
        Way w;
        w.protocol = Way::Protocol::OpenVpn;
        w.proto = QStringLiteral("tcp");
        w.evidence = E::PortOpen;
        w.stop = S::None;
        w.echo = true;
        w.text = QStringLiteral("The proxy opened a tunnel to the check-up server.");
        ways.append(w);
    }
    // Everything below reads answer.ways and not in.ways, so that headline, problems and doubts
    // agree with the corrected ways.
    answer.ways = judgeWays(ways, in.path);

    const QList<Group> groups = groupsOf(answer.ways);
    const QStringList works = namesOf(groups, Status::Works);
    const QStringList open = namesOf(groups, Status::Open);
    const QStringList unmeasured = namesOf(groups, Status::NotMeasured);
    // Whether any echo of the check-up passed, alone or under a deep way.
    const bool echoPassed = std::any_of(answer.ways.begin(), answer.ways.end(), [](const Way &w) {
        // A deep way counts at exactly PortOpen, where the echo is what it has to show. The result
        // does no more than choose between the two echo phrases in problemsOf.
        return w.echo ? w.evidence == E::PortOpen && w.stop != S::Intercepted
                      : w.evidence == E::PortOpen;
    });
    QStringList problems = problemsOf(groups, echoPassed);
    // Counts as a problem, so a check-up through a proxy is never a Pass, even when every group it
    // has works.
    if (in.path.viaProxy)
        problems << QStringLiteral("through a web proxy only OpenVPN over TCP can be checked: "
                                   "IPSec, WireGuard and OpenVPN over UDP cannot pass one");
    // Ways the deep check began and did not judge: said, and never a pass.
    QStringList unfinished, unresolved;
    for (const Way &w : std::as_const(answer.ways)) {
        if (w.echo || w.protocol == Way::Protocol::Service || w.stop != S::NotMeasured)
            continue;
        // A failed name lookup is told apart from lack of time, because running the check-up again
        // helps just the latter.
        QStringList &list = w.cause == ProbeCause::Lookup ? unresolved : unfinished;
        // Own-address ways are left out since the lookup action already covers them. Two unjudged
        // IPSec ports share a group name and are listed once.
        if (w.cause != QLatin1String("own_address") && !list.contains(groupName(w)))
            list << groupName(w);
    }
    QStringList actions = actionsOf(in);
    if (!unfinished.isEmpty())
        actions.prepend(QStringLiteral("%1 did not finish before the deep check ended, so "
                                       "nothing is known of it yet: run the check-up again")
                            .arg(joinWords(unfinished)));
    // Put in front after the unfinished ways, so it ends up first of all and becomes the next step
    // when no other is given.
    if (!unresolved.isEmpty())
        actions.prepend(QStringLiteral("%1 could not be tried: the name of its server did not "
                                       "resolve")
                            .arg(joinWords(unresolved)));
    // groupsOf drops service ways, so they are looked up here directly; the result matters just
    // when no VPN group works or is open.
    const bool serviceOpen = std::any_of(answer.ways.begin(), answer.ways.end(), [](const Way &w) {
        return w.protocol == Way::Protocol::Service && w.works();
    });
    const QString service =
        in.serviceName.isEmpty() ? QStringLiteral("the service") : in.serviceName;
    // Built once problems and actions are final; withTail reads all three by reference, so later
    // additions would be missing from the text.
    const QString tail = sentences(problems + actions);
    answer.working = works;
    answer.open = open;
    // Fills headline, next and details and returns the full text. With problem P, actions A1 and
    // A2 and no step, next is A1, details are P and A2, and the text has all three. With a step,
    // that becomes next and both actions stay in the details. Branches that do not call it must
    // set the text themselves.
    auto withTail = [&](const QString &opening, const QString &step = {}) {
        answer.headline = sentence(opening);
        QStringList rest = problems + actions;
        if (!step.isEmpty()) {
            answer.next = sentence(step);
        } else if (!actions.isEmpty()) {
            answer.next = sentence(actions.first());
            rest.removeOne(actions.first());
        }
        answer.details = sentences(rest);
        QString text = sentence(opening);
        if (!tail.isEmpty())
            text += QLatin1Char(' ') + tail;
        if (!step.isEmpty())
            text += QLatin1Char(' ') + sentence(QStringLiteral("next: ") + step);
        return text;
    };

    using State = Answer::State;
    const bool untested = !in.openvpn.tested || !in.ipsec.tested || !in.service.tested;
    // The branches run from reasons not to judge at all, through what works and what is open, down
    // to failure; the first that fits decides. Without a server the measurements say nothing about
    // the VPN, so this comes before the rest.
    if (!in.serverConfigured) {
        answer.state = State::Warn;
        answer.text = QStringLiteral("No check-up server is set up for this program, so this "
                                     "check-up did not test your VPN service. Ask your VPN "
                                     "provider for the program's settings file.");
    } else if (in.cancelled || untested) {
        // A cancelled run tells what worked so far but lists no problems: they would read as a
        // verdict on a check that did not end.
        answer.state = State::Warn;
        answer.text = works.isEmpty()
                          ? QStringLiteral("The check-up was not finished: it was cancelled. Run "
                                           "it again for an answer.")
                          : QStringLiteral("The check-up was not finished: it was cancelled; so "
                                           "far %1 got through. Run it again for the full answer.")
                                .arg(joinWords(works));
    } else if (!works.isEmpty()) {
        const bool clean = problems.isEmpty() && actions.isEmpty();
        // One stopped way or one pending action is enough for Warn, although the VPN works.
        answer.state = clean ? State::Pass : State::Warn;
        // works.first() is the best-ranked way. With TCP 443 and IPSec working, both are named and
        // the customer is told to use OpenVPN over TCP 443.
        QString opening = clean ? QStringLiteral("The VPN will work here: %1 %2 through")
                                      .arg(joinWords(works), verb(works, "gets", "get"))
                                : QStringLiteral("The VPN works here with %1: use %2 now")
                                      .arg(joinWords(works), works.first());
        // Ports open for a protocol none of whose ways was shown to work.
        QStringList alsoOpen;
        for (const Group &g : groups) {
            // Compared by protocol and not by group: once OpenVPN works on TCP 443, an open UDP
            // 1194 adds nothing, while an open IPSec is still mentioned. This remark does not
            // change the state.
            const bool protocolWorks =
                std::any_of(groups.begin(), groups.end(), [&](const Group &o) {
                    return o.protocol == g.protocol && o.status == Status::Works;
                });
            if (g.status == Status::Open && !protocolWorks)
                alsoOpen << g.name;
        }
        if (!alsoOpen.isEmpty())
            opening += QStringLiteral(". The ports of %1 are open too; the VPN's own handshake "
                                      "was not tried there")
                           .arg(nameWords(alsoOpen));
        answer.text = withTail(opening);
    } else if (!open.isEmpty()) {
        const bool clean = problems.isEmpty() && actions.isEmpty();
        // Can be Pass without any handshake having been tried; the wording below says so.
        answer.state = clean ? State::Pass : State::Warn;
        // The state looks at problems and actions, the wording at problems alone: with packet loss
        // as the one finding, the ports are still told as open, but under Warn.
        answer.text =
            problems.isEmpty()
                ? withTail(QStringLiteral("The ports the VPN uses are open here: %1. The VPN's "
                                          "own handshake was not tried")
                               .arg(nameWords(open)))
                : withTail(QStringLiteral("Only some ways are open here: use %1 (its port is "
                                          "open; the VPN's own handshake was not tried)")
                               .arg(open.first()));
    } else if (problems.isEmpty() && !unmeasured.isEmpty()) {
        // Nothing was judged: the probes were cut short, or went to this
        // PC's own address.
        answer.state = in.path.lookupFailed ? State::Fail : State::Warn;
        // After a failed lookup the opening stays short because the reason follows among the
        // actions. Otherwise the groups that were not measured are named.
        answer.text = in.path.lookupFailed
                          ? withTail(QStringLiteral("The VPN could not be checked here"))
                          : withTail(QStringLiteral("The check-up was not finished: %1 could not "
                                                    "be measured before it ended. Run it again")
                                         .arg(joinWords(unmeasured)));
    } else if (serviceOpen) {
        // Warn and not Fail, since the network does let something through to the service.
        answer.state = State::Warn;
        answer.text = withTail(QStringLiteral("No VPN protocol got through here: only the "
                                              "connection to %1 itself did")
                                   .arg(service),
                               nextStep(groups, in));
    } else {
        answer.state = State::Fail;
        // Also true when there are no groups at all, which gives the wording about the service
        // instead of one about VPN ways.
        const bool echoesOnly =
            std::all_of(groups.begin(), groups.end(), [](const Group &g) { return g.echoOnly; });
        // Said as measured: what did not get through, never a forecast.
        answer.text = withTail(
            echoesOnly || problems.isEmpty()
                ? QStringLiteral("Nothing %1 offers gets through this network").arg(service)
                : QStringLiteral("No way to the VPN got through here"),
            nextStep(groups, in));
    }

    // The branches for a missing server and an unfinished run skip withTail, so their whole text
    // serves as the headline.
    if (answer.headline.isEmpty())
        answer.headline = answer.text;
    // Doubts on the verdict rows that passed.
    const QString ownAddress =
        in.path.lookupFailed &&
                std::any_of(answer.ways.begin(), answer.ways.end(),
                            [](const Way &w) { return w.cause == QLatin1String("own_address"); })
            ? QStringLiteral("The check-up server's name did not resolve: the echoes reached this "
                             "PC's own address, not the server.")
            : QString();
    // The order here is also the index into answer.doubts, so the two must stay in step.
    const AnswerInput::Verdict *verdicts[3] = {&in.openvpn, &in.ipsec, &in.service};
    // Just two entries, as the service row has no protocol of its own; the row < 2 test below
    // keeps the index in range.
    const Way::Protocol protocols[2] = {Way::Protocol::OpenVpn, Way::Protocol::Ipsec};
    for (size_t row = 0; row < 3; ++row) {
        if (!verdicts[row]->passed)
            continue;
        // The first reason found stays, since each later one is tried just when doubt is still
        // empty. An echo that reached this PC itself makes any other doubt pointless.
        QString doubt = ownAddress;
        if (doubt.isEmpty() && row < 2)
            doubt = protocolDoubt(answer.ways, protocols[row]);
        // Comes before the test for opened connections: a sign-in page explains the answer more
        // directly and is something the customer can act on.
        if (doubt.isEmpty() && row == 2 && in.path.portal)
            doubt = QStringLiteral("A sign-in page of this network answered: the connection may "
                                   "reach it, not the service.");
        if (doubt.isEmpty() && row == 2 && in.path.tlsIntercepted)
            doubt = QStringLiteral("Something on this network opens encrypted connections on TCP "
                                   "443: the connection reaches it, not the service unopened.");
        answer.doubts[row] = doubt;
    }
    return answer;
}

QString nextStepFor(const Way &way, const AnswerInput &input)
{
    // Judged as in answerFor, so the step for one way fits the full answer. One way goes in and
    // one comes out, so first() is valid.
    const QList<Way> judged = judgeWays({way}, input.path);
    // A group of one, since nextStep reads groups. rank stays at its default because nextStep does
    // not look at it.
    Group g;
    g.name = groupName(judged.first());
    g.protocol = judged.first().protocol;
    g.way = judged.first();
    g.members = judged;
    g.echoOnly = judged.first().echo;
    g.status = statusOf(judged.first());
    // nextStep would give its general advice even for a way that works or was not measured, so
    // those leave here.
    if (g.status != Status::Problem)
        return {};
    // Conditions of the whole path still come first: behind a sign-in page the step is to sign in,
    // whatever stopped this way. The result can be empty after a failed lookup.
    return sentence(nextStep({g}, input));
}

} // namespace Deep
