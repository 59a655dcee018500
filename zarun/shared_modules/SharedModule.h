#pragma once
// Base of the modules that one pipeline's cache bundles and shares among all
// its stages (interaction-zone handler, colour model, frame cache, ...).
//
// Threads: a shared module is set up, reset and moved with the zone on the
// thread that runs its pipeline's frames, between frames. While a frame runs,
// the pipeline's per-camera workers call the modules at once. Each module's
// header says which of its calls may overlap and what it locks for them.

namespace halvern_sdk::zarun {

class SharedModule {
public:
    SharedModule() = default;
    SharedModule(const SharedModule&) = default;
    SharedModule& operator=(const SharedModule&) = default;
    // Owners hold shared modules through pointers to this base.
    virtual ~SharedModule() = default;
};

} // namespace halvern_sdk::zarun
