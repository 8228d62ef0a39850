#pragma once
// Signal handling: the handlers only record the signal; one dispatch thread
// handles the recorded signals in order of arrival, one at a time.

#include <functional>

class IStoppable;

// Appends to the objects stopped by SIGTERM (not owned; must outlive signal use).
void AddStoppable(IStoppable* stoppable);

// Replaces the one SIGUSR1 callback.
void SetUsr1Callback(std::function<void()> callback) noexcept;

// SIGHUP, SIGINT and SIGTERM are held (blocked, left pending) until
// RegisterSignals, so that one sent while the program starts ends it the
// ordinary way instead of by the default action. Call first thing in main,
// before any thread starts.
void HoldStopSignals();

// SIGHUP, SIGINT, SIGTERM; releases those HoldStopSignals held.
void RegisterSignals();

// SIGPIPE, SIGUSR1.
void RegisterSigPipeAndUser();

// What the dispatch thread does for one recorded signal.
void HandleSignal(int signalNumber);

// "SIGHUP", "SIGINT", "SIGUSR1", "SIGPIPE", "SIGTERM"; "?" for any other number.
const char* SignalName(int signalNumber);
