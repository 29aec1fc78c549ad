// Where XGBoost keeps the split conditions in its model document:
// learner → gradient_booster → model → trees → [tree] → split_conditions.
// Both scanners (the JSON text and the binary form) follow this one path.
// Plain C++, no Python.h.
#pragma once

#include <string_view>

namespace qv::kern {

/// A scanner's place relative to the path: `other` is anywhere off it.
enum class Ctx { other, root, learner, booster, model, trees, tree, conditions };

/// The place a member called `key` of an object at `ctx` is in.
inline Ctx child(Ctx ctx, std::string_view key) {
    switch (ctx) {
        case Ctx::root: return key == "learner" ? Ctx::learner : Ctx::other;
        case Ctx::learner: return key == "gradient_booster" ? Ctx::booster : Ctx::other;
        case Ctx::booster: return key == "model" ? Ctx::model : Ctx::other;
        case Ctx::model: return key == "trees" ? Ctx::trees : Ctx::other;
        case Ctx::tree: return key == "split_conditions" ? Ctx::conditions : Ctx::other;
        default: return Ctx::other;
    }
}

/// True where the path needs an object (an array there is not the model's).
inline bool wants_object(Ctx ctx) {
    return ctx == Ctx::root || ctx == Ctx::learner || ctx == Ctx::booster || ctx == Ctx::model || ctx == Ctx::tree;
}

}  // namespace qv::kern
