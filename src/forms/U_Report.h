#pragma once

#include <QDialog>

class TForm_Report : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_Report(QWidget *parent = nullptr);
};

// The one report window, created at start by the program entry.
extern TForm_Report *Form_Report;
