#include "forms/U_Report.h"

#include <functional>

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QStandardPaths>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSaveFile>
#include <QTextCharFormat>

#include "components/application.h"
#include "components/rtfwriter.h"

TForm_Report *Form_Report = nullptr;

// The report's save dialog. It suggests a dated name in the user's documents
// folder and keeps the name last chosen for the rest of the program's run;
// replacing an existing file is asked, creating a new one is not (that is
// what saving is for).
class TSaveDialog : public QFileDialog
{
public:
    explicit TSaveDialog(QWidget *parent) : QFileDialog(parent, QStringLiteral("Save Report"))
    {
        setObjectName(QStringLiteral("SaveDialog1"));
        // Our own dialog rather than the desktop's: the same everywhere, and
        // one that a test can drive.
        setOption(QFileDialog::DontUseNativeDialog);
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setNameFilter(QStringLiteral("Rich Text (*.rtf)"));
        setDefaultSuffix(QStringLiteral("rtf"));
        setOption(QFileDialog::DontConfirmOverwrite, false);
        setSizeGripEnabled(true);
    }

    // Shows the dialog; true with the chosen name in FileName.
    bool Execute()
    {
        if (!FileName.isEmpty()) {
            selectFile(FileName);
        } else {
            QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
            if (folder.isEmpty() || !QFileInfo(folder).isDir())
                folder = QDir::homePath();
            setDirectory(folder);
            selectFile(QDir(folder).filePath(
                QDateTime::currentDateTime().toString(
                    QStringLiteral("'vpncheckup-report-'yyyy-MM-dd-HHmm'.rtf'"))));
        }
        if (exec() != QDialog::Accepted)
            return false;
        const QStringList files = selectedFiles();
        if (files.isEmpty())
            return false;
        FileName = files.first();
        return true;
    }

    QString FileName;

};

namespace {

// Ctrl+B, Ctrl+I and Ctrl+U in the report text, as in any rich-text editor.
class FormatKeys : public QObject
{
public:
    FormatKeys(QObject *parent, std::function<void(int)> toggle)
        : QObject(parent), m_toggle(std::move(toggle))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            const Qt::KeyboardModifiers mods =
                key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
            const bool ours =
                mods == Qt::ControlModifier &&
                (key->key() == Qt::Key_B || key->key() == Qt::Key_I || key->key() == Qt::Key_U);
            if (ours) {
                if (event->type() == QEvent::KeyPress)
                    m_toggle(key->key());
                // Accepting the override keeps a window shortcut from taking the key.
                event->accept();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(int)> m_toggle;
};

// Esc would close the window as a cancelled dialog and take with it what the
// user typed into the report; the window closes only through "OK" or its
// close box.
class KeepOnEscape : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
            event->accept();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

TForm_Report::TForm_Report(QWidget *parent) : QDialog(parent)
{
    setupUi(this);

    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    Panel1->setFont(font);

    BtnOK->setIcon(QIcon(QStringLiteral(":/icons/ok.svg")));
    BtnSave->setIcon(QIcon(QStringLiteral(":/icons/save.svg")));
    BtnCopy->setIcon(QIcon(QStringLiteral(":/icons/copy.svg")));

    // Where the last save went, under the text.
    LblSaved = new QLabel(this);
    LblSaved->setObjectName(QStringLiteral("LblSaved"));
    LblSaved->setFont(font);
    LblSaved->setWordWrap(true);
    LblSaved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LblSaved->setContentsMargins(8, 4, 8, 4);
    LblSaved->hide();
    formLayout->insertWidget(1, LblSaved);

    SaveDialog1 = new TSaveDialog(this);

    Report->installEventFilter(new FormatKeys(this, [this](int key) { toggleFormat(key); }));
    installEventFilter(new KeepOnEscape(this));

    // "OK" closes the window with the modal result OK.
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnSave, &QPushButton::clicked, this,
            [this] { Application::Guarded([&] { BtnSaveClick(BtnSave); }); });
    connect(BtnCopy, &QPushButton::clicked, this,
            [this] { Application::Guarded([&] { BtnCopyClick(BtnCopy); }); });
}

TForm_Report::~TForm_Report() = default;

void TForm_Report::toggleFormat(int key)
{
    const QTextCharFormat current = Report->currentCharFormat();
    QTextCharFormat change;
    switch (key) {
    case Qt::Key_B:
        change.setFontWeight(current.fontWeight() >= QFont::Bold ? QFont::Normal : QFont::Bold);
        break;
    case Qt::Key_I:
        change.setFontItalic(!current.fontItalic());
        break;
    case Qt::Key_U:
        change.setFontUnderline(!current.fontUnderline());
        break;
    default:
        return;
    }
    Report->mergeCurrentCharFormat(change);
}

bool TForm_Report::writeReport(const QString &fileName, QString *errorText) const
{
    const QByteArray rtf = RtfWriter::write(*Report->document());
    // Written beside the target and renamed over it: a failed save never
    // leaves a half-written file in place of an earlier report.
    QSaveFile file(fileName);
    file.setDirectWriteFallback(true);
    if (file.open(QIODevice::WriteOnly) && file.write(rtf) == rtf.size() && file.commit())
        return true;
    if (errorText)
        *errorText = QStringLiteral("Cannot create file \"%1\". %2")
                         .arg(QDir::toNativeSeparators(fileName), file.errorString());
    return false;
}

void TForm_Report::BtnSaveClick(QObject *)
{
    if (!SaveDialog1->Execute())
        return;
    QString error;
    if (!writeReport(SaveDialog1->FileName, &error)) {
        Application::ShowError(error);
        return;
    }
    LblSaved->setText(QStringLiteral("The report was saved to %1")
                          .arg(QDir::toNativeSeparators(SaveDialog1->FileName)));
    LblSaved->show();
}

void TForm_Report::BtnCopyClick(QObject *)
{
    // Both forms: rich text for a mail program, plain text for anything else.
    auto *data = new QMimeData;
    data->setHtml(Report->document()->toHtml());
    data->setText(Report->document()->toPlainText());
    data->setData(QStringLiteral("text/rtf"), RtfWriter::write(*Report->document()));
    QGuiApplication::clipboard()->setMimeData(data);
    LblSaved->setText(QStringLiteral("The report is on the clipboard."));
    LblSaved->show();
}

void TForm_Report::clearSavedNote()
{
    LblSaved->clear();
    LblSaved->hide();
}
