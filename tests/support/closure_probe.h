// Shows whether a coroutine reads the captures of a closure that is gone: a probe captured by value knows whether
// it still exists without reading the memory it had, so here() is false in a coroutine that resumed after the
// object holding its closure (and the probe with it) was destroyed. Gives the same answer with and without the
// sanitizers.
#pragma once

#include <set>

namespace telvor::testing {

class ClosureProbe {
public:
    ClosureProbe() { alive().insert(this); }
    ClosureProbe(const ClosureProbe&) { alive().insert(this); }
    ClosureProbe& operator=(const ClosureProbe&) { return *this; }
    ~ClosureProbe() { alive().erase(this); }
    bool here() const { return alive().count(this) != 0; }

private:
    static std::set<const ClosureProbe*>& alive() {
        static std::set<const ClosureProbe*> probes;
        return probes;
    }
};

}  // namespace telvor::testing
