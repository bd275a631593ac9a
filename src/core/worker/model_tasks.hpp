// The model tasks of the worker: the answers they give and the states of the model that refuse
// them. The flags live in the module state; these rules only read and update their values.
#pragma once

#include <optional>
#include <string_view>

namespace orvex::worker {

// A task's answer: a map of one key, {"status": text} or {"error": text}.
struct Answer {
    enum class Key { status, error };
    Key key;
    std::string_view text;

    const char* key_name() const { return key == Key::status ? "status" : "error"; }
};

inline constexpr const char* kErrorKey = "error";
inline constexpr Answer kOk{Answer::Key::status, "ok"};
inline constexpr Answer kAlive{Answer::Key::status, "alive"};
constexpr Answer failure(std::string_view text) { return {Answer::Key::error, text}; }

inline constexpr std::string_view kNotDeployed = "algorithm not deployed";
inline constexpr std::string_view kNotPlaced =
    "you have to send the algorithm to the cpu or gpu before calling detect().";
// Whatever went wrong in the algorithm's unload, stop requests included.
inline constexpr std::string_view kUnloadFailed = "couldn't unload algorithm.";

// The model's progress as the module flags record it, and whether an algorithm is deployed.
struct ModelFlags {
    bool loaded_weights = false;
    bool loaded = false;
    bool deployed = false;

    bool operator==(const ModelFlags&) const = default;
};

// The tasks that the flags guard.
enum class ModelTask { load_weights, to_cpu, to_gpu, unload, detect };

// Why the flags refuse `task`, or nothing when it goes to the algorithm.
std::optional<std::string_view> refusal(ModelTask task, const ModelFlags& flags);

// The flags once the algorithm did `task`.
ModelFlags after(ModelTask task, ModelFlags flags);

}  // namespace orvex::worker
