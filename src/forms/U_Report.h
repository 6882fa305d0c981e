#pragma once

#include <QDialog>
#include <QString>

#include "ui_U_Report.h"

class QLabel;
class TSaveDialog;

// The report window: the report as editable rich text, "OK" and "Save as...".
// Created once at start and shown modally by the main window's "Report".
class TForm_Report : public QDialog, private Ui::TForm_Report
{
    Q_OBJECT
public:
    explicit TForm_Report(QWidget *parent);
    ~TForm_Report() override;

    // Writes the whole text of Report to fileName as an RTF document,
    // replacing the file; false with the system's reason in *errorText.
    bool writeReport(const QString &fileName, QString *errorText = nullptr) const;

private:
    friend class TForm_Main; // builds the report into Report

    void BtnSaveClick(QObject *Sender);
    void BtnCopyClick(QObject *Sender);
    // A new report has not been saved anywhere yet.
    void clearSavedNote();
    void toggleFormat(int key);

    TSaveDialog *SaveDialog1 = nullptr;
    QLabel *LblSaved = nullptr;
};

// The one report window, created at start by the program entry.
extern TForm_Report *Form_Report;
