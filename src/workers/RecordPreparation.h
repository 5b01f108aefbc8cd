#pragma once
// The record files' indexes made ahead of their first use, on a worker, when
// the plugin is enabled: the first look-up or store after a load then finds
// its index ready, or waits only for what is left of its making.
//
// Bounds: 2 threads, one per record file, which end once it is done; at most one of
// each file waiting.
class Deadline;

void PrepareRecordFilesAhead();

// Teardown: tells the worker to stop between pieces of a file and waits for
// it until the deadline at most.
void StopPreparingRecordFiles(const Deadline& deadline);
