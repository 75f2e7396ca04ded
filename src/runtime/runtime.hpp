// The asynchronous runtime that every module runs on.
//
// Owns: the process-wide worker and blocking pools, the injectable clock.
// Offers: CancelSignal (trigger and watchers), race (step / signal / deadline), run_blocking,
// counting semaphores, PoisonableMutex, and the connection-settings gate.
// Never: waits on the settings gate; runs a step on the caller's thread inside a race.
#pragma once

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/race.hpp"
#include "runtime/result.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/settings_gate.hpp"
#include "runtime/thread_pool.hpp"
