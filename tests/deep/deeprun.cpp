// The deep check on its own, for the lab: reads [DEEPCHECK] from a settings
// file, runs the engine against the server named on the command line and
// prints the outcome as JSON, in the form the CLI gives it under "deep",
// "findings" and "summary".
//
//   vpncheckup-deeprun --config FILE --server NAME [--server-ip ADDRESS]

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include "deep/engine.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Deep::Request request;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--config"))
            request.settings = Deep::Settings::read(args[i + 1]);
        else if (args[i] == QLatin1String("--server"))
            request.serverName = args[i + 1];
        else if (args[i] == QLatin1String("--server-ip"))
            request.serverIP = args[i + 1];
    }
    request.programDir = QCoreApplication::applicationDirPath();

    Deep::Engine engine;
    QObject::connect(&engine, &Deep::Engine::finished, &app, [&] {
        QJsonArray rows;
        for (const Deep::Row &r : engine.rows()) {
            QJsonObject o{{QStringLiteral("id"), r.id},
                          {QStringLiteral("state"), r.state},
                          {QStringLiteral("text"), r.text}};
            if (!r.cause.isEmpty())
                o[QStringLiteral("cause")] = r.cause;
            if (!r.detail.isEmpty())
                o[QStringLiteral("detail")] = r.detail;
            rows.append(o);
        }
        const QJsonObject doc{
            {QStringLiteral("deep"), rows},
            {QStringLiteral("findings"), engine.findings()},
            {QStringLiteral("summary"), QJsonArray::fromStringList(engine.summary())}};
        QTextStream(stdout) << QJsonDocument(doc).toJson();
        app.exit(0);
    });
    engine.start(request);
    return app.exec();
}
