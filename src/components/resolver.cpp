#include "components/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include "components/socketerror.h"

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

Result lookup(const QString &name)
{
    Result result;
    if (isDottedIPv4(name, &result.address))
        return result;

    const QString lower = name.toLower();
    const QString bare = lower.endsWith(QLatin1Char('.')) ? lower.chopped(1) : lower;
    if (bare.isEmpty() || bare == QLatin1String("invalid") ||
        bare.endsWith(QLatin1String(".invalid"))) {
        result.error = SocketError::HostNotFound;
        return result;
    }
    if (bare == QLatin1String("localhost") || bare.endsWith(QLatin1String(".localhost"))) {
        result.address = QStringLiteral("127.0.0.1");
        return result;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    const QByteArray host = name.toUtf8();
    const int rc = getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (rc != 0) {
        result.error = SocketError::fromAddrInfo(rc);
        if (result.error == 0)
            result.error = SocketError::HostNotFound;
        return result;
    }
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            char buf[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, buf,
                      sizeof buf);
            result.address = QString::fromLatin1(buf);
            break;
        }
    }
    freeaddrinfo(list);
    if (result.address.isEmpty())
        result.error = SocketError::NoData;
    return result;
}

void lookupAsync(QObject *context, const QString &name, std::function<void(const Result &)> done)
{
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, name, done = std::move(done)] {
        const Result result = lookup(name);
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
