#pragma once
// Base of the modules that one pipeline's cache bundles and shares among all
// its stages (interaction-zone handler, colour model, frame cache, ...).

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
