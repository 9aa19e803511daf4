#pragma once
// Start-up to the first paint on a real X server (Xvfb, the xcb platform): the
// shipped program against a bare window of a label and a field in the same
// fonts, each process pinned to one processor.

#include <string>
#include <vector>

namespace bench {

struct XcbStartupFigures {
    bool ok = false;     // every run painted
    double windowMs = 0; // medians
    double bareMs = 0;
    int cpu = -1; // where the measured processes ran
};

// A virtual X server on a display of its own (-displayfd), pinned to one
// processor; ended with the object. Display() is empty when it did not start.
class Xvfb {
public:
    explicit Xvfb(int cpu);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& Display() const { return display_; }

private:
    int pid_ = -1;
    std::string display_;
};

// The processors this process may use, lowest first.
std::vector<int> AllowedCpus();

// runs measured runs of each, alternating, after warmups unmeasured ones.
XcbStartupFigures MeasureXcbStartup(const std::string& program, int runs, int warmups);

// The bare window: a label and a field in the window's fonts, shown until the
// first-paint probe quits it.
int RunBareLabelWindow(int argc, char** argv);

} // namespace bench
