// Request deadlines and waits timed on the main executor's clock (virtual in
// tests), for clients that need a hard limit per request or a back-off pause.
#pragma once

#include <functional>
#include <stop_token>

#include "platform/Executor.h"
#include "platform/Http.h"

namespace plat {

// Sends the request and blocks until its answer. When `deadline` passes first
// (on the executor's clock) the request is cancelled and the answer carries
// TimedOut; a stop request cancels it with Cancelled. Never call it on the main
// thread (the deadline runs there) or on the session's worker.
HttpResponse fetchWithin(HttpSession& session, MainExecutor& main, HttpRequest request, Millis deadline,
                         std::stop_token stop = {});

// Starts the request; `done` runs once on the main executor with the answer.
// The deadline, timed on the executor's clock, cancels the request with TimedOut.
void startWithin(HttpSession& session, MainExecutor& main, HttpRequest request, Millis deadline,
                 std::function<void(HttpResponse)> done);

// Blocks for `delay` on the executor's clock. False when stopped first.
bool waitOnClock(MainExecutor& main, Millis delay, std::stop_token stop);

}  // namespace plat
