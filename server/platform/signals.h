// Termination signals (SIGTERM, SIGINT, SIGHUP) handled on a thread of their own.
#pragma once
// Blocks the signals in the calling thread and every thread it creates later;
// call first thing in main.
void BlockTerminationSignals();
// Waits for one of the signals on the calling thread; returns its number.
int WaitTerminationSignal();
