#pragma once

namespace Vantrel::Lumenfold::Logging {

// An optional interface of a logger: it can erase every event it recorded
// and has not handed on, when the user withdraws consent. A logger that wraps
// another and implements it erases what it holds itself and passes the
// request on. Called on the thread that may call the logger's logEvent, under
// the same rules.
class LmPurgeable {
public:
    virtual ~LmPurgeable() = default;

    LmPurgeable(const LmPurgeable&) = delete;
    LmPurgeable& operator=(const LmPurgeable&) = delete;

    // Erases; answers whether the request reached a logger that keeps events
    // (false: only what loggers in front of it held was erased). Failure:
    // what the logger's own operations throw; what was erased stays erased.
    virtual bool purge() = 0;

protected:
    LmPurgeable() = default;
};

}  // namespace Vantrel::Lumenfold::Logging
