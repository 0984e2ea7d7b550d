// Helpers shared by the runtime tests: a way to run a function on a task and wait for it, plus
// the common log capture, latches and counters under the names the runtime tests use.
#pragma once

#include <functional>
#include <string>

#include "common/log_capture.h"
#include "common/waiter.h"

class CVZTaskBase;

namespace rt_test {

// Generous deadline for anything the tests wait for.
using vztest::kWaitMs;

// The process's log capture, latches and counters come from tests/common.
using vztest::ClearLog;
using vztest::Counter;
using vztest::InstallLogCapture;
using vztest::Latch;
using vztest::Logged;
using vztest::LoggedCount;
using vztest::WaitLogged;

// Runs fn on task's thread and waits until it has run; false when it did not run in time.
bool RunOn(CVZTaskBase* task, const std::function<void()>& fn, int ms = kWaitMs);

// Lets a started task drain everything queued before this call that is due now.
bool Drain(CVZTaskBase* task);

}  // namespace rt_test
