// Pieces shared by the XGBoost units (model access, last-tree and last-round
// refinement, the callback): reading the configuration document, the
// iteration to refine, the leaves of a tree, and the raising of the messages
// the rules units word.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "frame/api.h"

namespace qv {

/// Raises ValueError(msg) with the builtin captured at initialization.
[[noreturn]] void raise_value_error(const Ref& msg);

/// ValueError(text) for a message of the rules units.
[[noreturn]] void raise_value_text(const std::string& text);

/// UTF-8 of a str (a view valid while the str lives); empty for anything else.
std::string_view utf8_of(PyObject* o);

/// doc[k0][k1]... when every step is a dict holding the key, else an empty
/// Ref (no error): new reference. Only the guards read this way, so that a
/// crafted document without these keys is left to the steps that follow.
Ref dict_path(const Ref& doc, std::initializer_list<PyObject*> keys);

/// The leaves of a tree from its `parents` list: the ids in range(len(parents))
/// that are nobody's parent, ascending (one marking pass for a list of ints,
/// the membership test itself for anything else).
std::vector<long long> leaves_of(const Ref& parents);

/// The three float32 hyperparameters of a configuration document.
struct Hyper {
    Ref lr, reg_alpha, reg_lambda;
};

/// learning_rate, reg_alpha, reg_lambda from `config` by the XGBoost version:
/// `tree_train_param` at or above "2.0.0" (text order), else the updater's
/// train_param (grow_colmaker first, then grow_quantile_histmaker), else the
/// fixed "Can't find hyperparameters" error.
Hyper read_hyperparameters(const Ref& config);

/// The text np.float32 gets for a base score: XGBoost 3.1 and later write it as
/// a one-element bracketed list ("[5E-1]"), which is read as its element; any
/// other value (plain text, several elements) is returned unchanged. New reference.
Ref base_score_text(PyObject* value);

/// Puts back the training configuration that loading a model resets to
/// XGBoost's defaults: booster.load_config(config_text).
void restore_config(PyObject* booster, PyObject* config_text);

/// `current_iteration`, or when it is None the last one,
/// num_boosted_rounds() - 1 (which must be an int): new reference.
Ref iteration_or_last(const Ref& booster, const Ref& current_iteration);

}  // namespace qv
