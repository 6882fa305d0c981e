#include "forms/U_Report.h"

#include <functional>

#include <QDir>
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

// The report's save dialog. It keeps the name last chosen for the rest of the
// program's run and, before accepting a name that does not exist yet, asks
// whether to create it (replacing an existing file is asked by the dialog
// itself).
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
        setNameFilter(QStringLiteral("Richtext (*.rtf)"));
        setDefaultSuffix(QStringLiteral("rtf"));
        setOption(QFileDialog::DontConfirmOverwrite, false);
        setSizeGripEnabled(true);
    }

    // Shows the dialog; true with the chosen name in FileName.
    bool Execute()
    {
        if (!FileName.isEmpty())
            selectFile(FileName);
        if (exec() != QDialog::Accepted)
            return false;
        const QStringList files = selectedFiles();
        if (files.isEmpty())
            return false;
        FileName = files.first();
        return true;
    }

    QString FileName;

protected:
    void accept() override
    {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            const QFileInfo info(files.first());
            if (!info.exists()) {
                const QString question =
                    QStringLiteral("%1\nThis file does not exist.\nDo you want to create it?")
                        .arg(QDir::toNativeSeparators(info.absoluteFilePath()));
                if (QMessageBox::question(this, windowTitle(), question,
                                          QMessageBox::Yes | QMessageBox::No,
                                          QMessageBox::Yes) != QMessageBox::Yes)
                    return; // the dialog stays open for another name
            }
        }
        QFileDialog::accept();
    }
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

    SaveDialog1 = new TSaveDialog(this);

    Report->installEventFilter(new FormatKeys(this, [this](int key) { toggleFormat(key); }));
    installEventFilter(new KeepOnEscape(this));

    // "OK" closes the window with the modal result OK.
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnSave, &QPushButton::clicked, this,
            [this] { Application::Guarded([&] { BtnSaveClick(BtnSave); }); });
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
    if (!writeReport(SaveDialog1->FileName, &error))
        Application::ShowError(error);
}
