// The headline answer above the result list, the line of the step under way,
// and the list following the run as it grows.

#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include "components/sntp.h"
#include "forms/U_main.h"

namespace {

// The members point to string literals, so a Look can be returned and copied without anyone owning
// the text.
struct Look
{
    const char *background;
    const char *border;
    const char *icon;
};

// No state covers both a window that has run nothing yet and a run under way: both get the neutral
// look. Fail leaves the switch by its break, so the last return serves it and any value without a
// case, and every path returns a Look.
Look lookOf(const std::optional<Deep::Answer::State> &state)
{
    if (!state)
        return {"#f3f5f8", "#c5cbd3", ":/icons/info.svg"};
    switch (*state) {
    case Deep::Answer::State::Pass:
        return {"#e9f6ea", "#5aa862", ":/icons/passed.svg"};
    case Deep::Answer::State::Warn:
        return {"#fff6dc", "#e0a800", ":/icons/warning.svg"};
    case Deep::Answer::State::Fail:
        break;
    }
    return {"#fdecec", "#d35454", ":/icons/failed.svg"};
}

// Keeps a list's last column as wide as what its viewport leaves it, and
// each row as tall as its wrapped text.
class FitTextColumn : public QObject
{
public:
    // The list is also the QObject parent, so the filter is destroyed with the list and m_list
    // cannot outlive it.
    explicit FitTextColumn(QTreeWidget *list) : QObject(list), m_list(list) {}

    // Measures the text of column 1 wrapped at that column's present width and stores the height
    // as the size hint of column 0. Call it after the text is set and again when the width
    // changes, as the hint does not follow by itself. A row that is in no tree has no font or
    // width to measure with and is left alone.
    static void fitRow(QTreeWidgetItem *row)
    {
        QTreeWidget *list = row->treeWidget();
        if (!list)
            return;
        // A child row loses one indentation as well: with a column of 400 and an indentation of
        // 20, a top row wraps at 388 and its child at 368. The floor of 100 keeps the width usable
        // while the list is still very narrow.
        const int width =
            qMax(100, list->columnWidth(1) - 12 - (row->parent() ? list->indentation() : 0));
        const int text = list->fontMetrics()
                             .boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, row->text(1))
                             .height();
        // The taller of icon and text decides. With a 16 pixel icon, one text line of 15 pixels
        // gives max(20, 23) = 23, and three lines of 15 give max(20, 53) = 53.
        row->setSizeHint(
            0, QSize(list->iconSize().width() + 8, qMax(list->iconSize().height() + 4, text + 8)));
    }

protected:
    // Only watches: it returns false on every path, so the viewport still handles its own resize.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::Resize)
            return false;
        const int last = m_list->columnCount() - 1;
        int used = 0;
        for (int c = 0; c < last; ++c)
            used += m_list->columnWidth(c);
        // What the other columns leave goes to the last one: a viewport of 500 with a first column
        // of 30 gives 470. Below 100 the column stops shrinking.
        const int width = qMax(100, m_list->viewport()->width() - used);
        // A resize that changes only the height ends here, as the row heights depend on the width
        // alone.
        if (width == m_list->columnWidth(last))
            return false;
        m_list->setColumnWidth(last, width);
        // The rows' heights follow the new width of their text.
        for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
            // Two levels are visited, the top rows and their children. Rows nested deeper would
            // keep the height of the old width.
            QTreeWidgetItem *top = m_list->topLevelItem(i);
            fitRow(top);
            for (int c = 0; c < top->childCount(); ++c)
                fitRow(top->child(c));
        }
        m_list->doItemsLayout();
        return false;
    }

private:
    QTreeWidget *m_list;
};

} // namespace

// Gives the other files of this class a way to the helper, which is local to this file.
// showDetailsHead needs it after it changes a row's text.
void TForm_Main::fitRowHeight(QTreeWidgetItem *row)
{
    FitTextColumn::fitRow(row);
}

// Any state without a case of its own, 1 among them, reads as passed, so a new state needs its
// case here.
QString TForm_Main::reportPrefix(int state)
{
    switch (state) {
    case 0:
        return QStringLiteral("FAILED: ");
    case StateInfo:
        return QStringLiteral("NOTE: ");
    case StateNotTested:
        return QStringLiteral("NOT TESTED: ");
    default:
        return QStringLiteral("PASSED: ");
    }
}

// Moves the existing list and settings panel into new containers and creates the labels and the
// timer that showAnswer and showProgress use. It therefore runs once, after the form's own widgets
// exist and before either of those is called; a second call would add the icons and the Help menu
// again.
void TForm_Main::setupAnswerPanel()
{
    // Icons are fetched by state number, as in ImageList1.value(StateDoubted), so the order of
    // these appends has to agree with the State constants.
    ImageList1 << QIcon(QStringLiteral(":/icons/info.svg"))
               << QIcon(QStringLiteral(":/icons/nottested.svg"))
               << QIcon(QStringLiteral(":/icons/warning.svg"));
    // A verdict row not yet measured shows grey, not the red of a failure.
    for (int row = 0; row < LV_Results->topLevelItemCount(); ++row)
        setVerdictIcon(row, 0, false);

    // The answer goes above the list, where the eye goes first.
    auto *column = new QWidget(Pnl_Main);
    column->setObjectName(QStringLiteral("LeftColumn"));
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(6);

    LblSettingsWarning = new QLabel(column);
    LblSettingsWarning->setObjectName(QStringLiteral("LblSettingsWarning"));
    LblSettingsWarning->setWordWrap(true);
    LblSettingsWarning->setStyleSheet(QStringLiteral(
        "QLabel { background: #fff6dc; border: 1px solid #e0a800; border-radius: 4px; "
        "padding: 6px; }"));
    // Stays hidden until showAnswer finds something in warnings().
    LblSettingsWarning->hide();
    layout->addWidget(LblSettingsWarning);

    PnlAnswer = new QFrame(column);
    PnlAnswer->setObjectName(QStringLiteral("PnlAnswer"));
    auto *row = new QHBoxLayout(PnlAnswer);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);
    LblAnswerIcon = new QLabel(PnlAnswer);
    LblAnswerIcon->setObjectName(QStringLiteral("LblAnswerIcon"));
    LblAnswerIcon->setFixedSize(32, 32);
    LblAnswerIcon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    LblAnswer = new QLabel(PnlAnswer);
    LblAnswer->setObjectName(QStringLiteral("LblAnswer"));
    LblAnswer->setWordWrap(true);
    LblAnswer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LblAnswer->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    QFont big = font();
    big.setPixelSize(14);
    big.setBold(true);
    LblAnswer->setFont(big);
    // The card: the answer at a glance, then what works now and the one
    // next step, then the rest of what was found in smaller type.
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(LblAnswer);
    // Makes a hidden line of the card but puts it in no layout: the addWidget calls below decide
    // the order. The label reads its text as HTML, so text from elsewhere has to be escaped before
    // it is set, as showAnswer does.
    auto cardLine = [this](const char *name, int pixels, bool bold) {
        auto *label = new QLabel(PnlAnswer);
        label->setObjectName(QLatin1String(name));
        label->setWordWrap(true);
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        QFont f = font();
        f.setPixelSize(pixels);
        f.setBold(bold);
        label->setFont(f);
        label->hide();
        return label;
    };
    LblWorking = cardLine("LblWorking", 13, false);
    LblNext = cardLine("LblNext", 13, false);
    LblAnswerMore = cardLine("LblAnswerMore", 12, false);
    lines->addWidget(LblWorking);
    lines->addWidget(LblNext);
    lines->addWidget(LblAnswerMore);
    row->addWidget(LblAnswerIcon, 0, Qt::AlignTop);
    row->addLayout(lines, 1);
    layout->addWidget(PnlAnswer);

    // The list leaves the main layout before the new column takes it over. Its stretch of 1 gives
    // it all the height that the warning and the card do not use.
    mainLayout->removeWidget(LV);
    LV->setParent(column);
    layout->addWidget(LV, 1);
    mainLayout->insertWidget(0, column, 1);

    // The settings and verdicts scroll rather than squeeze on a small screen.
    mainLayout->removeWidget(Panel1);
    auto *scroll = new QScrollArea(Pnl_Main);
    scroll->setObjectName(QStringLiteral("Panel1Scroll"));
    scroll->setWidget(Panel1);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area resizes the panel with itself, but not below this minimum of 440 pixels; in
    // a lower window the vertical scroll bar appears instead.
    Panel1->setMinimumHeight(248 + 56 + 136);
    // Room for the scroll bar is reserved from the start, so the panel keeps its width when the
    // bar appears: a panel of 260 and a bar of 17 give 277. This relies on Panel1 having a maximum
    // width of its own, as Qt's default is far wider than a screen.
    scroll->setFixedWidth(Panel1->maximumWidth() + scroll->verticalScrollBar()->sizeHint().width());
    mainLayout->addWidget(scroll);

    // The first column keeps its width, so FitTextColumn has only the last one to work out.
    LV->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    // Long lines wrap within the list's width: nothing is cut, nothing needs
    // a sideways scroll.
    // (The header is hidden, so its own stretching does not follow the
    // list's width: the text column is fitted on every resize.)
    LV->viewport()->installEventFilter(new FitTextColumn(LV));
    LV->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With uniform heights Qt would take one row's height for all, and the heights set by fitRow
    // would be lost.
    LV->setUniformRowHeights(false);
    LV->setWordWrap(true);
    LV->setTextElideMode(Qt::ElideNone);
    // The deep check's header opens and closes with a click; its words say
    // which it is.
    auto isDetails = [](QTreeWidgetItem *item) {
        // showDeepRows puts this id on the header row. A click on any other row does nothing here.
        return item && item->data(0, DeepIdRole).toString() == QLatin1String("details");
    };
    // Opening is left to the click handler below; Qt's own double click would toggle the row a
    // second time.
    LV->setExpandsOnDoubleClick(false);
    connect(LV, &QTreeWidget::itemClicked, this, [isDetails](QTreeWidgetItem *item) {
        if (isDetails(item))
            item->setExpanded(!item->isExpanded());
    });
    // Listening to both signals keeps the arrow right however the row was opened: by click, by
    // keyboard or by setExpanded.
    for (auto signal : {&QTreeWidget::itemExpanded, &QTreeWidget::itemCollapsed}) {
        connect(LV, signal, this, [this, isDetails](QTreeWidgetItem *item) {
            if (isDetails(item))
                showDetailsHead(item);
        });
    }

    // Help beside the program's own menu.
    QMenu *help = MainMenu1->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("HelpMenu"));
    QAction *about = help->addAction(QStringLiteral("About vpncheckup"));
    about->setObjectName(QStringLiteral("AboutAction"));
    connect(about, &QAction::triggered, this, &TForm_Main::showAbout);

    m_progressTimer = new QTimer(this);
    m_progressTimer->setObjectName(QStringLiteral("ProgressTimer"));
    // Ticks four times for each second shown, so the countdown is never far behind the clock.
    // showProgress starts the timer; progressTick and clearProgress stop it.
    m_progressTimer->setInterval(250);
    connect(m_progressTimer, &QTimer::timeout, this, &TForm_Main::progressTick);

    // The proxy's fields matter only while a proxy is to be used.
    auto proxyFields = [this] {
        const bool on = Rbtnuseproxy->isChecked();
        for (QWidget *w : std::initializer_list<QWidget *>{Label1, Edt_Proxyname, Label2,
                                                           EdtProxyport, Label3, Edtusername,
                                                           Label4, EdtPassword})
            w->setEnabled(on);
    };
    connect(Rbtnuseproxy, &QRadioButton::toggled, this, proxyFields);
    // toggled fires only on a change, so the state at the start is applied by hand.
    proxyFields();
}

// Draws the card from m_answer as updateAnswer left it. Only a finished run with an answer sets a
// state, and that state gates every line below, so the result of an earlier run does not show
// through while a new one is going on.
void TForm_Main::showAnswer()
{
    std::optional<Deep::Answer::State> state;
    QString text;
    if (m_running) {
        text = QStringLiteral("Checking this network… the answer follows when the check-up ends.");
    } else if (m_answer.text.isEmpty()) {
        text = QStringLiteral("Press \"Start Checkup\" to learn whether the VPN gets through this "
                              "network.");
    } else {
        state = m_answer.state;
        text = m_answer.text;
    }
    const Look look = lookOf(state);
    // The rule names the object because a QLabel is a QFrame too: a plain QFrame rule would also
    // draw the border round each label in the card.
    PnlAnswer->setStyleSheet(
        QStringLiteral("QFrame#PnlAnswer { background: %1; border: 1px solid %2; "
                       "border-radius: 4px; }")
            .arg(QLatin1String(look.background), QLatin1String(look.border)));
    LblAnswerIcon->setPixmap(QIcon(QLatin1String(look.icon)).pixmap(QSize(32, 32)));
    const bool answered = state.has_value();
    LblAnswer->setText(answered ? m_answer.headline : text);
    // An empty body clears and hides the line, so nothing stale stays on the card. Head and body
    // go into one arg call, which fills both places in a single pass: a percent sign followed by a
    // digit in the body is not taken for a place marker.
    auto show = [](QLabel *label, const QString &head, const QString &body) {
        label->setText(body.isEmpty()
                           ? QString()
                           : QStringLiteral("<b>%1</b> %2").arg(head, body.toHtmlEscaped()));
        label->setVisible(!body.isEmpty());
    };
    if (!answered) {
        show(LblWorking, {}, {});
    } else if (!m_answer.working.isEmpty()) {
        // Two entries such as "UDP 500" and "TCP 443" read "Works now: UDP 500, TCP 443."
        show(LblWorking, QStringLiteral("Works now:"),
             m_answer.working.join(QStringLiteral(", ")) + QLatin1Char('.'));
    } else if (!m_answer.open.isEmpty()) {
        // The headline names the open ports already.
        show(LblWorking, {}, {});
    } else {
        show(LblWorking, QStringLiteral("Works now:"),
             QStringLiteral("no way to the VPN got through in this run."));
    }
    show(LblNext, QStringLiteral("Next:"), answered ? m_answer.next : QString());
    // What the card's lines do not say already.
    const QString more = answered ? m_answer.details : QString();
    LblAnswerMore->setText(more.toHtmlEscaped());
    LblAnswerMore->setVisible(!more.isEmpty());
    // Mirrors the state as a dynamic property, an empty string while there is no answer.
    PnlAnswer->setProperty("state", state ? Deep::Answer::stateKey(*state) : QString());

    // Refreshed on each call, during a run as well, since the warnings depend on the settings and
    // not on the answer.
    const QStringList warn = warnings();
    LblSettingsWarning->setText(warn.join(QLatin1Char('\n')));
    LblSettingsWarning->setVisible(!warn.isEmpty());
}

// Collects what the probes and the deep check left in the members, asks Deep::answerFor for the
// answer and then adjusts the verdict icons. The card itself is not redrawn until showAnswer is
// called.
void TForm_Main::updateAnswer()
{
    Deep::AnswerInput in;
    in.openvpn = m_verdicts[0];
    in.ipsec = m_verdicts[1];
    in.service = m_verdicts[2];
    in.serviceName = FApplicationName;
    in.serverName = FServerName;
    in.ways = Deep::echoWays(m_echoes);
    // The findings in m_deep count only once startDeepCheck has marked a run; until then the ways
    // come from the echoes alone.
    if (m_deepRan) {
        in.ways = Deep::mergeWays(in.ways, m_deep->ways());
        in.path = m_deep->path();
    }
    // These fields are set after the block above because in.path is replaced as a whole there,
    // which would wipe them.
    in.path.viaProxy = m_viaProxy;
    in.path.lookupFailed = m_lookupFailed;
    if (m_clockOffset)
        in.path.clockOffsetMs = m_clockOffset->offsetMs;
    in.cancelled = FCancelled;
    in.serverConfigured = m_serverConfigured;
    m_answer = Deep::answerFor(in);
    // Kept so that nextStepForRow can later ask for a step on the same facts as the answer.
    m_answerInput = in;

    // A verdict that passed but a deep finding doubts: the sentence stays,
    // the icon warns and says why.
    for (int row = 0; row < 3; ++row) {
        // The rows of LV_Results stand in the order of m_answer.doubts, and at least three must
        // exist, as the item is used without a null test.
        QTreeWidgetItem *item = LV_Results->topLevelItem(row);
        const QString &doubt = m_answer.doubts[size_t(row)];
        // Only the picture changes for a doubted row. The stored state stays 1, so a second call
        // still sees a passed verdict and can doubt it again.
        const int state = item->data(0, IconIndexRole).toInt();
        if (state == 1 && !doubt.isEmpty())
            item->setIcon(0, ImageList1.value(StateDoubted));
        item->setToolTip(0, state == 1 ? doubt : QString());
    }
}

// A settings file that has gone since it was read counts as none found. The path is escaped
// because the box shows rich text.
QString TForm_Main::aboutText() const
{
    const QString settings = m_settingsPath.isEmpty() || !QFileInfo::exists(m_settingsPath)
                                 ? QStringLiteral("none found (built-in defaults)")
                                 : QDir::toNativeSeparators(m_settingsPath);
    return QStringLiteral(
               "<p><b>vpncheckup %1</b><br>Tells whether this network lets the VPN through, "
               "and writes a report that says why.</p>"
               "<p>Settings file in use: %2</p>"
               "<p>Licence: no licence for this software has been published yet; all rights "
               "are reserved by its authors. It uses Qt %3 (LGPL 3), OpenSSL (Apache 2.0) and "
               "libsodium (ISC).</p>")
        .arg(QStringLiteral(VPNCHECKUP_VERSION), settings.toHtmlEscaped(),
             QString::fromLatin1(qVersion()));
}

void TForm_Main::showAbout()
{
    // Not modal to the run: a check-up under way goes on behind it.
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("About vpncheckup"),
                                aboutText(), QMessageBox::Close, this);
    box->setObjectName(QStringLiteral("AboutBox"));
    box->setTextFormat(Qt::RichText);
    // show() returns at once, so no code here is left to delete the box: it deletes itself when
    // closed, or goes with its parent window.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

// Finds the first way that fits the row's id and has a step to offer; a fitting way without one is
// passed over. The result is empty when the id names neither protocol nor transport, or when no
// way helps.
QString TForm_Main::nextStepForRow(const QString &rowId) const
{
    // "udp_500", "tcp_443_proxy", "openvpn_udp_1194_2", "ike_udp500",
    // "wireguard_handshake": the protocol where the id names one, the
    // transport and the port.
    static const QRegularExpression pattern(
        QStringLiteral("^(openvpn|ike|wireguard)?_?(?:(udp|tcp)_?(\\d+))?"));
    // Every part of the pattern is optional and its end is open, so it matches any id and the
    // captures have to be tested instead. "openvpn_udp_1194_2" gives openvpn, udp and 1194;
    // "tcp_443_proxy" gives no protocol, tcp and 443; "deep" gives nothing.
    const QRegularExpressionMatch m = pattern.match(rowId);
    const QString kind = m.captured(1), proto = m.captured(2);
    const int port = m.captured(3).toInt();
    if (kind.isEmpty() && proto.isEmpty())
        return {};
    for (const Deep::Way &way : m_answer.ways) {
        if (kind == QLatin1String("openvpn") && way.protocol != Deep::Way::Protocol::OpenVpn)
            continue;
        if (kind == QLatin1String("ike") && way.protocol != Deep::Way::Protocol::Ipsec)
            continue;
        if (kind == QLatin1String("wireguard") && way.protocol != Deep::Way::Protocol::WireGuard)
            continue;
        // Port and transport are compared only when the id names them, so "wireguard_handshake"
        // fits a WireGuard way on any port.
        if (!proto.isEmpty() && (way.proto != proto || way.port != port))
            continue;
        if (const QString step = Deep::nextStepFor(way, m_answerInput); !step.isEmpty())
            return step;
    }
    return {};
}

QStringList TForm_Main::warnings() const
{
    if (m_serverConfigured)
        return {};
    return {QStringLiteral("No check-up server is set up for this program: it would check %1 "
                           "(%2), not your VPN service. Ask your VPN provider for the program's "
                           "settings file.")
                .arg(FServerName, FServerIP)};
}

// Time server and proxy are read from the fields as they stand at the call, not as they were when
// the run began. The list ends early when the deep check is off and has not run.
QStringList TForm_Main::settingsLines() const
{
    QStringList lines;
    lines << QStringLiteral("Settings file: %1")
                 .arg(m_settingsPath.isEmpty() || !QFileInfo::exists(m_settingsPath)
                          ? QStringLiteral("none found")
                          : m_settingsPath);
    if (!m_serverConfigured)
        lines << QStringLiteral("No check-up server set: add vservername and vservername_ip to "
                                "[GENERAL] of the settings file.");
    lines << QStringLiteral("Check-up server: %1, address %2").arg(FServerName, FServerIP);
    lines << QStringLiteral("Service name: %1").arg(FApplicationName);
    // Fixed text: a change to the ports that are probed has to be repeated here.
    lines << QStringLiteral("Ports: UDP 80, 1194, 500, 4500; TCP 80, 443, 1194");
    lines << QStringLiteral("Time server: %1").arg(Edt_NTPHost->text());
    lines << (Rbtnuseproxy->isChecked()
                  ? QStringLiteral("Proxy: on, %1 port %2")
                        .arg(Edt_Proxyname->text(), EdtProxyport->text())
                  : QStringLiteral("Proxy: off"));
    // What the last deep check used, profiles applied; before one ran, what
    // the settings file says.
    const Deep::Settings &d = m_deepRan ? m_deep->settings() : m_deepSettings;
    if (!d.enabled && !m_deepRan) {
        lines << QStringLiteral("Deep check: off");
        return lines;
    }
    auto ports = [](const QList<quint16> &list) {
        QStringList out;
        for (quint16 p : list)
            out << QString::number(p);
        return out.isEmpty() ? QStringLiteral("none") : out.join(QStringLiteral(", "));
    };
    auto orServer = [](const QString &host) {
        return host.isEmpty() ? QStringLiteral("the check-up server") : host;
    };
    // Shows the file name without its folders. A path that ends in a slash has no file name and is
    // shown whole.
    auto file = [](const QString &path) {
        return QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
    };
    lines << QStringLiteral("Deep check: on; target %1, echo port UDP %2")
                 .arg(orServer(d.host))
                 .arg(d.echoPort);
    lines << QStringLiteral("Deep check IPSec gateway: %1").arg(orServer(d.ipsecHost));
    // A list of servers takes the place of the single gateway with its port lists; only one of the
    // two forms is printed.
    if (!d.openvpnRemotes.isEmpty()) {
        QStringList remotes;
        for (const Deep::Settings::OpenVpnRemote &r : d.openvpnRemotes)
            remotes << QStringLiteral("%1 %2 %3").arg(r.host, r.proto.toUpper()).arg(r.port);
        lines << QStringLiteral("Deep check OpenVPN servers: %1")
                     .arg(remotes.join(QStringLiteral(", ")));
    } else {
        lines << QStringLiteral("Deep check OpenVPN gateway: %1; UDP %2; TCP %3")
                     .arg(orServer(d.openvpnHost), ports(d.openvpnUdp), ports(d.openvpnTcp));
    }
    if (!d.openvpnProfile.isEmpty())
        lines << QStringLiteral("Deep check OpenVPN profile: %1").arg(d.openvpnProfile);
    // Which key and where it came from, never the key itself.
    QString key = QStringLiteral("none");
    // The first source that is set wins: the inline key, then tls-crypt-v2, tls-crypt and
    // tls-auth. Others that are set as well are not listed.
    if (!d.openvpnInlineKey.isEmpty())
        key = QStringLiteral("%1 key inline in %2").arg(d.openvpnInlineKey, file(d.openvpnProfile));
    else if (!d.openvpnTlsCryptV2.isEmpty())
        key = QStringLiteral("tls-crypt-v2 key file %1").arg(file(d.openvpnTlsCryptV2));
    else if (!d.openvpnTlsCrypt.isEmpty())
        key = QStringLiteral("tls-crypt key file %1").arg(file(d.openvpnTlsCrypt));
    else if (!d.openvpnTlsAuth.isEmpty())
        key = QStringLiteral("tls-auth key file %1, %2").arg(file(d.openvpnTlsAuth), d.openvpnAuth);
    lines << QStringLiteral("Deep check OpenVPN static key: %1").arg(key);
    lines << QStringLiteral("Deep check OpenVPN CA: %1")
                 .arg(!d.openvpnCa.isEmpty() ? d.openvpnCa
                      : !d.openvpnCaPem.isEmpty()
                          ? QStringLiteral("inline in %1").arg(file(d.openvpnProfile))
                          : QStringLiteral("none: the certificate is not checked"));
    // A copy, so that putting the WireGuard file in front leaves the settings as they are.
    QStringList profiles = d.profiles;
    if (!d.wireguardConfig.isEmpty())
        profiles.prepend(d.wireguardConfig);
    lines << QStringLiteral("Deep check profiles: %1")
                 .arg(profiles.isEmpty() ? QStringLiteral("none")
                                         : profiles.join(QStringLiteral(", ")));
    // Pins go before a CA file, and a CA file before the system's store. For pins only their
    // number is shown.
    lines << QStringLiteral("Deep check TLS: %1")
                 .arg(!d.tlsPins.isEmpty() ? QStringLiteral("%1 pin(s)").arg(d.tlsPins.size())
                      : !d.tlsCa.isEmpty() ? QStringLiteral("CA file %1").arg(d.tlsCa)
                      : d.tlsSystem        ? QStringLiteral("this PC's trust store")
                                           : QStringLiteral("off"));
    return lines;
}

// --- the step under way ---

void TForm_Main::showProgress(const QString &what, int ms)
{
    m_progressWhat = what;
    // The limit of this step in milliseconds. Zero or less means that no limit is known: the line
    // then has no countdown of its own, and kLookupPlanMs is taken off the plan instead.
    m_progressMs = ms;
    // This step's share of the plan is under way now.
    m_laterMs = qMax<qint64>(0, m_laterMs - (ms > 0 ? ms : kLookupPlanMs));
    m_progressClock.start();
    QTreeWidgetItem *row = nullptr;
    const int last = LV->topLevelItemCount() - 1;
    // A progress row at the end of the list is reused, so a series of steps rewrites one line
    // rather than adding one each.
    if (last >= 0 && LV->topLevelItem(last)->data(0, ProgressRole).toBool()) {
        row = LV->topLevelItem(last);
    } else {
        QScrollBar *bar = LV->verticalScrollBar();
        // Read before the row is added: the new row raises the maximum, and a list that stood at
        // its end would no longer seem to.
        const bool follow = bar->value() >= bar->maximum();
        row = new QTreeWidgetItem(LV);
        row->setData(0, ProgressRole, true);
        row->setData(0, IconIndexRole, 2);
        row->setIcon(0, ImageList1.value(2));
        QFont italic = LV->font();
        italic.setItalic(true);
        row->setFont(1, italic);
        row->setForeground(1, QColor(0x55, 0x5b, 0x66));
        row->setSizeHint(0, QSize(LV->iconSize().width() + 8, LV->iconSize().height() + 4));
        scrollToNewest(follow);
    }
    m_progressTimer->start();
    // Writes the text at once rather than after the first interval.
    progressTick();
}

void TForm_Main::progressTick()
{
    const int last = LV->topLevelItemCount() - 1;
    // Once another row stands last, or the list is empty, there is no line to update and the timer
    // stops itself.
    if (last < 0 || !LV->topLevelItem(last)->data(0, ProgressRole).toBool()) {
        m_progressTimer->stop();
        return;
    }
    QString text = m_progressWhat + QStringLiteral(" …");
    const qint64 left =
        m_progressMs > 0 ? qMax<qint64>(0, m_progressMs - m_progressClock.elapsed()) : 0;
    // The whole run, at most: this step's rest and the limits of the steps
    // still to come (most end well before their limit).
    const qint64 all = (left + m_laterMs + 999) / 1000;
    // Seconds are rounded up. With 2300 ms left and 5000 ms to come, the step shows 3 s and the
    // run 8299 / 1000 = 8 s. With nothing to come both are 3, and the shorter text is used.
    if (m_progressMs > 0 && all > (left + 999) / 1000)
        text += QStringLiteral(" (%1 s left; the check-up ends within about %2 s)")
                    .arg((left + 999) / 1000)
                    .arg(all);
    else if (m_progressMs > 0)
        text += QStringLiteral(" (%1 s left)").arg((left + 999) / 1000);
    else if (all > 0)
        text += QStringLiteral(" (the check-up ends within about %1 s)").arg(all);
    LV->topLevelItem(last)->setText(1, text);
}

void TForm_Main::clearProgress()
{
    m_progressTimer->stop();
    // Runs from the end because taking a row out moves those after it up. takeTopLevelItem hands
    // the row over, so it is deleted here.
    for (int i = LV->topLevelItemCount() - 1; i >= 0; --i) {
        if (LV->topLevelItem(i)->data(0, ProgressRole).toBool())
            delete LV->takeTopLevelItem(i);
    }
}

void TForm_Main::AddNotTested(const QString &what)
{
    // Set before AddResult, as CheckNtp does too, so that the cause is in place when the row is
    // made.
    m_lastCause = {ProbeCause::NotTested,
                   QStringLiteral("The check-up was cancelled before this step could tell.")};
    AddResult(StateNotTested, what + QStringLiteral(": not tested"));
}

// The caller works out follow before it adds its row, as showProgress does; afterwards the
// position no longer tells whether the user was at the end.
void TForm_Main::scrollToNewest(bool follow)
{
    // The list follows the run unless the user scrolled up to read.
    if (follow)
        LV->scrollToBottom();
}
