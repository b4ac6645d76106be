#pragma once
// PelmoraCore: the application's classes, records and errors over the core library.
//
// - Account, Core and Tunnel each own one reference to their core object and free it when
//   destroyed; hold them by std::shared_ptr. Every operation is virtual, so tests and model
//   code can substitute a subclass made with NoHandle.
// - Asynchronous operations are QCoro tasks: they start at once, call into the core on the
//   calling thread and resume there once the core has answered, so the calling thread must
//   run a Qt event loop. Dropping a task does not stop the call.
// - Fallible operations throw CoreError; a broken contract between the two halves, or an
//   internal failure of the core, raises BindingInternalError. Operations declared as never
//   failing stop the process instead.
// - The core calls a CoreEventListener on a thread of its own; QueuedEventListener hands the
//   texts on to a receiver's thread in order.
// - The first operation of the process checks the library's contract version and checksums
//   and stops the process when they differ from this build's.

#include "PelmoraCore/account.h"
#include "PelmoraCore/core.h"
#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"
#include "PelmoraCore/event_listener.h"
#include "PelmoraCore/records.h"
#include "PelmoraCore/tunnel.h"
