#pragma once
// The model's test helpers, under this module's test namespace: tunnels the test answers, a
// scheduler it moves, and running the main thread's events with a bound.

#include "support/controlled_opener.h"
#include "support/manual_scheduler.h"
#include "support/running_task.h"

namespace PelmoraApp::test {

using PelmoraKit::test::ControlledOpener;
using PelmoraKit::test::FakeTunnel;
using PelmoraKit::test::ManualScheduler;
using PelmoraKit::test::processUntil;
using PelmoraKit::test::settle;

}  // namespace PelmoraApp::test
