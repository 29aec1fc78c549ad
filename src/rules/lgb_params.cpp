// LightGBM model text and parameter names, read without Python.
#include "rules/lgb_params.h"

#include <cstdio>
#include <utility>

namespace qv::rules {

// The result is a view into `s`, so it lives only as long as that buffer. Carriage returns count
// as blanks, which lets text with CRLF line ends parse like text with plain newlines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool flag_text(std::string_view v) { return !(v.empty() || v == "0" || v == "false" || v == "False"); }

// One pass over the lines with two flags as state: `header` until the first tree line, then
// `params` between the markers of the parameters section. A line that is missing leaves the
// default in ModelKind.
ModelKind kind_from_model_text(std::string_view text) {
    ModelKind k;
    k.objective_known = true;  // an absent objective line means a custom objective
    k.has_text = true;
    bool header = true;
    bool params = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // Without a newline left, `nl` is npos and substr takes the whole rest, so an unterminated
        // last line is still read.
        const std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (header) {
            if (line.starts_with("Tree=") || line.starts_with("tree_sizes=") || line == "end of trees") {
                header = false;
            } else if (line.starts_with("objective=")) {
                k.objective = std::string(trim(line.substr(10)));
            } else if (line.starts_with("num_tree_per_iteration=")) {
                long long n = 0;
                for (char c : line.substr(23)) {
                    // The bound is tested before the multiplication, so `n` cannot overflow.
                    // Reading stops at the first non-digit and keeps what came before; no digits
                    // at all give 0, which refusal() turns down because it is not 1.
                    if (c < '0' || c > '9' || n > (1LL << 40)) break;
                    n = n * 10 + (c - '0');
                }
                k.trees_per_iteration = n;
            } else if (line == "average_output") {
                k.average_output = true;
            }
            continue;
        }
        // A negative count means none was seen yet. Both outcomes below store 0 or more, so the
        // num_leaves lines of later trees are ignored.
        if (k.first_tree_leaves < 0 && !params && line.starts_with("num_leaves=")) {
            long long n = 0;
            const std::string_view digits = line.substr(11);
            for (char c : digits) {
                // Stricter than the header's count: one stray character voids the whole number.
                // "31" gives 31, while "3x" ends as -1 and is stored as 0.
                if (c < '0' || c > '9' || n > (1LL << 30)) {
                    n = -1;
                    break;
                }
                n = n * 10 + (c - '0');
            }
            k.first_tree_leaves = digits.empty() || n < 1 ? 0 : n;
        } else if (line == "parameters:") {
            params = true;
        } else if (line == "end of parameters") {
            params = false;
        } else if (params && line.size() > 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view kv = line.substr(1, line.size() - 2);
            // Splits at the first colon, so a value may itself contain colons. "[learning_rate:
            // 0.1]" gives the key "learning_rate" and the value "0.1".
            const std::size_t colon = kv.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view key = trim(kv.substr(0, colon));
            const std::string_view value = trim(kv.substr(colon + 1));
            if (key == "boosting")
                k.boosting = std::string(value);
            else if (key == "linear_tree")
                k.linear = flag_text(value);
            else if (key == "boost_from_average")
                k.boost_from_average = flag_text(value);
            // Copied into strings because `key` and `value` point into the caller's text, which
            // the returned kind may outlive.
            k.parameters.emplace_back(std::string(key), std::string(value));
        }
    }
    return k;
}

// Matches the whole string exactly. The names for a custom objective map to the empty string,
// which refusal() lets through; a name not in the table comes back unchanged.
std::string canonical_objective(const std::string& v) {
    static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
        {"regression_l2", "regression"},
        {"mean_squared_error", "regression"},
        {"mse", "regression"},
        {"l2", "regression"},
        {"l2_root", "regression"},
        {"root_mean_squared_error", "regression"},
        {"rmse", "regression"},
        {"mean_absolute_error", "regression_l1"},
        {"l1", "regression_l1"},
        {"mae", "regression_l1"},
        {"softmax", "multiclass"},
        {"multiclass_ova", "multiclassova"},
        {"ova", "multiclassova"},
        {"ovr", "multiclassova"},
        {"xentropy", "cross_entropy"},
        {"xentlambda", "cross_entropy_lambda"},
        {"mean_absolute_percentage_error", "mape"},
        {"xendcg", "rank_xendcg"},
        {"xe_ndcg", "rank_xendcg"},
        {"xe_ndcg_mart", "rank_xendcg"},
        {"xendcg_mart", "rank_xendcg"},
        {"none", ""},
        {"null", ""},
        {"custom", ""},
        {"na", ""},
    };
    for (const auto& [alias, name] : aliases)
        if (v == alias) return std::string(name);
    return v;
}

namespace {

std::string refused(const std::string& why) {
    return "refine_last_tree_lgb refines boosters whose predict is the plain sum of one tree per iteration "
           "(objective regression, regression_l1, huber, fair, quantile or mape, or a custom objective; "
           "boosting gbdt or goss; constant leaves): " +
           why;
}

}  // namespace

// Checks run from the tree count through boosting and linear leaves to the objective, and the
// first that fails gives the message. The objective comes last because a custom one returns early,
// and it must still be refused for dart, rf or linear trees.
std::optional<std::string> refusal(const ModelKind& k) {
    if (k.trees_per_iteration != 1) {
        // snprintf, not std::to_string, whose digit table would be a unique
        // symbol exported from the module.
        char count[24];
        std::snprintf(count, sizeof count, "%lld", k.trees_per_iteration);
        std::string why = std::string("this booster grows ") + count + " trees per iteration";
        if (!k.objective.empty()) why += " (objective '" + k.objective + "')";
        return refused(why);
    }
    // Either sign is enough, since the flag comes from the header and the boosting name from the
    // parameters section.
    if (k.average_output || k.boosting == "rf")
        return refused("this booster's boosting 'rf' averages its trees instead of adding them");
    if (k.boosting == "dart") return refused("this booster's boosting 'dart' rescales earlier trees as it trains");
    if (k.linear) return refused("this booster has linear trees (linear_tree), whose leaves are not constants");
    if (!k.objective_known || k.objective.empty()) return std::nullopt;
    // Compared with the full objective text, arguments included, so "regression sqrt" matches none
    // of these and is refused below.
    static constexpr std::string_view identity[] = {"regression", "regression_l1", "huber", "fair", "quantile", "mape"};
    for (std::string_view name : identity)
        if (k.objective == name) return std::nullopt;
    return refused("this booster's objective '" + k.objective + "' transforms the trees' sum in predict");
}

// The tree count must suit the objective: "binary sigmoid:1" with one tree per iteration gives
// binary, with three it gives nullopt, while a multiclass objective accepts any count from 1 up.
std::optional<NewtonObjective> newton_kind(const ModelKind& k) {
    if (!k.objective_known || k.objective.empty()) return std::nullopt;
    const std::optional<NewtonObjective> o = newton_objective(k.objective);
    if (!o) return std::nullopt;
    const bool classes = *o == NewtonObjective::multiclass || *o == NewtonObjective::multiclassova;
    if (classes ? k.trees_per_iteration < 1 : k.trees_per_iteration != 1) return std::nullopt;
    return o;
}

std::optional<std::string> module_refusal(const ModelKind& k) {
    if (!newton_kind(k)) return refusal(k);
    // The boosting and the trees decide as for any served objective.
    ModelKind plain = k;
    // With one tree and an identity objective in the copy, refusal() can only object to rf, dart
    // or linear trees. The caller's kind stays untouched.
    plain.trees_per_iteration = 1;
    plain.objective = "regression";
    return refusal(plain);
}

// Expects the canonical name: an alias such as "mae" would fall through to the mean, as does every
// objective not listed, so refusals have to be settled first.
LeafRule leaf_rule(const ModelKind& k) {
    // LightGBM renews the leaves of these objectives after growing each tree
    // (RenewTreeOutput): a percentile of the leaf's residuals, not a step of
    // the gradients.
    if (k.objective == "regression_l1" || k.objective == "quantile" || k.objective == "mape") return LeafRule::quantile;
    return LeafRule::mean;
}

// A mape model therefore gets both the quantile rule and the label weights.
bool label_weighted(const ModelKind& k) { return k.objective == "mape"; }

namespace {

struct Aliases {
    std::string_view key;
    std::string_view canonical;
    std::vector<std::string_view> tried;  // the canonical name first, then LightGBM's aliases
};

// Built on first use and never freed, so the references and views handed out from it stay valid
// until the process ends, even during static destruction.
const std::vector<Aliases>& alias_table() {
    // LightGBM's own alias table (config.h, parameter2aliases) for the
    // hyperparameters the refinement reads, under the names it reads them.
    static const std::vector<Aliases>& t = *new std::vector<Aliases>{
        {"learning_rate", "learning_rate", {"learning_rate", "shrinkage_rate", "eta"}},
        {"reg_alpha", "lambda_l1", {"lambda_l1", "reg_alpha", "l1_regularization"}},
        {"reg_lambda", "lambda_l2", {"lambda_l2", "reg_lambda", "lambda", "l2_regularization"}},
        {"alpha", "alpha", {"alpha"}},
        {"max_delta_step", "max_delta_step", {"max_delta_step", "max_tree_output", "max_leaf_output"}},
        {"is_unbalance", "is_unbalance", {"is_unbalance", "unbalance", "unbalanced_sets"}},
        {"scale_pos_weight", "scale_pos_weight", {"scale_pos_weight"}},
        {"sigmoid", "sigmoid", {"sigmoid"}},
        {"poisson_max_delta_step", "poisson_max_delta_step", {"poisson_max_delta_step"}},
        {"tweedie_variance_power", "tweedie_variance_power", {"tweedie_variance_power"}},
    };
    return t;
}

}  // namespace

// Looks up only the first column: "reg_alpha" finds its list, "lambda_l1" gets the shared empty
// one.
const std::vector<std::string_view>& param_aliases(std::string_view key) {
    static const std::vector<std::string_view>& none = *new std::vector<std::string_view>;
    for (const Aliases& a : alias_table())
        if (a.key == key) return a.tried;
    return none;
}

// A key not in the table is returned as the same view, so the result must not outlive the caller's
// string.
std::string_view canonical_param(std::string_view key) {
    for (const Aliases& a : alias_table())
        if (a.key == key) return a.canonical;
    return key;
}

// Returns the raw text and leaves parsing to the caller. For "reg_lambda" it searches "lambda_l2",
// so a line "[lambda_l2: 0.5]" yields "0.5"; a line with nothing after the colon yields an empty
// string, not nullopt.
std::optional<std::string> model_text_param(const ModelKind& k, std::string_view key) {
    const std::string_view name = canonical_param(key);
    // Entries keep text order, so the first of any duplicates wins.
    for (const auto& [k_, v] : k.parameters)
        if (k_ == name) return v;
    return std::nullopt;
}

// A const pointer at namespace scope is local to its source file by default; the extern
// declaration in the header is what lets other units link to it.
const char* const missing_hyperparameter_note =
    "refine_last_tree_lgb reads 'learning_rate', 'reg_alpha' and 'reg_lambda' from booster.params, under these "
    "names or LightGBM's own names and aliases for them (lambda_l1, lambda_l2, ...), else from the parameters "
    "section of the booster's model text: this booster has neither. Pass them to lgb.train, or set "
    "booster.params to them.";

}  // namespace qv::rules
