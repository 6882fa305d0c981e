// The loss verdict as a table: what was measured goes in, the finding and its
// words come out. No loss figure when no echo ever came back, and no "lost"
// for an answer that never came at all.

#include <QJsonObject>
#include <QTest>

#include "deep/ip/echo.h"
#include "support/renderingwords.h"

using namespace Deep;
using namespace Deep::Ip;

// Fills a LossVerdict by hand for each table row and checks the single row, the finding and the
// words that render() makes of it, with no socket involved.
class TestVerdicts : public QObject
{
    Q_OBJECT
private slots:
    void loss_data();
    void loss();
};

void TestVerdicts::loss_data()
{
    QTest::addColumn<bool>("measured");
    QTest::addColumn<int>("lost");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("state");
    QTest::addColumn<QJsonValue>("lossPercent");
    QTest::addColumn<QString>("says");
    const QJsonValue null(QJsonValue::Null);
    QTest::newRow("all back") << true << 0 << QString() << 1 << QJsonValue(0.0) << "0 of 20";
    // Percentages are taken of the 20 echoes loss() sets as sent: 1 lost gives 5 and still passes,
    // 6 lost give 30 and fail.
    QTest::newRow("one lost still passes")
        << true << 1 << QString() << 1 << QJsonValue(5.0) << "1 of 20";
    QTest::newRow("a lossy path") << true << 6 << "timeout" << 0 << QJsonValue(30.0)
                                  << "About 30 % of the packets";
    // lost is 0 here too, so measured is what separates this from a perfect path: the finding must
    // be null, not 0.
    QTest::newRow("nothing back: no loss figure")
        << false << 0 << "timeout" << 0 << null << "no answer to 20 echoes";
    QTest::newRow("no route: no loss figure")
        << false << 0 << "unreachable" << 0 << null << "no answer to 20 echoes";
}

void TestVerdicts::loss()
{
    QFETCH(bool, measured);
    QFETCH(int, lost);
    QFETCH(QString, cause);
    QFETCH(int, state);
    QFETCH(QJsonValue, lossPercent);
    QFETCH(QString, says);
    LossVerdict v;
    v.target = QStringLiteral("192.0.2.1");
    v.port = 1194;
    v.measured = measured;
    // Fixed for all rows; the percentages and the "of 20" texts in the table depend on it.
    v.sent = 20;
    v.lost = lost;
    v.medianMs = 12.5;
    v.cause = {cause, QStringLiteral("What the socket saw.")};
    const Rendering r = render(v);
    QCOMPARE(r.rows.size(), 1);
    QCOMPARE(r.rows[0].state, state);
    // A passing row must drop the cause even though the verdict carries a detail text.
    QCOMPARE(r.rows[0].cause, state == 1 ? QString() : cause);
    QCOMPARE(r.findings.value(QStringLiteral("loss_percent")), lossPercent);
    QVERIFY2(wordsOf(r).contains(says), qPrintable(wordsOf(r)));
    if (!measured)
        QVERIFY(!wordsOf(r).contains(QLatin1String("are lost")));
}

// Needs only a QCoreApplication, as nothing here is drawn.
QTEST_GUILESS_MAIN(TestVerdicts)
#include "tst_verdict.moc"
