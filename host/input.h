#pragma once
// The simulation thread's intake of the input packets the render thread queued.

// Takes every waiting packet, oldest first, and makes the bridge calls for its events.
void process_input_events(void);
