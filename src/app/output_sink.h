#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

// Which file an output is, to tell two names of one file apart from two files.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
    bool operator==(const FileIdentity &other) const
    {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

// Lines of text to a file, a pipe, a FIFO, a terminal or standard error,
// written so that the thread that writes never waits for the reader: a
// reader that stops (a pager left open, a full pipe, a terminal held by
// Ctrl-S) must not stop the window. What the reader cannot take at once waits
// in a queue of at most queue_limit bytes; lines that do not fit are given up
// and counted, and once the reader has caught up a line says how many. A
// write error (a full disk, a reader that went away) ends the output for
// good, with the system's reason. Safe to use from several threads.
class OutputSink
{
public:
    static constexpr std::size_t queue_limit = 64 * 1024;

    OutputSink() = default;
    ~OutputSink();
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    // Appends to `path`, created when missing. A FIFO that nothing reads is
    // refused rather than waited for.
    bool open(const QString &path, QString *error);
    // This process's standard error.
    void open_standard_error();

    // One line, without its end. False once the output has failed (then
    // failure() says why); a line given up to a slow reader still counts as
    // written.
    bool write_line(const std::string &line);
    // Hands on what waits in the queue, as far as the reader takes it.
    void flush();

    bool failed() const;
    QString failure() const;
    // Lines given up since the reader last caught up.
    std::size_t giving_up() const;
    FileIdentity identity() const;
    // The line that says how many lines were given up; a plain one by default.
    void set_lost_note(std::function<std::string(std::size_t lost)> note);

    // The one standard error of the process, for the tool's notes and Qt's
    // messages as well as a trace without a file.
    static OutputSink &standard_error();

private:
    enum class Mode { plain, socket, polled };
    void fail_with(int error);
    bool drain();
    // Bytes taken from `data`; 0 when the reader takes none now; -1 on an
    // error that ends the output.
    long write_some(const char *data, std::size_t size);

    mutable std::mutex mutex_;
    int fd_ = -1;
    bool owns_fd_ = false;
    Mode mode_ = Mode::plain;
    std::string queue_;
    std::size_t lost_ = 0;
    QString failure_;
    FileIdentity identity_;
    std::function<std::string(std::size_t)> lost_note_;
#ifndef Q_OS_UNIX
    std::FILE *file_ = nullptr;
#endif
};
