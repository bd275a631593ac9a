/*
 * Keeps the order of the model's life: weights, then a device, then detection or unloading.
 * refusal() tests a task against the flags and after() gives the flags that follow it; neither
 * changes the caller's copy.
 */
#include "core/worker/model_tasks.hpp"

namespace orvex::worker {

std::optional<std::string_view> refusal(ModelTask task, const ModelFlags& flags) {
    switch (task) {
    case ModelTask::load_weights:
        if (flags.loaded_weights) return "you have to unload the algorithm before loading weights to it again.";
        return std::nullopt;
    case ModelTask::to_cpu:
        // Tested before the weights, as both flags are set on a placed model: to_cpu followed by
        // to_gpu is told to unload first.
        if (flags.loaded) return "you have to unload the algorithm before sending it to cpu.";
        if (!flags.loaded_weights) return "you have to load weights before sending the algorithm to the cpu.";
        return std::nullopt;
    case ModelTask::to_gpu:
        if (flags.loaded) return "you have to unload the algorithm before sending it to gpu.";
        if (!flags.loaded_weights) return "you have to load weights before sending the algorithm to the gpu.";
        return std::nullopt;
    case ModelTask::unload:
        if (!flags.loaded) return "you have to load the algorithm before unloading it.";
        if (!flags.deployed) return kNotDeployed;
        return std::nullopt;
    case ModelTask::detect:
        if (!flags.loaded) return kNotPlaced;
        return std::nullopt;
    }
    return std::nullopt;
}

ModelFlags after(ModelTask task, ModelFlags flags) {
    switch (task) {
    case ModelTask::load_weights: flags.loaded_weights = true; break;
    case ModelTask::to_cpu:
    case ModelTask::to_gpu: flags.loaded = true; break;
    // Unloading drops the weights too, so load_weights must come before the next placement.
    // `deployed` is left alone.
    case ModelTask::unload: flags.loaded = flags.loaded_weights = false; break;
    case ModelTask::detect: break;
    }
    return flags;
}

}  // namespace orvex::worker
