#pragma once
// A frame from its send to the pixels that show it, under Xvfb: the window's
// log against a bare QLabel that shows the newest datagram's text as it comes.

#include <string>
#include <vector>

namespace bench {

// The receiver process: the window (`window`) or the bare label on the xcb
// platform, with a UDP link on 127.0.0.1:port. A thread of its own watches the
// X server's damage of the log's view (or the label) with XDamage. It prints
// "ready", and after the driver's "sent N" and a quiet moment one line
// "paint NUMBER NS" per paint that reached the screen (the newest frame it
// showed, and when its damage came, CLOCK_MONOTONIC), then "end".
int RunPaintProbe(int argc, char** argv, bool window, int port);

// The rows: 10, 1,000 and 50,000 frames a second, each receiver in turn,
// medians of the runs; appends each target's line to `targets`. False when a
// run failed.
bool DrivePaintLatency(const std::string& mode, const std::string& only,
                       std::vector<std::string>& targets);

} // namespace bench
