// RQSession: an abstract class the module exports for use outside it. It has
// no base and no data; nothing in the module derives from it, creates one or
// calls it. On Linux it is a real C++ class under the platform's own names;
// the Windows module provides the same members under the names and calling
// conventions a client built with the platform's native compiler expects
// (windows/RQSession.S, exported through windows/SGI.def).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define SGI_CLASS_EXPORT
#else
#define SGI_CLASS_EXPORT __attribute__((visibility("default")))
#endif

class SGI_CLASS_EXPORT RQSession {
 public:
  RQSession(const RQSession& other);
  virtual ~RQSession();
  RQSession& operator=(const RQSession& other);

  // Slots 1 to 7 of the virtual table.
  virtual int32_t Open() = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Begin() = 0;
  virtual int32_t End() = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t Status() const = 0;
  virtual int32_t Progress() const = 0;

 protected:
  RQSession();
};
