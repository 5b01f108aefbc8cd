#pragma once
// The background work of the plugin: echo copies sent with retry while the
// platform rate-limits, recalls, and the two timers.
#include <string>

#include "workers/TrackedTimer.h"

// Job texts: content ":::" target ":::" reply-to, and conversation ":" message.
void GroupSendRetryWorker(const std::string& jobText);
void PrivateSendRetryWorker(const std::string& jobText);
void GroupRecallWorker(const std::string& jobText);
void PrivateRecallWorker(const std::string& jobText);

std::string SendJobText(const std::string& content, const std::string& target, const std::string& replyTo);

extern const char* const RateLimitText;

extern TrackedTimer EchoTimerThread;     // forgets the captured interaction
extern TrackedTimer MonitorTimerThread;  // ends a monitoring period after the master's silence

void RestartEchoTimer();
// Reads the period's kind from config.ini at once: write it before calling.
void RestartMonitorTimer();
void EndMonitorTimer();

// Teardown: both timers ended, background jobs dropped and told to stop; waits
// for the plugin's threads at most timeoutMs in all.
void StopBackgroundWork(unsigned timeoutMs);
