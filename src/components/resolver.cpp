/*
 * Turns a host text into addresses of one family and tells whether an address can be routed to. A
 * lookup tries the literal forms first, then the reserved names, and asks the system's resolver
 * last. Failures come back as a code in the result, with no address set. The asynchronous form
 * runs that same lookup on a pool thread and posts the result back through the application object.
 */
#include "components/resolver.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include "components/sockapi.h"
#include "components/socketerror.h"
#include "components/wsocket_sys.h"

namespace Resolver {

bool isDottedIPv4(const QString &text, QString *normalized)
{
    const QByteArray bytes = text.toLatin1();
    in_addr addr{};
    if (text.isEmpty() || text.size() > 15 || inet_pton(AF_INET, bytes.constData(), &addr) != 1)
        return false;
    if (normalized) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr, buf, sizeof buf);
        *normalized = QString::fromLatin1(buf);
    }
    return true;
}

bool isIPv6Literal(const QString &text, QString *normalized, bool *linkLocal)
{
    QString bare = text.trimmed();
    // Brackets go before the scope id: cutting "[fe80::1%eth0]" at "%" first would lose the
    // closing bracket and leave "[fe80::1", which inet_pton refuses.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    // The scope id names an interface of this PC; the address is what counts.
    if (const qsizetype percent = bare.indexOf(QLatin1Char('%')); percent >= 0)
        bare.truncate(percent);
    in6_addr addr{};
    const QByteArray bytes = bare.toLatin1();
    // 45 is the longest IPv6 text, one with a dotted IPv4 tail. "[]" is empty by now and is
    // refused here, before either output is written.
    if (bare.isEmpty() || bare.size() > 45 || inet_pton(AF_INET6, bytes.constData(), &addr) != 1)
        return false;
    if (normalized) {
        char buf[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &addr, buf, sizeof buf);
        *normalized = QString::fromLatin1(buf);
    }
    if (linkLocal)
        *linkLocal = IN6_IS_ADDR_LINKLOCAL(&addr);
    return true;
}

Result lookup(const QString &name)
{
    return lookup(name, Family::IPv4);
}

Result lookup(const QString &name, Family family)
{
    const bool v6 = family == Family::IPv6;
    Result result;
    auto done = [&result](const QString &address) {
        result.address = address;
        result.addresses = {address};
        return result;
    };
    QString literal;
    // An address of the other family is not caught here; it goes on to getaddrinfo, which is held
    // to the family asked for.
    if (!v6 && isDottedIPv4(name, &literal))
        return done(literal);
    if (bool linkLocal = false; v6 && isIPv6Literal(name, &literal, &linkLocal)) {
        if (!linkLocal)
            return done(literal);
        result.error = SocketError::NoData;
        return result;
    }

    const QString lower = name.toLower();
    // One final dot is dropped for the comparisons below, so "LocalHost." matches "localhost".
    // getaddrinfo still gets the name as typed.
    const QString bare = lower.endsWith(QLatin1Char('.')) ? lower.chopped(1) : lower;
    if (bare.isEmpty() || bare == QLatin1String("invalid") ||
        bare.endsWith(QLatin1String(".invalid"))) {
        result.error = SocketError::HostNotFound;
        return result;
    }
    if (bare == QLatin1String("localhost") || bare.endsWith(QLatin1String(".localhost")))
        return done(v6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));

    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    const QByteArray host = name.toUtf8();
    // On Windows getaddrinfo fails until Winsock has been initialised, so this comes first.
    WSocketSys::startup();
    const int rc = getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (rc != 0) {
        result.error = SocketError::fromAddrInfo(rc);
        // A code that maps to 0 would read as success with no address.
        if (result.error == 0)
            result.error = SocketError::HostNotFound;
        return result;
    }
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (!v6 && ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, buf,
                      sizeof buf);
        } else if (v6 && ai->ai_family == AF_INET6) {
            const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
            // Only meaningful on one link of this PC: never somewhere to send a
            // check to, whatever DNS says.
            if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_V4MAPPED(&a))
                continue;
            inet_ntop(AF_INET6, &a, buf, sizeof buf);
        } else {
            continue;
        }
        const QString address = QString::fromLatin1(buf);
        if (!result.addresses.contains(address))
            result.addresses.append(address);
    }
    freeaddrinfo(list);
    // The list can be empty although getaddrinfo succeeded, for example when an IPv6 answer held
    // link-local addresses alone.
    if (result.addresses.isEmpty())
        result.error = SocketError::NoData;
    else
        result.address = result.addresses.first();
    return result;
}

// Takes literals only: a host name gives false without being looked up, and so does a socket that
// cannot be opened.
bool hasRoute(const QString &address)
{
    QString text;
    bool ipv6 = false;
    if (!isDottedIPv4(address, &text)) {
        if (!isIPv6Literal(address, &text))
            return false;
        ipv6 = true;
    }
    int error = 0;
    const qintptr handle = WSocketSys::open(true, ipv6, &error);
    if (handle == WSocketSys::InvalidHandle)
        return false;
    // A UDP connect only picks the route and the source address.
    const bool routed = WSocketSys::connectTo(handle, text, 9) == 0;
    WSocketSys::close(handle, false, 0);
    return routed;
}

void lookupAsync(QObject *context, const QString &name, std::function<void(const Result &)> done,
                 Family family)
{
    // The guard turns null when context is destroyed. It is tested at delivery, on the application
    // object's thread, so context should live on that thread. With a null context done never runs.
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, name, family, done = std::move(done)] {
        const Result result = lookup(name, family);
        // Hand the answer to the context's thread; it is dropped if the
        // context has gone meanwhile.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, result, done] {
                if (guard)
                    done(result);
            },
            Qt::QueuedConnection);
    });
}

} // namespace Resolver
