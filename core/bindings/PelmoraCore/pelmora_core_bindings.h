#pragma once
// PelmoraCore: the application's classes, records and errors over the core library.

#include "PelmoraCore/account.h"
#include "PelmoraCore/core.h"
#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"
#include "PelmoraCore/event_listener.h"
#include "PelmoraCore/records.h"
#include "PelmoraCore/tunnel.h"
