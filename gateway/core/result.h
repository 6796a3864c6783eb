// What a check or conversion that can fail returns: the value, or why it
// failed in words. The gateway's one way of saying such a failure (what
// stops a part from being made at all throws instead: see ARCHITECTURE.md).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace cnet::gateway::inline model {

// The cause of a failure, in words for whoever runs the gateway.
struct Failure {
    std::string why;
};
inline Failure Fail(std::string why) { return Failure{std::move(why)}; }

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : held_(std::in_place_index<1>, std::move(failure.why)) {}

    bool ok() const { return held_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // The value; only when ok().
    const T &operator*() const & { return std::get<0>(held_); }
    T &&operator*() && { return std::get<0>(std::move(held_)); }
    const T *operator->() const { return &std::get<0>(held_); }
    // Why it failed; only when !ok().
    const std::string &why() const { return std::get<1>(held_); }

private:
    std::variant<T, std::string> held_;
};

// A failure or nothing.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), why_(std::move(failure.why)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string &why() const { return why_; }

private:
    bool failed_ = false;
    std::string why_;
};

}  // namespace cnet::gateway::inline model
