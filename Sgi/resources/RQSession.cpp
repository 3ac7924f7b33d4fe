#include "Sgi/resources/RQSession.h"

// The Windows module's members are in windows/RQSession.S.
#if !defined(_WIN32)

RQSession::RQSession() = default;

RQSession::RQSession(const RQSession&) {}

// Defined here, out of line, so the virtual table and the type record are
// emitted in the module.
RQSession::~RQSession() = default;

RQSession& RQSession::operator=(const RQSession&) {
  return *this;
}

#endif
