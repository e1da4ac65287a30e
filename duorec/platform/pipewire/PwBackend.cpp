/*
 * Builds the PipeWire loop, the graph on it and the services that share both, then waits a bounded
 * time for the graph's first state. Teardown runs on the loop and takes the graph away before the
 * remaining members are destroyed.
 */
#include "platform/pipewire/PwBackend.h"

#include "platform/pipewire/PwDevices.h"
#include "platform/pipewire/PwGraph.h"
#include "platform/pipewire/PwLoop.h"
#include "platform/pipewire/PwMic.h"
#include "platform/pipewire/PwOutputTaps.h"

namespace duorec::pipewire {

PwBackend::PwBackend(const std::string& clientName) {
    loop_ = std::make_unique<PwLoop>();
    // The graph is made and later destroyed through `run`, and the services below take references
    // to it, so it has to exist first.
    loop_->run([&] { graph_ = std::make_unique<PwGraph>(*loop_, clientName); });
    devices_ = std::make_unique<PwDevices>(*loop_, *graph_);
    micEngines_ = std::make_unique<PwMicEngines>(*loop_, *graph_);
    outputTaps_ = std::make_unique<PwOutputTaps>(*loop_, *graph_);
    access_ = std::make_unique<PwAccess>(*loop_, *graph_);
    // The first questions find the graph known, or the daemon given its chance to answer.
    loop_->ask<bool>(answerBudget, [this](Reply<bool> reply) {
        // The answer is not used: construction goes on whether or not the graph became ready in
        // time.
        graph_->whenReady([reply](bool ready) { reply(ready); });
    });
}

// Devices and taps shut down while the graph they refer to still exists. The members then go in
// reverse order of declaration, so the loop outlasts the services.
PwBackend::~PwBackend() {
    loop_->run([this] {
        devices_->shutdown();
        outputTaps_->shutdown();
        graph_.reset();
    });
}

AudioDevices& PwBackend::devices() {
    return *devices_;
}

MicEngines& PwBackend::micEngines() {
    return *micEngines_;
}

OutputTaps& PwBackend::outputTaps() {
    return *outputTaps_;
}

AudioAccess& PwBackend::access() {
    return *access_;
}

AudioPlatform PwBackend::platform(Processes& processes) {
    return AudioPlatform{*devices_, *micEngines_, *outputTaps_, *access_, processes};
}

}  // namespace duorec::pipewire
