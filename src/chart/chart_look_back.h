#pragma once

#include "chart_picture.h"
#include "waveform_chart.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;

// What a saved or copied picture's caption says of one channel: its name,
// the colour of its trace, its unit, and its axis, which is its own over the
// one grid: the value at the top edge (the bottom is its negative) and the
// value of one grid row.
struct ChartChannel {
    QString name;
    QString colour;
    QString unit;
    QString top;
    QString per_row;
};

// One plotted answer as the chart keeps it.
struct ChartSample {
    std::uint64_t serial = 0;       // counts every sample since the window started
    std::int64_t time_ms = 0;       // since the epoch, UTC
    int utc_offset_s = 0;           // of the clock that stamped it
    std::array<std::int16_t, 4> wave{};
    std::int32_t rx_byte_count = 0;
    std::int16_t chart_x = 0;       // left end of the step that drew it in its sweep
};

// The live chart with the samples of the last ten minutes behind it, so that
// it can be paused and looked back through. While paused the live sweep goes
// on being counted but not drawn, and resuming draws the sweep as it stands
// now, as if it had never stopped. A look-back page is drawn by the chart's
// own frame and steps: the steps of one sweep, ending at the chosen sample.
class ChartLookBack : public QObject
{
    Q_OBJECT
public:
    static constexpr std::int64_t kept_ms = 10 * 60 * 1000;
    // A bound on what a clock that jumps could make the window keep.
    static constexpr std::size_t kept_at_most = 60000;
    // One arrow press or wheel notch moves the page by one grid column.
    static constexpr int step_samples = 10;

    ChartLookBack(WaveformChart &chart, ChartPicture &picture, QObject *parent = nullptr);
    ~ChartLookBack() override;

    // After the caller has set wave_1..wave_4: keeps the sample and, unless
    // paused, plots it.
    void plot(std::int64_t time_ms, int utc_offset_s, std::int32_t rx_byte_count);

    bool paused() const { return paused_; }
    void pause();
    void resume();
    void togglePause() { paused_ ? resume() : pause(); }
    // Moves the page by `samples`, negative towards older ones; only while paused.
    void scroll(int samples);
    void scrollToOldest();
    void scrollToStop();
    // Samples between the page's last one and the one plotted last before the pause.
    int samplesBack() const { return back_; }

    // The sample drawn nearest to a point of the picture, if one is drawn there.
    std::optional<ChartSample> sampleAt(const QPoint &point) const;
    // The tooltip of a point; empty where no sample is drawn.
    QString toolTipAt(const QPoint &point) const;
    std::function<QString(const ChartSample &)> describe;

    const std::deque<ChartSample> &kept() const { return kept_; }

    // The chart as it is drawn, at the size it is drawn.
    QImage picture() const { return picture_.image(); }
    // The picture as it is saved and copied: the chart with a caption below
    // it, the time span it shows and each channel's name, colour, unit and
    // scale, so that it says what it shows away from the window.
    QImage captionedPicture() const;
    // The caption's lines: the time span, then one per channel.
    QStringList caption() const;
    // Written whole or not at all (write_whole_file); said by pictureSaved.
    bool savePicture(const QString &path, QString *error);
    void copyPicture() const;
    // In the order of wave_1..wave_4; set by the window, which knows the units.
    std::array<ChartChannel, 4> channels;
    // The file name a saved picture is offered under.
    QString pictureName() const;
    std::unique_ptr<QMenu> contextMenu(QWidget *parent);

signals:
    void pausedChanged(bool paused);
    // `path` as the system names it, for the operator to find it.
    void pictureSaved(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Shown {
        std::uint64_t serial;
        std::int16_t step; // the x index the sample is drawn at
    };
    const ChartSample *bySerial(std::uint64_t serial) const;
    int maxBack() const;
    void showPage();
    void updateNote();
    void askToSavePicture();
    static QString timeText(const ChartSample &sample, bool with_date);

    WaveformChart &chart_;
    ChartPicture &picture_;
    std::deque<ChartSample> kept_;
    std::uint64_t next_serial_ = 0;
    // The samples on the picture and where; for the tooltip.
    std::vector<Shown> shown_;
    bool paused_ = false;
    // The picture at the pause, with its samples, to come back to.
    QImage stopped_image_;
    std::vector<Shown> stopped_shown_;
    std::optional<std::uint64_t> stopped_at_;
    int back_ = 0;
    int wheel_turn_ = 0; // eighths of a degree not yet a notch
};
