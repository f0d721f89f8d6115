#pragma once

#include "answer.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <map>

class DriveSession;
class Kestrune_v5_2;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

// "Survey the bus…": each address of a range polled once through the
// window's drive session, which pauses its own polls meanwhile and writes
// nothing; the drives that answer are listed as they are found, and choosing
// one puts its address in the window's address box, as typing it would.
class SurveyDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int lowest_address = 1;
    static constexpr int highest_address = 247;

    explicit SurveyDialog(Kestrune_v5_2 &window);
    ~SurveyDialog() override;

    // Why `first`..`last`, as typed, is no range to survey; empty when it is one.
    static QString range_refusal(const QString &first, const QString &last);

    void reject() override;

private:
    void start();
    void progress(int address, int first, int last);
    void show_polling(int address, int first, int last);
    void found(const Answer &answer);
    void finished(int found, bool stopped, const QString &why);
    void use_chosen();
    void show_drives();
    // While the survey runs a write would wait for its end: Send says so.
    void hold_send();
    void release_send();

    // Guarded: a window going takes its session before its children.
    QPointer<DriveSession> session_;
    QPointer<QLineEdit> address_box_;
    QPointer<QPushButton> send_;
    bool send_was_enabled_ = true;
    QString send_tooltip_;
    bool holding_send_ = false;

    QLineEdit *first_ = nullptr;
    QLineEdit *last_ = nullptr;
    QPushButton *start_ = nullptr;
    QPushButton *stop_ = nullptr;
    QPushButton *use_ = nullptr;
    QLabel *refusal_ = nullptr;
    QLabel *polling_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *outcome_ = nullptr;
    QTableWidget *drives_ = nullptr;
    // One row per address, however often it answers.
    std::map<int, Answer> found_;
};
