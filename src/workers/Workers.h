#pragma once
// The background work of the plugin: echo copies sent with retry while the
// platform rate-limits, recalls, and the timer that forgets a captured
// interaction.
#include <string>

// Job texts: content ":::" target ":::" reply-to, and conversation ":" message.
void GroupSendRetryWorker(const std::string& jobText);
void PrivateSendRetryWorker(const std::string& jobText);
void GroupRecallWorker(const std::string& jobText);
void PrivateRecallWorker(const std::string& jobText);

std::string SendJobText(const std::string& content, const std::string& target, const std::string& replyTo);

extern const char* const RateLimitText;

// Deletes "复读.ini" once the latest capture is this old.
void RestartEchoTimer();

// Teardown: the echo timer ended, background jobs dropped and told to stop;
// waits for their threads at most timeoutMs in all.
void StopBackgroundWork(unsigned timeoutMs);
