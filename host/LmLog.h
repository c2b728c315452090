#pragma once

#include <string>

#include "io/LmExport.h"

namespace Vantrel::Lumenfold::Common {
class LmString;
}

namespace Vantrel::Lumenfold::Utility::Log {

// The host's log file: messages appended to one file as UTF-8.
//
// The process has at most one current log file, returned by getLogFile. A
// host either lets open() create and own it, or installs a log object of its
// own with setLogFile (a subclass that overrides addMessage, for instance).
//
// Buffering: a log file that open created buffers up to 64 KiB of text, which
// reaches the file when the next message does not fit, at flush, at close, at
// normal process exit and before a fork; what is still buffered when the
// process dies otherwise is lost.
//
// Whole messages: the file is opened for appending, and each message reaches
// it within one write, whole, so that another process appending to the same
// file (a forked child) never lands inside one. A message longer than the
// buffer is written in one write of its own; only when the memory for it
// cannot be had is it written in pieces.
//
// Encoding: each wide character is written as UTF-8; a surrogate pair held in
// two wide characters is joined into one character; a lone surrogate and a
// value above U+10FFFF are written as U+FFFD.
//
// Failure: an I/O error never throws. It is remembered (good() turns false)
// and later messages are still tried, so a log file that recovers (space freed
// on the disk) goes on; the buffered text a failed write refused is dropped.
// addMessage allocates nothing (but for a message longer than 64 KiB in
// UTF-8, see above) and throws nothing but std::system_error if its lock
// cannot be taken.
//
// Thread safety: addMessage and flush may be called from several threads at
// once. open, close and setLogFile change the process's current log file
// without synchronisation: call them while no other thread uses the log.
//
// fork (where the platform has it; Windows has none): a log file that open
// created is locked and flushed before the process forks (the first open registers handlers with
// pthread_atfork), and released in parent and child after it. The fork waits for a message another
// thread is adding; the child inherits no buffered text, which both processes
// would write, and no lock held by a thread it does not have, so it can add
// messages of its own.
class LM_HOST_API LmLog {
public:
    // The current log file, or null when there is none (before open or
    // setLogFile, and after close). The caller does not own it.
    static LmLog* getLogFile();

    // Opens the file at path for appending (creating it if needed) and makes
    // it the current log file, owned by the process. On Windows path is UTF-8
    // (any name the file system allows). A log file that an
    // earlier open created is flushed and closed. Returns false and changes
    // nothing when the file cannot be opened (on Windows, also when path is
    // not UTF-8), or the fork handlers cannot be registered (errno tells why).
    static bool open(const std::string& path);

    // Flushes and closes the log file that open created; getLogFile answers
    // null afterwards unless another log file is installed. The log file open
    // created is also flushed and closed at normal process exit.
    static void close();

    // Makes log the current log file and returns the previous one. The caller
    // keeps ownership of log, which must stay alive until it is replaced.
    // Null leaves the process without a log file.
    static LmLog* setLogFile(LmLog* log);

    virtual ~LmLog();

    LmLog(const LmLog&) = delete;
    LmLog& operator=(const LmLog&) = delete;

    // Appends the message: when verbatim is true, its text exactly as given,
    // with nothing added; otherwise its text followed by a line feed. The log
    // file keeps no reference to the message. Buffered: see flush.
    virtual void addMessage(const Common::LmString& message, bool verbatim);

    // Hands buffered messages to the operating system. Returns false when the
    // log file has seen an I/O error since it was opened.
    virtual bool flush();

    // False once an I/O error has been seen since the log file was opened.
    bool good() const;

protected:
    // A log file object attached to no file, for subclasses that store
    // messages elsewhere; the base addMessage then drops every message.
    LmLog();

private:
    struct Impl;
    Impl* mImpl;
};

}  // namespace Vantrel::Lumenfold::Utility::Log
