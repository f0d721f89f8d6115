#include "output_stop_mark.h"

#include "chart_look_back.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTime>
#include <QWidget>

OutputStopMark::OutputStopMark(QWidget *window)
    : QObject(window), window_(window), designed_title_(window->windowTitle())
{
    // The picture's dialog closes with nothing else to say where it went.
    for (ChartLookBack *chart : window->findChildren<ChartLookBack *>())
        connect(chart, &ChartLookBack::pictureSaved, this,
                [this](const QString &path) { note(QStringLiteral("picture saved to %1").arg(path)); });
}

void OutputStopMark::stopped(const QString &what, const QString &reason)
{
    note(QStringLiteral("%1 stopped at %2: %3")
             .arg(what, QTime::currentTime().toString(QStringLiteral("HH:mm")), reason));
}

void OutputStopMark::note(const QString &note)
{
    QMetaObject::invokeMethod(this, [this, note] {
        if (notes_.isEmpty())
            QCoreApplication::instance()->installEventFilter(this);
        notes_ << note;
        show_notes();
    });
}

void OutputStopMark::show_notes()
{
    window_->setWindowTitle(notes_.isEmpty() ? designed_title_
                                             : designed_title_ + QStringLiteral(" \u2014 ") + notes_.join("; "));
}

bool OutputStopMark::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::KeyPress)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->window() != window_)
        return false;
    notes_.clear();
    show_notes();
    QCoreApplication::instance()->removeEventFilter(this);
    return false;
}
