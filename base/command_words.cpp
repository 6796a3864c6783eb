/*
 * Finds the command word among arguments and builds the message for one the program does not know.
 * FirstBareWord skips options and their values using the caller's list of flags.
 * UnknownCommandMessage lists the commands and asks NearestWord for a suggestion, which ranks the
 * candidates by EditDistance.
 */
#include "base/command_words.h"

#include <algorithm>

namespace cnet::base {

size_t EditDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment: three rows of the table suffice.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
    // Turning an empty prefix into j characters takes j insertions. This row is also the answer
    // when `a` is empty.
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + cost});
            // `before` is the row two back. For "raed" and "read" at i = j = 3, it gives the
            // distance of "r" to "r", 0, plus 1 for the swap.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        // The two swaps age the rows by one, so the finished row ends up in `previous`, and the
        // oldest buffer is reused.
        before.swap(previous);
        previous.swap(row);
    }
    return previous[b.size()];
}

std::string NearestWord(std::string_view word, const std::vector<std::string> &candidates, size_t maxDistance) {
    std::string nearest;
    size_t best = maxDistance + 1;
    for (const std::string &candidate : candidates) {
        const size_t d = EditDistance(word, candidate);
        // A word no longer than the distance could be turned into anything.
        if (d < best && d < std::max(word.size(), candidate.size())) {
            // The strict comparison above keeps the first of equal candidates and lowers the bar
            // for later ones.
            best = d;
            nearest = candidate;
        }
    }
    return nearest;
}

std::string FirstBareWord(const std::vector<std::string> &args, const std::vector<std::string> &flags) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") return i + 1 < args.size() ? args[i + 1] : std::string();
        // A lone "-" counts as a word, as does an empty argument.
        if (a.size() < 2 || a[0] != '-') return a;
        const bool flag = std::find(flags.begin(), flags.end(), a) != flags.end();
        const bool cluster = a[1] != '-' && a.size() > 2;  // "-vv", or "-p/dev/ttyS0"
        // With "-p 5 read", the 5 is skipped and "read" is returned. "--port=5" carries its value
        // and skips nothing.
        if (!flag && !cluster && a.find('=') == std::string::npos) ++i;  // its value
    }
    return "";
}

std::string UnknownCommandMessage(std::string_view word, const std::vector<std::string> &commands) {
    std::string list;
    for (const std::string &c : commands) list += (list.empty() ? "" : ", ") + c;
    if (word.empty()) return "a command is required (commands: " + list + ")";
    std::string message = "unknown command '" + std::string(word) + "'";
    if (const std::string nearest = NearestWord(word, commands); !nearest.empty()) {
        message += "; did you mean '" + nearest + "'?";
    }
    return message + " (commands: " + list + ")";
}

}  // namespace cnet::base
