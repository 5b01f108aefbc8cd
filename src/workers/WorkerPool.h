#pragma once
// Background jobs (echo sends, recalls) run on a small fixed pool of threads
// with a bounded backlog, so that no chat command can make the plugin start an
// unbounded number of threads or hold unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using WorkerEntry = void (*)(const std::string& jobText);

constexpr std::size_t kMaxWorkerThreads = 4;
constexpr std::size_t kMaxBacklogJobs = 256;
constexpr std::size_t kMaxBacklogBytes = 16u * 1024u * 1024u;

// Queues entry(copy of text). False when the backlog is full: the job is dropped.
bool StartWorker(WorkerEntry entry, std::string_view text);

// Queues count copies of the job, stopping at the first one the backlog refuses.
void StartWorkers(WorkerEntry entry, std::string_view text, std::int32_t count);

// For jobs that wait or retry: pauses, and gives false once the plugin is
// stopping, in which case the job should end at once.
bool WorkerPause(unsigned milliseconds);
bool WorkersStopping();

// Drops the backlog, tells running jobs to end and waits for the pool's threads
// at most timeoutMs. A thread still inside a host call keeps the module loaded
// until it returns; new jobs may be started afterwards.
void StopWorkers(unsigned timeoutMs);
