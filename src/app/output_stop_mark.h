#pragma once

#include <QObject>
#include <QStringList>

class QWidget;

// Says in the window's title that an output stopped ("recording stopped at
// 02:13: No space left on device"), for an operator who started the tool from
// the menu and sees no terminal. The title keeps the note until the operator
// clicks or types in the window, which shows they are there to read it; the
// designed layout does not move. The title is untouched while nothing stops.
class OutputStopMark : public QObject
{
    Q_OBJECT
public:
    explicit OutputStopMark(QWidget *window);

    // `what`: "recording", "trace"; `reason`: the system's text. Safe to call
    // from any thread.
    void stopped(const QString &what, const QString &reason);
    // Any other note, kept the same way ("picture saved to …"); a saved chart
    // picture is noted by itself.
    void note(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show_notes();

    QWidget *window_;
    QString designed_title_;
    QStringList notes_;
};
